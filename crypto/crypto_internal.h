// What the operations of Crypto share and nobody outside crypto/ needs: the buffer that the
// CSP's two-call pattern fills, the error replies and the verify-only context.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "crypto.h"

namespace kelvra {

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

enum class Fetched { Ok, CallFailed, OutOfMemory };

// The CSP's two-call pattern: `call(nullptr, &size)` asks the size, `call(buffer, &size)`
// fills the buffer. On success `buffer` holds `size` bytes; otherwise it is empty.
template <typename Call>
Fetched fetchBuffer(Call call, MallocBuffer& buffer, DWORD& size) {
    buffer.reset();
    size = 0;
    if (!call(nullptr, &size)) return Fetched::CallFailed;
    buffer.reset(static_cast<uint8_t*>(std::malloc(size ? size : 1)));
    if (!buffer) return Fetched::OutOfMemory;
    if (!call(buffer.get(), &size)) {
        buffer.reset();
        return Fetched::CallFailed;
    }
    return Fetched::Ok;
}

// The reply to a failed fetch: the call's system error under `code`, or out of memory.
inline json FetchError(Fetched failure, const char* code) {
    return failure == Fetched::OutOfMemory ? PlainError("ERR_OUT_OF_MEMORY") : SystemError(code);
}
// A decoded input that the CSP's 32-bit lengths cannot carry.
json DataTooLarge();

// The container's exchange key and the certificate stored with it, into the caller's guards
// (declared in that order); otherwise `reply` is "ERR_GET_KEY" with the system message,
// "ERR_GET_CERT" or "ERR_CREATE_CERT".
bool ReadContainerCertificate(HCRYPTPROV provider, HKeyGuard& key, MallocBuffer& certBytes, CertContextGuard& cert,
                              json& reply);

// A context of the provider without a container, opened silently.
bool AcquireVerifyContext(HProvGuard& provider);

}  // namespace crypto_internal

}  // namespace kelvra
