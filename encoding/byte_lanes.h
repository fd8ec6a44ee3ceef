// Sixteen bytes tested at once (the compiler's vector extensions: SSE2, NEON), for the scans
// over long texts: a JSON string's plain stretches, a Base64 text's alphabet runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvra {

typedef unsigned char Lanes16 __attribute__((vector_size(16)));

inline bool anyLane(Lanes16 x) {
    uint64_t half[2];
    std::memcpy(half, &x, 16);
    return (half[0] | half[1]) != 0;
}

// Bytes of p[0, n) before the first block of sixteen in which `stops` (a lane mask of the bytes
// that end the run) marks a byte: a multiple of sixteen, the rest for the caller to test one
// by one. Four blocks a turn while nothing stops.
template <typename Stops>
inline size_t laneRun(const unsigned char* p, size_t n, Stops stops) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        Lanes16 a, b, c, d;
        std::memcpy(&a, p + i, 16);
        std::memcpy(&b, p + i + 16, 16);
        std::memcpy(&c, p + i + 32, 16);
        std::memcpy(&d, p + i + 48, 16);
        if (anyLane(stops(a) | stops(b) | stops(c) | stops(d))) break;
    }
    for (; i + 16 <= n; i += 16) {
        Lanes16 a;
        std::memcpy(&a, p + i, 16);
        if (anyLane(stops(a))) break;
    }
    return i;
}

// Lanes of bytes that do not go into a JSON string as they are: control characters, '"',
// '\\' and every byte of a multi-byte sequence.
inline Lanes16 jsonSpecialLanes(Lanes16 x) {
    return reinterpret_cast<Lanes16>((x < 0x20) | (x >= 0x80) | (x == '"') | (x == '\\'));
}

}  // namespace kelvra
