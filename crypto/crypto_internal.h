// What the operations of Crypto share and nobody outside crypto/ needs: the buffer that the
// CSP's two-call pattern fills, the error replies and the verify-only context.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "crypto.h"

namespace crypto_internal {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// A buffer from malloc, freed with free on every exit path.
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// An error reply without a message.
json PlainError(const char* code);
// An error reply with the system message of the CSP's last error; call it right after the
// failing CSP call, before any other.
json SystemError(const char* code);
// A decoded input that the CSP's 32-bit lengths cannot carry.
json DataTooLarge();

// A context of the provider without a container, opened silently.
bool AcquireVerifyContext(HProvGuard& provider);

}  // namespace crypto_internal
