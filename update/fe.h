// Arithmetic modulo 2^255 - 19. Elements are five unsigned 51-bit limbs (radix 2^51),
// reduced lazily: results of fe_add may exceed 2^51 per limb; every other routine returns
// limbs below 2^52 and accepts inputs below 2^54.
#pragma once

#include <cstdint>

namespace kelvra {

struct fe {
    uint64_t v[5];
};

void fe_0(fe& h);
void fe_1(fe& h);
void fe_frombytes(fe& h, const unsigned char s[32]);  // low 255 bits, not range-checked
void fe_tobytes(unsigned char s[32], const fe& h);    // canonical encoding
void fe_add(fe& h, const fe& f, const fe& g);
void fe_sub(fe& h, const fe& f, const fe& g);
void fe_neg(fe& h, const fe& f);
void fe_mul(fe& h, const fe& f, const fe& g);
void fe_sq(fe& h, const fe& f);
void fe_invert(fe& out, const fe& z);
void fe_pow22523(fe& out, const fe& z);  // z^((p-5)/8)
int fe_isnegative(const fe& f);          // low bit of the canonical form
int fe_isnonzero(const fe& f);

}  // namespace kelvra
