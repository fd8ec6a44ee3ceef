// Points of edwards25519 (-x^2 + y^2 = 1 + d x^2 y^2) in the forms the additions need:
// projective (X:Y:Z), extended (X:Y:Z:T) with XY = ZT, completed ((X:Z),(Y:T)), and the
// cached and precomputed addends.
#pragma once

#include "fe.h"

namespace kelvra {

struct ge_p2 {
    fe X, Y, Z;
};
struct ge_p3 {
    fe X, Y, Z, T;
};
struct ge_p1p1 {
    fe X, Y, Z, T;
};
struct ge_precomp {
    fe yplusx, yminusx, xy2d;
};
struct ge_cached {
    fe YplusX, YminusX, Z, T2d;
};

// Decodes a point and negates it; 0 on success, -1 when x^2 has no square root.
int ge_frombytes_negate_vartime(ge_p3& h, const unsigned char s[32]);
void ge_tobytes(unsigned char s[32], const ge_p2& h);
// r = a*A + b*B for the base point B; scalars are 32-byte little-endian below 2^255.
void ge_double_scalarmult_vartime(ge_p2& r, const unsigned char a[32], const ge_p3& A, const unsigned char b[32]);

}  // namespace kelvra
