#include "sha512.h"

#include <cstring>

namespace kelvra {

namespace {

const uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
    0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
    0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
    0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
    0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
    0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

const uint64_t IV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t loadBe(const unsigned char* p) {
    return uint64_t{p[0]} << 56 | uint64_t{p[1]} << 48 | uint64_t{p[2]} << 40 | uint64_t{p[3]} << 32 |
           uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | uint64_t{p[7]};
}

inline void storeBe(unsigned char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

#define KELVRA_S0(x) (rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39))
#define KELVRA_S1(x) (rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41))
#define KELVRA_s0(x) (rotr(x, 1) ^ rotr(x, 8) ^ ((x) >> 7))
#define KELVRA_s1(x) (rotr(x, 19) ^ rotr(x, 61) ^ ((x) >> 6))
// One round; the eight working variables rotate by renaming instead of by moves.
#define KELVRA_ROUND(a, b, c, d, e, f, g, h, i, t)                                        \
    do {                                                                                  \
        const uint64_t t1 = h + KELVRA_S1(e) + (g ^ (e & (f ^ g))) + K[(t) + (i)] + w[i]; \
        d += t1;                                                                          \
        h = t1 + KELVRA_S0(a) + ((a & b) | (c & (a | b)));                                \
    } while (0)
#define KELVRA_EXPAND(i) (w[i] += KELVRA_s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + KELVRA_s0(w[((i) + 1) & 15]))

void compress(uint64_t state[8], const unsigned char* block) {
    uint64_t w[16];
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
#define KELVRA_R0(a, b, c, d, e, f, g, h, i) \
    w[i] = loadBe(block + 8 * (i));          \
    KELVRA_ROUND(a, b, c, d, e, f, g, h, i, 0)
#define KELVRA_RX(a, b, c, d, e, f, g, h, i, t) \
    KELVRA_EXPAND(i);                           \
    KELVRA_ROUND(a, b, c, d, e, f, g, h, i, t)
    KELVRA_R0(a, b, c, d, e, f, g, h, 0);
    KELVRA_R0(h, a, b, c, d, e, f, g, 1);
    KELVRA_R0(g, h, a, b, c, d, e, f, 2);
    KELVRA_R0(f, g, h, a, b, c, d, e, 3);
    KELVRA_R0(e, f, g, h, a, b, c, d, 4);
    KELVRA_R0(d, e, f, g, h, a, b, c, 5);
    KELVRA_R0(c, d, e, f, g, h, a, b, 6);
    KELVRA_R0(b, c, d, e, f, g, h, a, 7);
    KELVRA_R0(a, b, c, d, e, f, g, h, 8);
    KELVRA_R0(h, a, b, c, d, e, f, g, 9);
    KELVRA_R0(g, h, a, b, c, d, e, f, 10);
    KELVRA_R0(f, g, h, a, b, c, d, e, 11);
    KELVRA_R0(e, f, g, h, a, b, c, d, 12);
    KELVRA_R0(d, e, f, g, h, a, b, c, 13);
    KELVRA_R0(c, d, e, f, g, h, a, b, 14);
    KELVRA_R0(b, c, d, e, f, g, h, a, 15);
    for (int t = 16; t < 80; t += 16) {
        KELVRA_RX(a, b, c, d, e, f, g, h, 0, t);
        KELVRA_RX(h, a, b, c, d, e, f, g, 1, t);
        KELVRA_RX(g, h, a, b, c, d, e, f, 2, t);
        KELVRA_RX(f, g, h, a, b, c, d, e, 3, t);
        KELVRA_RX(e, f, g, h, a, b, c, d, 4, t);
        KELVRA_RX(d, e, f, g, h, a, b, c, 5, t);
        KELVRA_RX(c, d, e, f, g, h, a, b, 6, t);
        KELVRA_RX(b, c, d, e, f, g, h, a, 7, t);
        KELVRA_RX(a, b, c, d, e, f, g, h, 8, t);
        KELVRA_RX(h, a, b, c, d, e, f, g, 9, t);
        KELVRA_RX(g, h, a, b, c, d, e, f, 10, t);
        KELVRA_RX(f, g, h, a, b, c, d, e, 11, t);
        KELVRA_RX(e, f, g, h, a, b, c, d, 12, t);
        KELVRA_RX(d, e, f, g, h, a, b, c, 13, t);
        KELVRA_RX(c, d, e, f, g, h, a, b, 14, t);
        KELVRA_RX(b, c, d, e, f, g, h, a, 15, t);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

int sha512_init(sha512_state* state) {
    if (state == nullptr) return 1;
    state->length = 0;
    std::memcpy(state->h, IV, sizeof IV);
    state->buffered = 0;
    std::memset(state->buffer, 0, sizeof state->buffer);
    return 0;
}

int sha512_update(sha512_state* state, const unsigned char* data, size_t length) {
    if (state == nullptr || data == nullptr || state->buffered > 128) return 1;
    while (length > 0) {
        if (state->buffered == 0 && length >= 128) {
            compress(state->h, data);
            state->length += 1024;
            data += 128;
            length -= 128;
            continue;
        }
        size_t take = 128 - static_cast<size_t>(state->buffered);
        if (take > length) take = length;
        std::memcpy(state->buffer + state->buffered, data, take);
        state->buffered += take;
        data += take;
        length -= take;
        if (state->buffered == 128) {
            compress(state->h, state->buffer);
            state->length += 1024;
            state->buffered = 0;
        }
    }
    return 0;
}

int sha512_final(sha512_state* state, unsigned char digest[64]) {
    if (state == nullptr || digest == nullptr || state->buffered >= 128) return 1;
    state->length += 8 * state->buffered;
    state->buffer[state->buffered++] = 0x80;
    if (state->buffered > 112) {
        std::memset(state->buffer + state->buffered, 0, 128 - state->buffered);
        compress(state->h, state->buffer);
        state->buffered = 0;
    }
    std::memset(state->buffer + state->buffered, 0, 120 - state->buffered);
    storeBe(state->buffer + 120, state->length);
    compress(state->h, state->buffer);
    for (int i = 0; i < 8; ++i) storeBe(digest + 8 * i, state->h[i]);
    return 0;
}

}  // namespace kelvra
