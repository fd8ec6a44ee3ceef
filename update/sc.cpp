#include "sc.h"

#include <cstdint>

namespace kelvra {

namespace {

uint64_t loadLe(const unsigned char* s, int n) {
    uint64_t r = 0;
    for (int i = n - 1; i >= 0; --i) r = (r << 8) | s[i];
    return r;
}

// 2^252 = -(L - 2^252) mod L, as signed digits of radix 2^21.
constexpr int64_t FOLD[6] = {666643, 470296, 654183, -997805, 136657, -683901};

// Replaces limb i (weight 2^(21 i), i >= 12) by its equivalent in limbs i-12 .. i-7.
inline void fold(int64_t* s, int i) {
    for (int j = 0; j < 6; ++j) s[i - 12 + j] += s[i] * FOLD[j];
    s[i] = 0;
}

// Rounding carry: leaves s[i] in [-2^20, 2^20).
inline void carryRound(int64_t* s, int i) {
    const int64_t c = (s[i] + (int64_t{1} << 20)) >> 21;
    s[i + 1] += c;
    s[i] -= c * (int64_t{1} << 21);
}

// Floor carry: leaves s[i] in [0, 2^21).
inline void carryFloor(int64_t* s, int i) {
    const int64_t c = s[i] >> 21;
    s[i + 1] += c;
    s[i] -= c * (int64_t{1} << 21);
}

}  // namespace

void sc_reduce(unsigned char s[64]) {
    // 24 limbs of 21 bits; the last takes the 29 top bits.
    int64_t t[25];
    for (int i = 0; i < 23; ++i) {
        const int bit = 21 * i;
        t[i] = static_cast<int64_t>((loadLe(s + bit / 8, 4) >> (bit % 8)) & 0x1FFFFF);
    }
    t[23] = static_cast<int64_t>(loadLe(s + 60, 4) >> 3);
    t[24] = 0;

    for (int i = 23; i >= 18; --i) fold(t, i);
    for (int i = 6; i <= 16; i += 2) carryRound(t, i);
    for (int i = 7; i <= 15; i += 2) carryRound(t, i);
    for (int i = 17; i >= 12; --i) fold(t, i);
    for (int i = 0; i <= 10; i += 2) carryRound(t, i);
    for (int i = 1; i <= 11; i += 2) carryRound(t, i);
    fold(t, 12);
    for (int i = 0; i <= 11; ++i) carryFloor(t, i);
    fold(t, 12);
    for (int i = 0; i <= 10; ++i) carryFloor(t, i);

    // Pack the twelve 21-bit limbs (252 bits) into 32 bytes.
    unsigned char out[32] = {0};
    for (int i = 0; i < 12; ++i) {
        const uint64_t limb = static_cast<uint64_t>(t[i]);
        const int bit = 21 * i;
        for (int k = 0; k < 4 && bit / 8 + k < 32; ++k)
            out[bit / 8 + k] |= static_cast<unsigned char>((limb << (bit % 8)) >> (8 * k));
    }
    for (int i = 0; i < 32; ++i) s[i] = out[i];
}

}  // namespace kelvra
