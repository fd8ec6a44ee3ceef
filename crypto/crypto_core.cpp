#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "cp1251.h"
#include "crypto.h"
#include "crypto_internal.h"
#include "reply_envelope.h"
#include "wipe.h"

namespace kelvra {

Crypto crypto;

// ---- Guards: the slot may be empty only if the CSP was never loaded, and then no handle
// of that kind can exist either.
void ReleaseProv::release(HCRYPTPROV h) {
    if (auto fn = cryptoApi()->CryptReleaseContext.load()) fn(h, 0);
}
void ReleaseKey::release(HCRYPTKEY h) {
    if (auto fn = cryptoApi()->CryptDestroyKey.load()) fn(h);
}
void ReleaseHash::release(HCRYPTHASH h) {
    if (auto fn = cryptoApi()->CryptDestroyHash.load()) fn(h);
}
void ReleaseCert::release(PCCERT_CONTEXT h) {
    if (auto fn = cryptoApi()->CertFreeCertificateContext.load()) fn(h);
}
void ReleaseMsg::release(HCRYPTMSG h) {
    if (auto fn = cryptoApi()->CryptMsgClose.load()) fn(h);
}
void ReleaseStore::release(HCERTSTORE h) {
    if (auto fn = cryptoApi()->CertCloseStore.load()) fn(h, 0);
}
void ReleaseChain::release(PCCERT_CHAIN_CONTEXT h) {
    if (auto fn = cryptoApi()->CertFreeCertificateChain.load()) fn(h);
}

// ---- Reply envelope
json Crypto::CreateSuccessResponse(const json& data) { return dataReply(data); }

json Crypto::CreateSuccessResponse(json&& data) { return dataReply(std::move(data)); }

json Crypto::CreateErrorResponse(const std::string& error, const std::string& message) {
    return errorReply(error, message);
}

namespace crypto_internal {

json PlainError(const char* code) { return crypto.CreateErrorResponse(code, ""); }
json SystemError(const char* code) { return crypto.CreateErrorResponse(code, LastSystemMessage()); }
json DataTooLarge() { return PlainError("ERR_DATA_TOO_LARGE"); }

bool ReadContainerCertificate(HCRYPTPROV provider, HKeyGuard& key, MallocBuffer& certBytes, CertContextGuard& cert,
                              json& reply) {
    if (!key.Acquired(crypto.GetContainerKey(provider, key.out()))) {
        reply = SystemError("ERR_GET_KEY");
        return false;
    }
    uint8_t* certRaw = nullptr;
    uint32_t certLength = 0;
    if (!crypto.GetCertificateFromKey(key.get(), &certRaw, &certLength)) {
        reply = PlainError("ERR_GET_CERT");
        return false;
    }
    certBytes.reset(certRaw);
    cert.reset(crypto.CreateCertificateContext(certBytes.get(), certLength));
    if (!cert.get()) {
        reply = PlainError("ERR_CREATE_CERT");
        return false;
    }
    return true;
}

bool AcquireVerifyContext(HProvGuard& provider) {
    return provider.Acquired(
        cryptoApi()->CryptAcquireContextA.load()(provider.out(), nullptr, csp::kProviderName, csp::PROV_GOST_2012_256,
                                                 csp::CRYPT_VERIFYCONTEXT | csp::CRYPT_SILENT) != 0);
}

}  // namespace crypto_internal

// ---- Container access
ContainerOpenResult Crypto::InitializeContainer(const std::string& container, const std::string& pin) {
    ContainerOpenResult result;
    const std::string name = Utf8ToAnsi(container);
    // The name crosses as a zero-terminated string: one with a zero inside would open the
    // container named by its head.
    if (name.find('\0') != std::string::npos) {
        result.error = "ERR_INIT_CONTAINER";
        return result;
    }
    HProvGuard provider;
    if (!provider.Acquired(cryptoApi()->CryptAcquireContextA.load()(
                               provider.out(), name.empty() ? nullptr : name.c_str(), csp::kProviderName,
                               csp::PROV_GOST_2012_256, csp::CRYPT_SILENT) != 0)) {
        result.error = "ERR_INIT_CONTAINER";
        return result;
    }
    // A rejected PIN leaves no context open: the guard releases it.
    if (!SetContainerPin(provider.get(), pin)) {
        result.error = "ERR_INVALID_PIN";
        return result;
    }
    result.ok = true;
    result.provider = provider.release();
    return result;
}

bool Crypto::SetContainerPin(uint64_t provider, const std::string& pin) {
    // A character without a Windows-1251 byte would reach the CSP as "?", and different
    // PINs would then open the same container: such a PIN is refused before the CSP sees it.
    std::string ansi;
    WipeOnExit wipeAnsi(ansi);
    if (!Utf8ToAnsiStrict(pin, ansi)) return false;
    // Likewise a PIN with a zero inside would be checked by its head only: no PIN matches it.
    return ansi.find('\0') == std::string::npos &&
           cryptoApi()->CryptSetProvParam.load()(provider, csp::PP_KEYEXCHANGE_PIN,
                                                 reinterpret_cast<const BYTE*>(ansi.c_str()), 0) != 0;
}

bool Crypto::GetContainerKey(uint64_t provider, uint64_t* key) {
    return cryptoApi()->CryptGetUserKey.load()(provider, csp::AT_KEYEXCHANGE, key) != 0;
}

namespace {

// The buffer becomes the caller's.
template <typename Call>
bool fetchInto(Call call, uint8_t** bytes, uint32_t* length) {
    using namespace crypto_internal;
    *bytes = nullptr;
    MallocBuffer buffer;
    DWORD size = 0;
    if (fetchBuffer(call, buffer, size) != Fetched::Ok) return false;
    *bytes = buffer.release();
    *length = size;
    return true;
}

}  // namespace

bool Crypto::GetCertificateFromKey(uint64_t key, uint8_t** bytes, uint32_t* length) {
    auto fn = cryptoApi()->CryptGetKeyParam.load();
    return fetchInto([&](BYTE* buf, DWORD* size) { return fn(key, csp::KP_CERTIFICATE, buf, size, 0) != 0; }, bytes,
                     length);
}

bool Crypto::GetHashValue(uint64_t hash, uint8_t** bytes, uint32_t* length) {
    auto fn = cryptoApi()->CryptGetHashParam.load();
    return fetchInto([&](BYTE* buf, DWORD* size) { return fn(hash, csp::HP_HASHVAL, buf, size, 0) != 0; }, bytes,
                     length);
}

PCCERT_CONTEXT Crypto::CreateCertificateContext(const uint8_t* bytes, uint32_t length) {
    return cryptoApi()->CertCreateCertificateContext.load()(csp::kEncoding, bytes, length);
}

PCCERT_CONTEXT Crypto::CreateCertificateContextFromBase64(const std::string& text) {
    std::string der = base64_decode(text);
    if (!FitsCspLength(der.size())) return nullptr;
    return CreateCertificateContext(reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()));
}

bool Crypto::HashData(uint64_t hash, const std::string& data) {
    if (!FitsCspLength(data.size())) return false;
    return cryptoApi()->CryptHashData.load()(hash, reinterpret_cast<const BYTE*>(data.data()),
                                             static_cast<DWORD>(data.size()), 0) != 0;
}

bool Crypto::UpdateMessage(void* message, const std::string& data, bool final) {
    if (!FitsCspLength(data.size())) return false;
    return cryptoApi()->CryptMsgUpdate.load()(message, reinterpret_cast<const BYTE*>(data.data()),
                                              static_cast<DWORD>(data.size()), final ? 1 : 0) != 0;
}

bool FitsCspLength(size_t size) { return size <= 0xFFFFFFFFu; }

// ---- System messages
std::string GetLastErrorMessage(uint32_t code) {
    CryptoProApi* api = cryptoApi();
    auto format = api->FormatMessageA.load();
    if (!format) return "Error";
    char* text = nullptr;
    // What a failed call left in the buffer pointer is no text to read or release.
    if (format(csp::FORMAT_MESSAGE_ALLOCATE_BUFFER | csp::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0,
               reinterpret_cast<char*>(&text), 0, nullptr) == 0 ||
        !text)
        return "Error";
    std::string message = AnsiToUtf8(text);
    if (auto localFree = api->LocalFree.load()) localFree(text);
    return message;
}

std::string LastSystemMessage() {
    auto getLastError = cryptoApi()->GetLastError.load();
    return GetLastErrorMessage(getLastError ? getLastError() : 0);
}

}  // namespace kelvra
