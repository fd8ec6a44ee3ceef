#include "ge.h"

namespace kelvra {

namespace {

const fe fe_d = {{0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL, 0x739c663a03cbbULL, 0x52036cee2b6ffULL}};
const fe fe_d2 = {{0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL, 0x6738cc7407977ULL, 0x2406d9dc56dffULL}};
const fe fe_sqrtm1 = {
    {0x61b274a0ea0b0ULL, 0x0d5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL, 0x78595a6804c9eULL, 0x2b8324804fc1dULL}};

// B, 3B, 5B, ..., 15B as (y + x, y - x, 2dxy).
const ge_precomp base_odd_multiples[8] = {
    {{{0x493c6f58c3b85ULL, 0x0df7181c325f7ULL, 0x0f50b0b3e4cb7ULL, 0x5329385a44c32ULL, 0x07cf9d3a33d4bULL}},
     {{0x03905d740913eULL, 0x0ba2817d673a2ULL, 0x23e2827f4e67cULL, 0x133d2e0c21a34ULL, 0x44fd2f9298f81ULL}},
     {{0x11205877aaa68ULL, 0x479955893d579ULL, 0x50d66309b67a0ULL, 0x2d42d0dbee5eeULL, 0x6f117b689f0c6ULL}}},
    {{{0x5b0a84cee9730ULL, 0x61d10c97155e4ULL, 0x4059cc8096a10ULL, 0x47a608da8014fULL, 0x7a164e1b9a80fULL}},
     {{0x11fe8a4fcd265ULL, 0x7bcb8374faaccULL, 0x52f5af4ef4d4fULL, 0x5314098f98d10ULL, 0x2ab91587555bdULL}},
     {{0x6933f0dd0d889ULL, 0x44386bb4c4295ULL, 0x3cb6d3162508cULL, 0x26368b872a2c6ULL, 0x5a2826af12b9bULL}}},
    {{{0x2bc4408a5bb33ULL, 0x078ebdda05442ULL, 0x2ffb112354123ULL, 0x375ee8df5862dULL, 0x2945ccf146e20ULL}},
     {{0x182c3a447d6baULL, 0x22964e536eff2ULL, 0x192821f540053ULL, 0x2f9f19e788e5cULL, 0x154a7e73eb1b5ULL}},
     {{0x3dbf1812a8285ULL, 0x0fa17ba3f9797ULL, 0x6f69cb49c3820ULL, 0x34d5a0db3858dULL, 0x43aabe696b3bbULL}}},
    {{{0x25cd0944ea3bfULL, 0x75673b81a4d63ULL, 0x150b925d1c0d4ULL, 0x13f38d9294114ULL, 0x461bea69283c9ULL}},
     {{0x72c9aaa3221b1ULL, 0x267774474f74dULL, 0x064b0e9b28085ULL, 0x3f04ef53b27c9ULL, 0x1d6edd5d2e531ULL}},
     {{0x36dc801b8b3a2ULL, 0x0e0a7d4935e30ULL, 0x1deb7cecc0d7dULL, 0x053a94e20dd2cULL, 0x7a9fbb1c6a0f9ULL}}},
    {{{0x6678aa6a8632fULL, 0x5ea3788d8b365ULL, 0x21bd6d6994279ULL, 0x7ace75919e4e3ULL, 0x34b9ed338add7ULL}},
     {{0x6217e039d8064ULL, 0x6dea408337e6dULL, 0x57ac112628206ULL, 0x647cb65e30473ULL, 0x49c05a51fadc9ULL}},
     {{0x4e8bf9045af1bULL, 0x514e33a45e0d6ULL, 0x7533c5b8bfe0fULL, 0x583557b7e14c9ULL, 0x73c172021b008ULL}}},
    {{{0x700848a802adeULL, 0x1e04605c4e5f7ULL, 0x5c0d01b9767fbULL, 0x7d7889f42388bULL, 0x4275aae2546d8ULL}},
     {{0x75b0249864348ULL, 0x52ee11070262bULL, 0x237ae54fb5acdULL, 0x3bfd1d03aaab5ULL, 0x18ab598029d5cULL}},
     {{0x32cc5fd6089e9ULL, 0x426505c949b05ULL, 0x46a18880c7ad2ULL, 0x4a4221888ccdaULL, 0x3dc65522b53dfULL}}},
    {{{0x0c222a2007f6dULL, 0x356b79bdb77eeULL, 0x41ee81efe12ceULL, 0x120a9bd07097dULL, 0x234fd7eec346fULL}},
     {{0x7013b327fbf93ULL, 0x1336eeded6a0dULL, 0x2b565a2bbf3afULL, 0x253ce89591955ULL, 0x0267882d17602ULL}},
     {{0x0a119732ea378ULL, 0x63bf1ba8e2a6cULL, 0x69f94cc90df9aULL, 0x431d1779bfc48ULL, 0x497ba6fdaa097ULL}}},
    {{{0x6cc0313cfeaa0ULL, 0x1a313848da499ULL, 0x7cb534219230aULL, 0x39596dedefd60ULL, 0x61e22917f12deULL}},
     {{0x3cd86468ccf0bULL, 0x48553221ac081ULL, 0x6c9464b4e0a6eULL, 0x75fba84180403ULL, 0x43b5cd4218d05ULL}},
     {{0x2762f9bd0b516ULL, 0x1c6e7fbddcbb3ULL, 0x75909c3ace2bdULL, 0x42101972d3ec9ULL, 0x511d61210ae4dULL}}},
};

void ge_p1p1_to_p2(ge_p2& r, const ge_p1p1& p) {
    fe_mul(r.X, p.X, p.T);
    fe_mul(r.Y, p.Y, p.Z);
    fe_mul(r.Z, p.Z, p.T);
}

void ge_p1p1_to_p3(ge_p3& r, const ge_p1p1& p) {
    fe_mul(r.X, p.X, p.T);
    fe_mul(r.Y, p.Y, p.Z);
    fe_mul(r.Z, p.Z, p.T);
    fe_mul(r.T, p.X, p.Y);
}

void ge_p3_to_p2(ge_p2& r, const ge_p3& p) {
    r.X = p.X;
    r.Y = p.Y;
    r.Z = p.Z;
}

void ge_p3_to_cached(ge_cached& r, const ge_p3& p) {
    fe_add(r.YplusX, p.Y, p.X);
    fe_sub(r.YminusX, p.Y, p.X);
    r.Z = p.Z;
    fe_mul(r.T2d, p.T, fe_d2);
}

void ge_p2_0(ge_p2& h) {
    fe_0(h.X);
    fe_1(h.Y);
    fe_1(h.Z);
}

void ge_p2_dbl(ge_p1p1& r, const ge_p2& p) {
    fe t0;
    fe_sq(r.X, p.X);
    fe_sq(r.Z, p.Y);
    fe_sq(r.T, p.Z);
    fe_add(r.T, r.T, r.T);
    fe_add(r.Y, p.X, p.Y);
    fe_sq(t0, r.Y);
    fe_add(r.Y, r.Z, r.X);
    fe_sub(r.Z, r.Z, r.X);
    fe_sub(r.X, t0, r.Y);
    fe_sub(r.T, r.T, r.Z);
}

void ge_p3_dbl(ge_p1p1& r, const ge_p3& p) {
    ge_p2 q;
    ge_p3_to_p2(q, p);
    ge_p2_dbl(r, q);
}

// r = p + q (sign +1) or p - q (sign -1), q cached.
void ge_add_cached(ge_p1p1& r, const ge_p3& p, const ge_cached& q, bool subtract) {
    fe t0;
    fe_add(r.X, p.Y, p.X);
    fe_sub(r.Y, p.Y, p.X);
    fe_mul(r.Z, r.X, subtract ? q.YminusX : q.YplusX);
    fe_mul(r.Y, r.Y, subtract ? q.YplusX : q.YminusX);
    fe_mul(r.T, q.T2d, p.T);
    fe_mul(r.X, p.Z, q.Z);
    fe_add(t0, r.X, r.X);
    fe_sub(r.X, r.Z, r.Y);
    fe_add(r.Y, r.Z, r.Y);
    if (subtract) {
        fe_sub(r.Z, t0, r.T);
        fe_add(r.T, t0, r.T);
    } else {
        fe_add(r.Z, t0, r.T);
        fe_sub(r.T, t0, r.T);
    }
}

// r = p + q or p - q, q precomputed (Z = 1).
void ge_add_precomp(ge_p1p1& r, const ge_p3& p, const ge_precomp& q, bool subtract) {
    fe t0;
    fe_add(r.X, p.Y, p.X);
    fe_sub(r.Y, p.Y, p.X);
    fe_mul(r.Z, r.X, subtract ? q.yminusx : q.yplusx);
    fe_mul(r.Y, r.Y, subtract ? q.yplusx : q.yminusx);
    fe_mul(r.T, q.xy2d, p.T);
    fe_add(t0, p.Z, p.Z);
    fe_sub(r.X, r.Z, r.Y);
    fe_add(r.Y, r.Z, r.Y);
    if (subtract) {
        fe_sub(r.Z, t0, r.T);
        fe_add(r.T, t0, r.T);
    } else {
        fe_add(r.Z, t0, r.T);
        fe_sub(r.T, t0, r.T);
    }
}

// Width-5 non-adjacent form: digits odd in [-15, 15] or 0, at least four zeros between
// non-zero digits.
void naf5(signed char r[256], const unsigned char s[32]) {
    uint64_t x[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 32; ++i) x[i / 8] |= uint64_t{s[i]} << (8 * (i % 8));
    for (int i = 0; i < 256; ++i) r[i] = 0;
    uint64_t carry = 0;
    int pos = 0;
    while (pos < 256) {
        const int idx = pos / 64, bit = pos % 64;
        uint64_t buf = x[idx] >> bit;
        if (bit > 64 - 5) buf |= x[idx + 1] << (64 - bit);
        const uint64_t window = carry + (buf & 31);
        if ((window & 1) == 0) {
            pos += 1;
            continue;
        }
        if (window < 16) {
            carry = 0;
            r[pos] = static_cast<signed char>(window);
        } else {
            carry = 1;
            r[pos] = static_cast<signed char>(static_cast<int>(window) - 32);
        }
        pos += 5;
    }
}

}  // namespace

int ge_frombytes_negate_vartime(ge_p3& h, const unsigned char s[32]) {
    fe u, v, v3, vxx, check;
    fe_frombytes(h.Y, s);
    fe_1(h.Z);
    fe_sq(u, h.Y);
    fe_mul(v, u, fe_d);
    fe_sub(u, u, h.Z);  // u = y^2 - 1
    fe_add(v, v, h.Z);  // v = d y^2 + 1

    fe_sq(v3, v);
    fe_mul(v3, v3, v);  // v^3
    fe_sq(h.X, v3);
    fe_mul(h.X, h.X, v);
    fe_mul(h.X, h.X, u);  // u v^7
    fe_pow22523(h.X, h.X);
    fe_mul(h.X, h.X, v3);
    fe_mul(h.X, h.X, u);  // x = u v^3 (u v^7)^((p-5)/8)

    fe_sq(vxx, h.X);
    fe_mul(vxx, vxx, v);
    fe_sub(check, vxx, u);
    if (fe_isnonzero(check)) {
        fe_add(check, vxx, u);
        if (fe_isnonzero(check)) return -1;
        fe_mul(h.X, h.X, fe_sqrtm1);
    }
    // Choose the root of the opposite sign: this gives -A directly.
    if (fe_isnegative(h.X) == (s[31] >> 7)) fe_neg(h.X, h.X);
    fe_mul(h.T, h.X, h.Y);
    return 0;
}

void ge_tobytes(unsigned char s[32], const ge_p2& h) {
    fe recip, x, y;
    fe_invert(recip, h.Z);
    fe_mul(x, h.X, recip);
    fe_mul(y, h.Y, recip);
    fe_tobytes(s, y);
    s[31] ^= static_cast<unsigned char>(fe_isnegative(x) << 7);
}

void ge_double_scalarmult_vartime(ge_p2& r, const unsigned char a[32], const ge_p3& A, const unsigned char b[32]) {
    signed char aslide[256], bslide[256];
    naf5(aslide, a);
    naf5(bslide, b);

    ge_cached Ai[8];  // A, 3A, ..., 15A
    ge_p1p1 t;
    ge_p3 u, A2;
    ge_p3_to_cached(Ai[0], A);
    ge_p3_dbl(t, A);
    ge_p1p1_to_p3(A2, t);
    for (int i = 0; i < 7; ++i) {
        ge_add_cached(t, A2, Ai[i], false);
        ge_p1p1_to_p3(u, t);
        ge_p3_to_cached(Ai[i + 1], u);
    }

    ge_p2_0(r);
    int i = 255;
    while (i >= 0 && aslide[i] == 0 && bslide[i] == 0) --i;
    for (; i >= 0; --i) {
        ge_p2_dbl(t, r);
        if (aslide[i] != 0) {
            ge_p1p1_to_p3(u, t);
            ge_add_cached(t, u, Ai[(aslide[i] < 0 ? -aslide[i] : aslide[i]) / 2], aslide[i] < 0);
        }
        if (bslide[i] != 0) {
            ge_p1p1_to_p3(u, t);
            ge_add_precomp(t, u, base_odd_multiples[(bslide[i] < 0 ? -bslide[i] : bslide[i]) / 2], bslide[i] < 0);
        }
        ge_p1p1_to_p2(r, t);
    }
}

}  // namespace kelvra
