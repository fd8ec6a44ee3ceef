// CMS EnvelopedData through the CSP's message functions: encryption for recipients'
// certificates and decryption with a container's key.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base64.h"
#include "crypto.h"
#include "crypto_internal.h"
#include "wipe.h"

namespace kelvra {

using namespace crypto_internal;

namespace {

// The GOST public keys a recipient may have.
bool isGostKey(const char* oid) {
    return oid != nullptr &&
           (std::strcmp(oid, csp::szOID_GR3410_2012_256) == 0 || std::strcmp(oid, csp::szOID_GR3410_2012_512) == 0 ||
            std::strcmp(oid, csp::szOID_GR3410_2001) == 0);
}

// A ContentInfo of type EnvelopedData, by its first bytes: the input alone refuses anything
// else before the CSP is asked.
bool looksEnveloped(const uint8_t* der, size_t len) {
    static const uint8_t kOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
    if (len < 2 || der[0] != 0x30) return false;
    size_t at = 2;
    if (der[1] > 0x80) at += der[1] & 0x7F;  // a long length; 0x80 is the indefinite form
    return at + sizeof kOid <= len && std::memcmp(der + at, kOid, sizeof kOid) == 0;
}

// `bytes` bytes as Base64 in `text`, whose storage is reused when large enough.
void encodeInto(std::string& text, const uint8_t* bytes, size_t length) {
    const size_t textLength = base64_encoded_length(length);
    if (text.capacity() < textLength + base64_reply_room) {
        std::string grown;
        grown.reserve(textLength + base64_reply_room);
        text.swap(grown);
    }
    text.resize(textLength);
    std::memcpy(text.data() + textLength - length, bytes, length);
    base64_encode_in_place(text, length);
}

// A malloc buffer that is wiped before it is freed.
struct WipedBuffer {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    ~WipedBuffer() {
        secure_wipe(bytes, size);
        std::free(bytes);
    }
};

// The CSP's answer to a failed decryption, as the request's error.
json DecryptError() {
    const DWORD code = cryptoApi()->GetLastError.load()();
    if (code == csp::CRYPT_E_RECIPIENT_NOT_FOUND) return PlainError("ERR_NOT_A_RECIPIENT");
    if (code == csp::CRYPT_E_ASN1_BADTAG || code == csp::CRYPT_E_ASN1_EOD || code == csp::CRYPT_E_INVALID_MSG_TYPE)
        return PlainError("ERR_INVALID_DATA_FORMAT");
    return crypto.CreateErrorResponse("ERR_DECRYPT_FAILED", GetLastErrorMessage(code));
}

}  // namespace

json Crypto::Encrypt(std::string content, const std::vector<const std::string*>& recipients, const char* algorithm) {
    CryptoProApi* api = cryptoApi();
    if (!api->cspAvailable()) return PlainError("ERR_CSP_INIT");
    if (!api->envelopeAvailable()) return PlainError("ERR_NOT_SUPPORTED");

    std::unique_ptr<CertContextGuard[]> certs(new CertContextGuard[recipients.size()]);
    std::vector<PCCERT_CONTEXT> contexts;
    contexts.reserve(recipients.size());
    for (size_t i = 0; i < recipients.size(); ++i) {
        certs[i].reset(CreateCertificateContextFromBase64(*recipients[i]));
        if (!certs[i].get() || !isGostKey(certs[i].get()->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId))
            return PlainError("ERR_INVALID_RECIPIENT");
        contexts.push_back(certs[i].get());
    }

    const size_t length = base64_decode_in_place(content);
    if (!FitsCspLength(length)) return DataTooLarge();
    const auto* bytes = reinterpret_cast<const BYTE*>(content.data());

    CRYPT_ENCRYPT_MESSAGE_PARA para;
    std::memset(&para, 0, sizeof(para));
    para.cbSize = sizeof(para);
    para.dwMsgEncodingType = csp::kEncoding;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(algorithm);
    auto encrypt = api->CryptEncryptMessage.load();
    const DWORD count = static_cast<DWORD>(contexts.size());

    MallocBuffer encrypted;
    DWORD size = 0;
    const Fetched fetched = fetchBuffer(
        [&](BYTE* out, DWORD* n) {
            return encrypt(&para, count, contexts.data(), bytes, static_cast<DWORD>(length), out, n) != 0;
        },
        encrypted, size);
    if (fetched != Fetched::Ok) return FetchError(fetched, "ERR_ENCRYPT_FAILED");
    // The plaintext goes before its storage takes the reply's text.
    secure_wipe(content.data(), length);
    encodeInto(content, encrypted.get(), size);
    encrypted.reset();
    return CreateSuccessResponse(json(std::move(content)));
}

json Crypto::Decrypt(std::string container, std::string pin, std::string message) {
    WipeOnExit wipePin(pin);
    // Whatever the operation frees may have held the plaintext.
    FreedMemoryWipe wipeFreed;
    const size_t length = base64_decode_in_place(message);
    const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
    if (!looksEnveloped(bytes, length)) return PlainError("ERR_INVALID_DATA_FORMAT");
    if (!FitsCspLength(length)) return DataTooLarge();

    CryptoProApi* api = cryptoApi();
    if (!api->cspAvailable()) return PlainError("ERR_CSP_INIT");
    if (!api->envelopeAvailable()) return PlainError("ERR_NOT_SUPPORTED");
    ContainerOpenResult opened = InitializeContainer(container, pin);
    if (!opened.ok) return PlainError(opened.error.c_str());
    HProvGuard provider(opened.provider);

    HKeyGuard key;
    MallocBuffer certBytes;
    CertContextGuard cert;
    json reply;
    if (!ReadContainerCertificate(provider.get(), key, certBytes, cert, reply)) return reply;

    // The container's certificate, linked to the provider that holds its PIN, is the one
    // recipient the CSP may use.
    CERT_KEY_CONTEXT keyContext;
    std::memset(&keyContext, 0, sizeof(keyContext));
    keyContext.cbSize = sizeof(keyContext);
    keyContext.hCryptProv = provider.get();
    keyContext.dwKeySpec = csp::AT_KEYEXCHANGE;
    if (!api->CertSetCertificateContextProperty.load()(cert.get(), csp::CERT_KEY_CONTEXT_PROP_ID, 0, &keyContext))
        return SystemError("ERR_DECRYPT_FAILED");
    HCertStoreGuard store(api->CertOpenStore.load()(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY),
                                                    csp::kEncoding, 0, 0, nullptr));
    if (!store.get()) return SystemError("ERR_DECRYPT_FAILED");
    if (!api->CertAddCertificateContextToStore.load()(store.get(), cert.get(), csp::CERT_STORE_ADD_ALWAYS, nullptr))
        return SystemError("ERR_DECRYPT_FAILED");

    HCERTSTORE stores[1] = {store.get()};
    CRYPT_DECRYPT_MESSAGE_PARA para;
    std::memset(&para, 0, sizeof(para));
    para.cbSize = sizeof(para);
    para.dwMsgAndCertEncodingType = csp::kEncoding;
    para.cCertStore = 1;
    para.rghCertStore = stores;
    auto decrypt = api->CryptDecryptMessage.load();

    DWORD size = 0;
    if (!decrypt(&para, bytes, static_cast<DWORD>(length), nullptr, &size, nullptr)) return DecryptError();
    WipedBuffer plain;
    plain.size = size;
    plain.bytes = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!plain.bytes) return PlainError("ERR_OUT_OF_MEMORY");
    if (!decrypt(&para, bytes, static_cast<DWORD>(length), plain.bytes, &size, nullptr)) return DecryptError();
    encodeInto(message, plain.bytes, size);
    return CreateSuccessResponse(json(std::move(message)));
}

}  // namespace kelvra
