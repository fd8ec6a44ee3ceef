#include "verify.h"

#include "ge.h"
#include "sc.h"
#include "sha512.h"

namespace kelvra {

int ed25519_verify(const unsigned char signature[64], const unsigned char* message, size_t message_length,
                   const unsigned char public_key[32]) {
    // The only test on S: it must fit in 253 bits.
    if (signature[63] & 0xE0) return 0;

    ge_p3 minusA;
    if (ge_frombytes_negate_vartime(minusA, public_key) != 0) return 0;

    unsigned char k[64];
    sha512_state state;
    sha512_init(&state);
    sha512_update(&state, signature, 32);
    sha512_update(&state, public_key, 32);
    // An empty message may come with any pointer; it is read only for its length.
    if (message_length > 0) sha512_update(&state, message, message_length);
    sha512_final(&state, k);
    sc_reduce(k);

    ge_p2 R;
    ge_double_scalarmult_vartime(R, k, minusA, signature + 32);
    unsigned char check[32];
    ge_tobytes(check, R);

    unsigned char diff = 0;
    for (int i = 0; i < 32; ++i) diff |= static_cast<unsigned char>(check[i] ^ signature[i]);
    return diff == 0 ? 1 : 0;
}

}  // namespace kelvra
