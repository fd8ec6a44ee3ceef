// Ed25519 signature verification (RFC 8032, pure Ed25519), cofactorless.
#pragma once

#include <cstddef>

namespace kelvra {

// 1 when `signature` (R || S) is valid for `message` under `public_key`, else 0.
int ed25519_verify(const unsigned char signature[64], const unsigned char* message, size_t message_length,
                   const unsigned char public_key[32]);

}  // namespace kelvra
