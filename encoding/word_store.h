// Word-wide stores for the codecs' fast paths.
#pragma once

#include <cstdint>
#include <cstring>

namespace kelvra {

inline bool littleEndianHost() {
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

inline void store64(char* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace kelvra
