#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base64.h"
#include "hex.h"
#include "crypto.h"
#include "crypto_internal.h"
#include "wipe.h"

namespace kelvra {

using namespace crypto_internal;

namespace {

// A result the CAdES library made: its bytes and the blob itself go back through LocalFree.
struct ReleaseLocalBlob {
    static void release(CRYPT_DATA_BLOB* blob) {
        if (auto localFree = cryptoApi()->LocalFree.load()) {
            localFree(blob->pbData);
            localFree(blob);
        }
    }
};
using LocalBlobGuard = HandleGuard<CRYPT_DATA_BLOB*, ReleaseLocalBlob>;

// How the four CMS operations differ.
enum class CmsKind { Detached, Attached, AddDetached, AddAttached };

// Bytes per call when a content is decoded and fed piece by piece: large enough that the
// calls cost nothing, small enough to stay in cache between decoding and hashing.
constexpr size_t kPiece = 384 * 1024;

// The preamble shared by every signing operation: CSP present, container open with its PIN.
// On success the provider sits in `provider`; otherwise `reply` holds the answer.
bool openContainer(const std::string& container, const std::string& pin, HProvGuard& provider, json& reply) {
    ContainerOpenResult opened = crypto.InitializeContainer(container, pin);
    if (!opened.ok) {
        reply = PlainError(opened.error.c_str());
        return false;
    }
    provider.reset(opened.provider);
    return true;
}

// One final update with decoded bytes.
bool update(HCRYPTMSG message, const uint8_t* bytes, size_t length, json& reply) {
    if (!FitsCspLength(length)) {
        reply = DataTooLarge();
        return false;
    }
    if (!cryptoApi()->CryptMsgUpdate.load()(message, bytes, static_cast<DWORD>(length), true)) {
        reply = SystemError("ERR_MSG_UPDATE");
        return false;
    }
    return true;
}

// Decodes Base64 content and feeds it as one final update. Decoded straight into a buffer
// that is not cleared first: the bytes overwrite it whole.
bool feedBase64(HCRYPTMSG message, const std::string& text, json& reply) {
    const size_t bound = base64_decoded_bound(text.size());
    MallocBuffer bytes(static_cast<uint8_t*>(std::malloc(bound)));
    if (!bytes) throw std::bad_alloc();
    const size_t length = base64_decode_into(text, bytes.get());
    return update(message, bytes.get(), length, reply);
}

// The same for a text the operation owns: decoded over itself, no second buffer.
bool feedBase64InPlace(HCRYPTMSG message, std::string& text, json& reply) {
    const size_t length = base64_decode_in_place(text);
    return update(message, reinterpret_cast<const uint8_t*>(text.data()), length, reply);
}

// The encoded message as Base64 in `buffer`, whatever it held: fetched into its end and
// encoded there towards its start, so that a buffer the size of the text (and of the reply's
// members around it, which is what a request's content leaves) needs no other. Grown, not
// copied, only when too small.
Fetched fetchBase64InPlace(HCRYPTMSG message, DWORD param, std::string& buffer) {
    auto getParam = cryptoApi()->CryptMsgGetParam.load();
    DWORD size = 0;
    if (!getParam(message, param, 0, nullptr, &size)) return Fetched::CallFailed;
    size_t textLength = base64_encoded_length(size);
    try {
        if (buffer.capacity() < textLength + base64_reply_room) {
            std::string grown;
            grown.reserve(textLength + base64_reply_room);
            buffer.swap(grown);
        }
        buffer.resize(textLength);
    } catch (const std::bad_alloc&) {
        return Fetched::OutOfMemory;
    }
    char* at = buffer.data() + textLength - size;
    DWORD got = size;
    if (!getParam(message, param, 0, reinterpret_cast<BYTE*>(at), &got)) return Fetched::CallFailed;
    if (got < size) {
        // Fewer bytes than announced: the input must end where its shorter text ends.
        textLength = base64_encoded_length(got);
        std::memmove(buffer.data() + textLength - got, at, got);
        buffer.resize(textLength);
    }
    base64_encode_in_place(buffer, got);
    return Fetched::Ok;
}

// `data` is the operation's own: the attached forms decode it over itself and leave the
// reply's text in its storage.
json cmsSign(CmsKind kind, const std::string& container, const std::string& pin, std::string& data,
             const std::string* signature) {
    CryptoProApi* api = cryptoApi();
    if (!api->cspAvailable()) return PlainError("ERR_CSP_INIT");
    json reply;
    HProvGuard provider;
    if (!openContainer(container, pin, provider, reply)) return reply;

    HKeyGuard key;
    if (!key.Acquired(crypto.GetContainerKey(provider.get(), key.out()))) return SystemError("ERR_GET_KEY");

    uint8_t* certRaw = nullptr;
    uint32_t certLength = 0;
    if (!crypto.GetCertificateFromKey(key.get(), &certRaw, &certLength)) return PlainError("ERR_GET_CERT");
    MallocBuffer certBytes(certRaw);

    CertContextGuard cert(crypto.CreateCertificateContext(certBytes.get(), certLength));
    if (!cert.get())
        return kind == CmsKind::AddAttached ? SystemError("ERR_CREATE_CERT") : PlainError("ERR_CREATE_CERT");

    CMSG_SIGNER_ENCODE_INFO signer;
    std::memset(&signer, 0, sizeof(signer));
    signer.cbSize = sizeof(signer);
    signer.pCertInfo = cert.get()->pCertInfo;
    signer.hCryptProv = provider.get();
    signer.dwKeySpec = csp::AT_KEYEXCHANGE;
    signer.HashAlgorithm.pszObjId = const_cast<char*>(
        GetHashAlgorithmOIDByPubliKeyAlgorithm(cert.get()->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId));

    CERT_BLOB certBlob;
    certBlob.cbData = cert.get()->cbCertEncoded;
    certBlob.pbData = cert.get()->pbCertEncoded;

    CMSG_SIGNED_ENCODE_INFO signedInfo;
    std::memset(&signedInfo, 0, sizeof(signedInfo));
    signedInfo.cbSize = sizeof(signedInfo);
    signedInfo.cSigners = 1;
    signedInfo.rgSigners = &signer;
    signedInfo.cCertEncoded = 1;
    signedInfo.rgCertEncoded = &certBlob;

    const bool cosign = kind == CmsKind::AddDetached || kind == CmsKind::AddAttached;
    const bool detached = kind == CmsKind::Detached || kind == CmsKind::AddDetached;
    const DWORD openFlags = detached ? csp::CMSG_DETACHED_FLAG : 0;
    HMsgGuard message(cosign ? api->CryptMsgOpenToDecode.load()(csp::kEncoding, openFlags, 0, 0, nullptr, nullptr)
                             : api->CryptMsgOpenToEncode.load()(csp::kEncoding, openFlags, csp::CMSG_SIGNED,
                                                                &signedInfo, nullptr, nullptr));
    if (!message.get()) return SystemError("ERR_MSG_OPEN");

    // The existing detached signature goes first, then its content.
    if (kind == CmsKind::AddDetached && !feedBase64(message.get(), *signature, reply)) return reply;
    if (kind == CmsKind::Detached) {
        // Only the digest of a detached content is kept: it goes in piece by piece, the
        // last update final, and is never held whole beside its text.
        if (!base64_decode_pieces(data, kPiece, [&](const char* bytes, size_t length, bool last) {
                return api->CryptMsgUpdate.load()(message.get(), reinterpret_cast<const BYTE*>(bytes),
                                                  static_cast<DWORD>(length), last) != 0;
            }))
            return SystemError("ERR_MSG_UPDATE");
    } else if (!feedBase64InPlace(message.get(), data, reply)) {
        return reply;
    }

    if (cosign) {
        if (!api->CryptMsgControl.load()(message.get(), 0, csp::CMSG_CTRL_ADD_SIGNER, &signer))
            return SystemError("ERR_ADD_SIGNER");
        if (!api->CryptMsgControl.load()(message.get(), 0, csp::CMSG_CTRL_ADD_CERT, &certBlob))
            return SystemError("ERR_ADD_CERT");
    }

    const DWORD param = cosign ? csp::CMSG_ENCODED_MESSAGE : csp::CMSG_CONTENT_PARAM;
    if (!detached) {
        // The message holds the content: its text takes the place of the content's.
        const Fetched fetched = fetchBase64InPlace(message.get(), param, data);
        if (fetched != Fetched::Ok) return FetchError(fetched, "ERR_GET_PARAM");
        return crypto.CreateSuccessResponse(json(std::move(data)));
    }
    MallocBuffer encoded;
    DWORD size = 0;
    const Fetched fetched = fetchBuffer(
        [&](BYTE* buf, DWORD* n) { return api->CryptMsgGetParam.load()(message.get(), param, 0, buf, n) != 0; },
        encoded, size);
    if (fetched != Fetched::Ok) return FetchError(fetched, "ERR_GET_PARAM");

    json result = base64_encode(encoded.get(), size);
    encoded.reset();
    return crypto.CreateSuccessResponse(std::move(result));
}

}  // namespace

json Crypto::Sign(std::string container, std::string pin, std::string content) {
    WipeOnExit wipePin(pin);
    return cmsSign(CmsKind::Detached, container, pin, content, nullptr);
}

json Crypto::AttachedSign(std::string container, std::string pin, std::string content) {
    WipeOnExit wipePin(pin);
    return cmsSign(CmsKind::Attached, container, pin, content, nullptr);
}

json Crypto::AddSign(std::string container, std::string pin, std::string content, const std::string& signature) {
    WipeOnExit wipePin(pin);
    return cmsSign(CmsKind::AddDetached, container, pin, content, &signature);
}

json Crypto::AddAttachedSign(std::string container, std::string pin, std::string message) {
    WipeOnExit wipePin(pin);
    return cmsSign(CmsKind::AddAttached, container, pin, message, nullptr);
}

json Crypto::SimpleSign(std::string container, std::string pin, const std::string& data) {
    WipeOnExit wipePin(pin);
    CryptoProApi* api = cryptoApi();
    if (!api->cspAvailable()) return PlainError("ERR_CSP_INIT");
    json reply;
    HProvGuard provider;
    if (!openContainer(container, pin, provider, reply)) return reply;

    auto exportInfo = api->CryptExportPublicKeyInfo.load();
    MallocBuffer infoBuffer;
    DWORD infoSize = 0;
    const Fetched exported = fetchBuffer(
        [&](BYTE* buf, DWORD* n) {
            return exportInfo(provider.get(), csp::AT_KEYEXCHANGE, csp::kEncoding,
                              reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf), n) != 0;
        },
        infoBuffer, infoSize);
    if (exported != Fetched::Ok) return FetchError(exported, "ERR_GET_PUBLIC_KEY_INFO");
    const auto* info = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(infoBuffer.get());

    const ALG_ID alg = GetHashAlgorithmByPubliKeyAlgorithm(info->Algorithm.pszObjId);
    HHashGuard hashObject;
    if (!hashObject.Acquired(api->CryptCreateHash.load()(provider.get(), alg, 0, 0, hashObject.out())))
        return SystemError("ERR_CREATE_HASH");
    if (alg == csp::CALG_GR3411 &&
        !api->CryptSetHashParam.load()(hashObject.get(), csp::HP_OID,
                                       reinterpret_cast<const BYTE*>(csp::szOID_GR3411_94_CryptoProParamSet), 0))
        return SystemError("ERR_SET_HASH_PARAM");

    {
        const std::string bytes = base64_decode(data);
        if (!FitsCspLength(bytes.size())) return DataTooLarge();
        if (!HashData(hashObject.get(), bytes)) return SystemError("ERR_HASH_DATA");
    }

    uint8_t* valueRaw = nullptr;
    uint32_t valueLength = 0;
    if (!GetHashValue(hashObject.get(), &valueRaw, &valueLength)) return SystemError("ERR_GET_HASH");
    MallocBuffer value(valueRaw);

    auto signHash = api->CryptSignHashA.load();
    MallocBuffer signature;
    DWORD sigSize = 0;
    const Fetched fetchedSignature = fetchBuffer(
        [&](BYTE* buf, DWORD* n) { return signHash(hashObject.get(), csp::AT_KEYEXCHANGE, nullptr, 0, buf, n) != 0; },
        signature, sigSize);
    if (fetchedSignature != Fetched::Ok) return FetchError(fetchedSignature, "ERR_SIGN_HASH");

    json result = json::object();
    result["sign"] = base64_encode(signature.get(), sigSize);
    result["hash"] = base64_encode(value.get(), valueLength);
    return CreateSuccessResponse(std::move(result));
}

json Crypto::hash(const std::string& data) {
    CryptoProApi* api = cryptoApi();
    if (!api->cspAvailable()) return PlainError("ERR_CSP_INIT");
    HProvGuard provider;
    if (!AcquireVerifyContext(provider)) return SystemError("ERR_CSP_INIT");

    HHashGuard hashObject;
    if (!hashObject.Acquired(
            api->CryptCreateHash.load()(provider.get(), csp::CALG_GR3411_2012_256, 0, 0, hashObject.out())))
        return SystemError("ERR_CREATE_HASH");
    // Decoded and hashed piece by piece: the bytes are hashed while still in cache and the
    // content is never held whole beside its text. The digest is that of the whole.
    auto hashData = api->CryptHashData.load();
    const bool hashed = base64_decode_pieces(data, kPiece, [&](const char* bytes, size_t length, bool) {
        return hashData(hashObject.get(), reinterpret_cast<const BYTE*>(bytes), static_cast<DWORD>(length), 0) != 0;
    });
    if (!hashed) return SystemError("ERR_HASH_DATA");
    uint8_t* valueRaw = nullptr;
    uint32_t valueLength = 0;
    if (!GetHashValue(hashObject.get(), &valueRaw, &valueLength)) return SystemError("ERR_GET_HASH_VALUE");
    MallocBuffer value(valueRaw);
    return CreateSuccessResponse(hex_encode(value.get(), valueLength));
}

json Crypto::SignHash(std::string container, std::string pin, const std::string& hash) {
    WipeOnExit wipePin(pin);
    CryptoProApi* api = cryptoApi();
    if (!api->cspAvailable() || !api->cadesAvailable()) return PlainError("ERR_CSP_INIT");
    json reply;
    HProvGuard provider;
    if (!openContainer(container, pin, provider, reply)) return reply;

    HCertStoreGuard store(api->CertOpenSystemStoreA.load()(0, "MY"));
    if (!store.get()) return SystemError("ERR_OPEN_STORE");

    HKeyGuard key;
    MallocBuffer certBytes;
    CertContextGuard cert;
    if (!ReadContainerCertificate(provider.get(), key, certBytes, cert, reply)) return reply;

    CERT_ID id;
    std::memset(&id, 0, sizeof(id));
    id.dwIdChoice = csp::CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = cert.get()->pCertInfo->Issuer;
    id.IssuerSerialNumber.SerialNumber = cert.get()->pCertInfo->SerialNumber;
    CertContextGuard found(
        api->CertFindCertificateInStore.load()(store.get(), csp::kEncoding, 0, csp::CERT_FIND_CERT_ID, &id, nullptr));
    if (!found.get()) return SystemError("ERR_CERT_NOT_FOUND");

    {
        // Only whether the certificate's key can be reached: CAdES takes the key itself.
        HProvGuard keyProvider;
        DWORD keySpec = 0;
        BOOL mustFree = 0;
        if (!keyProvider.Acquired(api->CryptAcquireCertificatePrivateKey.load()(
                                      found.get(), 0, nullptr, keyProvider.out(), &keySpec, &mustFree) != 0))
            return SystemError("ERR_CERT_PRIVATE_KEY");
        // A provider the CSP keeps for the certificate is not ours to release.
        if (!mustFree) (void)keyProvider.release();
    }

    const std::string hashBytes = hex_decode(hash);
    if (!FitsCspLength(hashBytes.size())) return DataTooLarge();

    PCCERT_CONTEXT signingCert = found.get();
    CRYPT_SIGN_MESSAGE_PARA signPara;
    std::memset(&signPara, 0, sizeof(signPara));
    signPara.cbSize = sizeof(signPara);
    signPara.dwMsgEncodingType = csp::kEncoding;
    signPara.pSigningCert = signingCert;
    signPara.HashAlgorithm.pszObjId = const_cast<char*>(
        GetHashAlgorithmOIDByPubliKeyAlgorithm(signingCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId));
    signPara.cMsgCert = 1;
    signPara.rgpMsgCert = &signingCert;

    CADES_SIGN_PARA cadesPara;
    std::memset(&cadesPara, 0, sizeof(cadesPara));
    cadesPara.dwSize = sizeof(cadesPara);
    cadesPara.dwCadesType = csp::CADES_BES;

    CADES_SIGN_MESSAGE_PARA para;
    std::memset(&para, 0, sizeof(para));
    para.dwSize = sizeof(para);
    para.pSignMessagePara = &signPara;
    para.pCadesSignPara = &cadesPara;

    LocalBlobGuard blob;
    if (!blob.Acquired(api->CadesSignHash.load()(&para, reinterpret_cast<const BYTE*>(hashBytes.data()),
                                                 static_cast<DWORD>(hashBytes.size()), csp::szOID_RSA_data,
                                                 blob.out()) != 0))
        return SystemError("ERR_SIGN_HASH");
    // A library that reports success without a result has not signed anything.
    if (!blob.get()) return PlainError("ERR_SIGN_HASH");
    json result = base64_encode(blob.get()->pbData, blob.get()->cbData);
    blob.reset();
    return CreateSuccessResponse(std::move(result));
}

}  // namespace kelvra
