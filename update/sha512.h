// SHA-512 (FIPS 180-4), incremental, over caller-owned state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvra {

struct sha512_state {
    uint64_t length;  // bits consumed into full blocks
    uint64_t h[8];
    uint64_t buffered;  // 0 .. 128
    unsigned char buffer[128];
};

// Each returns 0, or 1 for a null pointer or a corrupt buffer count.
int sha512_init(sha512_state* state);
int sha512_update(sha512_state* state, const unsigned char* data, size_t length);
int sha512_final(sha512_state* state, unsigned char digest[64]);

}  // namespace kelvra
