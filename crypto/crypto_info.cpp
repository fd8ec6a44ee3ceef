#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "cp1251.h"
#include "crypto.h"
#include "crypto_internal.h"
#include "host_version.h"

namespace kelvra {

using namespace crypto_internal;

namespace {

constexpr const char* kHostVersion = KELVRA_HOST_VERSION;
constexpr DWORD kNameBufferSize = 5120;

}  // namespace

json Crypto::Containers() {
    CryptoProApi* api = cryptoApi();
    if (!api->cspAvailable()) return PlainError("ERR_CSP_INIT");

    HProvGuard verifyContext;
    if (!AcquireVerifyContext(verifyContext)) return PlainError("ERR_CSP_INIT");

    // One byte beyond what the CSP is told, always zero: a name that fills the buffer
    // still ends inside it.
    char name[kNameBufferSize + 1] = {};
    json list = json::array();
    DWORD flags = csp::CRYPT_FIRST | csp::CRYPT_FQCN;
    for (;;) {
        DWORD size = kNameBufferSize;
        if (!api->CryptGetProvParam.load()(verifyContext.get(), csp::PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name),
                                           &size, flags))
            break;
        // Switched before anything can skip the container: a `continue` with CRYPT_FIRST still set
        // would restart the enumeration and could loop forever.
        flags = csp::CRYPT_NEXT | csp::CRYPT_FQCN;

        HProvGuard container;
        if (!container.Acquired(api->CryptAcquireContextA.load()(container.out(), name, csp::kProviderName,
                                                                 csp::PROV_GOST_2012_256, csp::CRYPT_SILENT)))
            continue;
        // The unique name replaces the enumerated one in the same buffer, no longer needed once
        // the container is open. The size is set anew because the previous call wrote to it.
        size = kNameBufferSize;
        if (!api->CryptGetProvParam.load()(container.get(), csp::PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE*>(name),
                                           &size, 0))
            continue;

        json entry = json::object();
        entry["name"] = AnsiToUtf8(std::string(name, strnlen(name, kNameBufferSize)));
        HKeyGuard key;
        // A container without a readable key or certificate is still listed, just without `cert`.
        if (key.Acquired(GetContainerKey(container.get(), key.out()))) {
            uint8_t* certRaw = nullptr;
            uint32_t certLength = 0;
            if (GetCertificateFromKey(key.get(), &certRaw, &certLength)) {
                MallocBuffer cert(certRaw);
                entry["cert"] = base64_encode(cert.get(), certLength);
            }
        }
        list.push_back(std::move(entry));
    }
    // Any failed enumeration call ends the loop, and only this code means the list is complete,
    // even if empty. No other call may come between that failure and this read.
    if (api->GetLastError.load()() != csp::ERROR_NO_MORE_ITEMS) return PlainError("ERR_ENUM_CONTAINERS");
    return CreateSuccessResponse(std::move(list));
}

json Crypto::CheckCSP() {
    CryptoProApi* api = cryptoApi();
    DWORD provVersion = 0;
    DWORD pkziBuild = 0;
    DWORD skziBuild = 0;
    HProvGuard context;
    if (api->infoAvailable() && AcquireVerifyContext(context)) {
        DWORD version = 0;
        DWORD size = sizeof(version);
        if (api->CryptGetProvParam.load()(context.get(), csp::PP_VERSION, reinterpret_cast<BYTE*>(&version), &size, 0))
            provVersion = version;
        BYTE extended[20] = {};
        size = sizeof(extended);
        // Bytes 0 to 3 become `pkzi_build` and bytes 4 to 7 `skzi_build`, in the machine's byte
        // order.
        if (api->CryptGetProvParam.load()(context.get(), csp::PP_VERSION_EX, extended, &size, 0)) {
            std::memcpy(&pkziBuild, extended, 4);
            std::memcpy(&skziBuild, extended + 4, 4);
        }
        context.reset();
    }
    json info = json::object();
    info["prov_version"] = provVersion;
    info["skzi_build"] = skziBuild;
    info["pkzi_build"] = pkziBuild;
    info["host_version"] = kHostVersion;
    return CreateSuccessResponse(std::move(info));
}

}  // namespace kelvra
