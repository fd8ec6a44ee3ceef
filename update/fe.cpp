#include "fe.h"

#include <cstring>

namespace kelvra {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t MASK51 = (uint64_t{1} << 51) - 1;

// Carries every limb into the next, the top carry back into limb 0 times 19.
inline void carry(fe& h) {
    uint64_t c;
    c = h.v[0] >> 51;
    h.v[0] &= MASK51;
    h.v[1] += c;
    c = h.v[1] >> 51;
    h.v[1] &= MASK51;
    h.v[2] += c;
    c = h.v[2] >> 51;
    h.v[2] &= MASK51;
    h.v[3] += c;
    c = h.v[3] >> 51;
    h.v[3] &= MASK51;
    h.v[4] += c;
    c = h.v[4] >> 51;
    h.v[4] &= MASK51;
    h.v[0] += c * 19;
}

inline uint64_t load64_le(const unsigned char* s) {
    uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | s[i];
    return r;
}

inline void reduceWide(fe& h, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
    t1 += static_cast<uint64_t>(t0 >> 51);
    uint64_t r0 = static_cast<uint64_t>(t0) & MASK51;
    t2 += static_cast<uint64_t>(t1 >> 51);
    uint64_t r1 = static_cast<uint64_t>(t1) & MASK51;
    t3 += static_cast<uint64_t>(t2 >> 51);
    uint64_t r2 = static_cast<uint64_t>(t2) & MASK51;
    t4 += static_cast<uint64_t>(t3 >> 51);
    uint64_t r3 = static_cast<uint64_t>(t3) & MASK51;
    uint64_t c = static_cast<uint64_t>(t4 >> 51);
    uint64_t r4 = static_cast<uint64_t>(t4) & MASK51;
    r0 += c * 19;
    r1 += r0 >> 51;
    r0 &= MASK51;
    h.v[0] = r0;
    h.v[1] = r1;
    h.v[2] = r2;
    h.v[3] = r3;
    h.v[4] = r4;
}

}  // namespace

void fe_0(fe& h) { std::memset(h.v, 0, sizeof h.v); }

void fe_1(fe& h) {
    fe_0(h);
    h.v[0] = 1;
}

void fe_frombytes(fe& h, const unsigned char s[32]) {
    h.v[0] = load64_le(s) & MASK51;
    h.v[1] = (load64_le(s + 6) >> 3) & MASK51;
    h.v[2] = (load64_le(s + 12) >> 6) & MASK51;
    h.v[3] = (load64_le(s + 19) >> 1) & MASK51;
    h.v[4] = (load64_le(s + 24) >> 12) & MASK51;
}

void fe_tobytes(unsigned char s[32], const fe& f) {
    fe h = f;
    carry(h);
    carry(h);
    // Now h < 2^255; subtract p once when h >= p, i.e. when h + 19 reaches 2^255.
    uint64_t q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    h.v[0] += 19 * q;
    uint64_t c;
    c = h.v[0] >> 51;
    h.v[0] &= MASK51;
    h.v[1] += c;
    c = h.v[1] >> 51;
    h.v[1] &= MASK51;
    h.v[2] += c;
    c = h.v[2] >> 51;
    h.v[2] &= MASK51;
    h.v[3] += c;
    c = h.v[3] >> 51;
    h.v[3] &= MASK51;
    h.v[4] += c;
    h.v[4] &= MASK51;
    uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                     (h.v[3] >> 39) | (h.v[4] << 12)};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 8; ++b) s[8 * i + b] = static_cast<unsigned char>(w[i] >> (8 * b));
}

void fe_add(fe& h, const fe& f, const fe& g) {
    for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

void fe_sub(fe& h, const fe& f, const fe& g) {
    // Adds 4p first so that no limb goes below zero for g limbs under 2^53.
    h.v[0] = f.v[0] + 0x1FFFFFFFFFFFB4ULL - g.v[0];
    for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0x1FFFFFFFFFFFFCULL - g.v[i];
    carry(h);
}

void fe_neg(fe& h, const fe& f) {
    fe z;
    fe_0(z);
    fe_sub(h, z, f);
}

void fe_mul(fe& h, const fe& f, const fe& g) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const uint64_t g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
    u128 t0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
    u128 t1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
    u128 t2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
    u128 t3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
    u128 t4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
    reduceWide(h, t0, t1, t2, t3, t4);
}

void fe_sq(fe& h, const fe& f) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t f0_2 = f0 * 2, f1_2 = f1 * 2;
    const uint64_t f1_38 = f1 * 38, f2_38 = f2 * 38, f3_38 = f3 * 38;
    const uint64_t f3_19 = f3 * 19, f4_19 = f4 * 19;
    u128 t0 = (u128)f0 * f0 + (u128)f1_38 * f4 + (u128)f2_38 * f3;
    u128 t1 = (u128)f0_2 * f1 + (u128)f2_38 * f4 + (u128)f3_19 * f3;
    u128 t2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3_38 * f4;
    u128 t3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4_19 * f4;
    u128 t4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
    reduceWide(h, t0, t1, t2, t3, t4);
}

namespace {

void sqTimes(fe& h, const fe& f, int n) {
    fe_sq(h, f);
    for (int i = 1; i < n; ++i) fe_sq(h, h);
}

// z11 = z^11, z250 = z^(2^250 - 1): the common head of inversion and square root.
void pow2250(fe& z11, fe& z250, const fe& z) {
    fe t0, t1, t2, t3;
    fe_sq(t0, z);         // 2
    sqTimes(t1, t0, 2);   // 8
    fe_mul(t1, z, t1);    // 9
    fe_mul(z11, t0, t1);  // 11
    fe_sq(t2, z11);       // 22
    fe_mul(t1, t1, t2);   // 2^5 - 1
    sqTimes(t2, t1, 5);
    fe_mul(t1, t2, t1);  // 2^10 - 1
    sqTimes(t2, t1, 10);
    fe_mul(t2, t2, t1);  // 2^20 - 1
    sqTimes(t3, t2, 20);
    fe_mul(t2, t3, t2);  // 2^40 - 1
    sqTimes(t2, t2, 10);
    fe_mul(t1, t2, t1);  // 2^50 - 1
    sqTimes(t2, t1, 50);
    fe_mul(t2, t2, t1);  // 2^100 - 1
    sqTimes(t3, t2, 100);
    fe_mul(t2, t3, t2);  // 2^200 - 1
    sqTimes(t2, t2, 50);
    fe_mul(z250, t2, t1);  // 2^250 - 1
}

}  // namespace

void fe_invert(fe& out, const fe& z) {
    fe z11, t;
    pow2250(z11, t, z);
    sqTimes(t, t, 5);     // 2^255 - 32
    fe_mul(out, t, z11);  // 2^255 - 21 = p - 2
}

void fe_pow22523(fe& out, const fe& z) {
    fe z11, t;
    pow2250(z11, t, z);
    sqTimes(t, t, 2);   // 2^252 - 4
    fe_mul(out, t, z);  // 2^252 - 3
}

int fe_isnegative(const fe& f) {
    unsigned char s[32];
    fe_tobytes(s, f);
    return s[0] & 1;
}

int fe_isnonzero(const fe& f) {
    unsigned char s[32];
    fe_tobytes(s, f);
    unsigned char r = 0;
    for (unsigned char b : s) r |= b;
    return r != 0;
}

}  // namespace kelvra
