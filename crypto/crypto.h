// The host's cryptographic operations over the CSP. Every CSP handle lives inside one
// operation, owned by a guard; guards are declared in acquisition order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csp_interface.h"
#include "cryptopro_runtime.h"

namespace kelvra {

using json = nlohmann::json;

// ---- Handle guards: one handle each, released by a stateless call, reverse declaration order.
template <typename Handle, typename Releaser>
class HandleGuard {
public:
    HandleGuard() = default;
    explicit HandleGuard(Handle h) : handle_(h) {}
    ~HandleGuard() { reset(); }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;

    // Releases what the guard holds, if anything, and holds `h` instead.
    void reset(Handle h = Handle{}) {
        if (handle_) Releaser::release(handle_);
        handle_ = h;
    }
    Handle get() const { return handle_; }
    // Gives up ownership without releasing: the caller now owns the handle.
    [[nodiscard]] Handle release() {
        Handle h = handle_;
        handle_ = Handle{};
        return h;
    }
    // For a call that fills in a handle; what the guard held before is released first, so
    // a reused guard never leaks.
    Handle* out() {
        reset();
        return &handle_;
    }
    // Takes the result of a call that filled out(): what a failed call left there is no
    // handle, and is dropped without a release.
    bool Acquired(bool ok) {
        if (!ok) handle_ = Handle{};
        return ok;
    }

private:
    Handle handle_{};
};

struct ReleaseProv {
    static void release(HCRYPTPROV h);
};
struct ReleaseKey {
    static void release(HCRYPTKEY h);
};
struct ReleaseHash {
    static void release(HCRYPTHASH h);
};
struct ReleaseCert {
    static void release(PCCERT_CONTEXT h);
};
struct ReleaseMsg {
    static void release(HCRYPTMSG h);
};
struct ReleaseStore {
    static void release(HCERTSTORE h);
};
struct ReleaseChain {
    static void release(PCCERT_CHAIN_CONTEXT h);
};

using HProvGuard = HandleGuard<HCRYPTPROV, ReleaseProv>;
using HKeyGuard = HandleGuard<HCRYPTKEY, ReleaseKey>;
using HHashGuard = HandleGuard<HCRYPTHASH, ReleaseHash>;
using CertContextGuard = HandleGuard<PCCERT_CONTEXT, ReleaseCert>;
using HMsgGuard = HandleGuard<HCRYPTMSG, ReleaseMsg>;
using HCertStoreGuard = HandleGuard<HCERTSTORE, ReleaseStore>;
using CertChainGuard = HandleGuard<PCCERT_CHAIN_CONTEXT, ReleaseChain>;

struct ContainerOpenResult {
    bool ok = false;
    HCRYPTPROV provider = 0;
    std::string error;
};

class Crypto {
public:
    // The reply envelope's two forms (reply_envelope.h)
    json CreateSuccessResponse(const json& data);
    // Same, moving a large result (a Base64 signature of a big attached message) into place.
    json CreateSuccessResponse(json&& data);
    json CreateErrorResponse(const std::string& error, const std::string& message);

    // Containers and provider information
    json Containers();
    json CheckCSP();

    // CMS signing. The content (and the existing attached message) is taken over: a large one
    // is decoded over its own text, and an attached result is encoded into that storage.
    json Sign(std::string container, std::string pin, std::string content);
    json AttachedSign(std::string container, std::string pin, std::string content);
    json AddSign(std::string container, std::string pin, std::string content, const std::string& signature);
    json AddAttachedSign(std::string container, std::string pin, std::string message);

    // Raw signatures, hashing, CAdES over a hash
    json SimpleSign(std::string container, std::string pin, const std::string& data);
    json hash(const std::string& data);
    json SignHash(std::string container, std::string pin, const std::string& hash);

    // Verification
    json VerifySign(const std::string& data, const std::string& signature);
    // The message is taken over and decoded over its own text.
    json VerifyAttachedSign(std::string signedMessage);
    json VerifySignHash(const std::string& hash, const std::string& signature);
    json VerifySimpleSign(const std::string& certificate, const std::string& data, const std::string& signature);
    json VerifyCertificate(const std::string& certificate);

    // CMS EnvelopedData. The content (and the message) is taken over: decoded over its own
    // text, whose storage then takes the reply's. `algorithm` is a content-encryption OID.
    json Encrypt(std::string content, const std::vector<const std::string*>& recipients, const char* algorithm);
    json Decrypt(std::string container, std::string pin, std::string message);

    // Shared steps
    ContainerOpenResult InitializeContainer(const std::string& container, const std::string& pin);
    bool SetContainerPin(uint64_t provider, const std::string& pin);
    bool GetContainerKey(uint64_t provider, uint64_t* key);
    bool GetCertificateFromKey(uint64_t key, uint8_t** bytes, uint32_t* length);
    PCCERT_CONTEXT CreateCertificateContext(const uint8_t* bytes, uint32_t length);
    PCCERT_CONTEXT CreateCertificateContextFromBase64(const std::string& text);
    bool HashData(uint64_t hash, const std::string& data);
    bool GetHashValue(uint64_t hash, uint8_t** bytes, uint32_t* length);
    bool UpdateMessage(void* message, const std::string& data, bool final);
};

extern Crypto crypto;

std::string GetLastErrorMessage(uint32_t code);
// The CSP takes 32-bit lengths; a decoded input of 4 GiB or more (possible only from a
// reassembled chunked request) must be refused, never truncated.
bool FitsCspLength(size_t size);
// The system message of the CSP's last error, read right after the failing call.
std::string LastSystemMessage();
uint32_t GetHashAlgorithmByPubliKeyAlgorithm(const char* oid);
const char* GetHashAlgorithmOIDByPubliKeyAlgorithm(const char* oid);
std::string verifyErrorToString(uint32_t status);
std::string certTrustErrorToString(uint32_t status);
std::vector<std::string> certTrustErrorNames(uint32_t status);
std::string FileTimeToString(FILETIME time);

}  // namespace kelvra
