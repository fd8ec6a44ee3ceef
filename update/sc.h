// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493.
#pragma once

namespace kelvra {

// s[0..63] little-endian in; s[0..31] = s mod L out.
void sc_reduce(unsigned char s[64]);

}  // namespace kelvra
