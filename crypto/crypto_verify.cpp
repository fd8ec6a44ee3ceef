#include <cstdlib>
#include <memory>
#include <utility>

#include "base64.h"
#include "hex.h"
#include "crypto.h"
#include "crypto_internal.h"

namespace kelvra {

using namespace crypto_internal;

namespace {

using csp::kEncoding;

// Release policy for HandleGuard. The slot is tested because it stays null until the CAdES library
// is loaded, and a call through a null pointer would crash.
struct ReleaseCadesInfo {
    static void release(CADES_VERIFICATION_INFO* info) {
        if (auto f = cryptoApi()->CadesFreeVerificationInfo.load()) f(info);
    }
};
using CadesInfoGuard = HandleGuard<CADES_VERIFICATION_INFO*, ReleaseCadesInfo>;

// The CSP counts lengths in 32 bits; a decoded input beyond that is refused, never cut.
bool fitsCsp(const std::string& bytes) { return FitsCspLength(bytes.size()); }

// The pointer looks into the string's own storage, so it holds only while that string is alive and
// unchanged. The length travels separately and must have passed fitsCsp before it is cast to
// DWORD.
const BYTE* bytesOf(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// Copies every certificate of the message into the memory store.
bool copyCertificates(HCRYPTMSG msg, DWORD count, HCERTSTORE store, json& error) {
    auto api = cryptoApi();
    for (DWORD i = 0; i < count; ++i) {
        MallocBuffer der;
        DWORD size = 0;
        // The lambda fixes the message and the certificate index, which leaves fetchBuffer to
        // supply only the buffer and its length.
        const Fetched fetched = fetchBuffer(
            [&](BYTE* buf, DWORD* n) {
                return api->CryptMsgGetParam.load()(msg, csp::CMSG_CERT_PARAM, i, buf, n) != 0;
            },
            der, size);
        if (fetched != Fetched::Ok) {
            error = FetchError(fetched, "ERR_GET_CERT_PARAM");
            return false;
        }
        CertContextGuard cert(api->CertCreateCertificateContext.load()(kEncoding, der.get(), size));
        if (!cert.get()) {
            error = SystemError("ERR_CREATE_CERT_CONTEXT");
            return false;
        }
        // Replacing lets a message that carries the same certificate twice pass instead of failing
        // on the second copy. The store keeps its own reference, so the guard can release this
        // context at the end of the round.
        if (!api->CertAddCertificateContextToStore.load()(store, cert.get(), csp::CERT_STORE_ADD_REPLACE_EXISTING,
                                                          nullptr)) {
            error = SystemError("ERR_ADD_CERT_TO_STORE");
            return false;
        }
    }
    return true;
}

// Builds the entry for one signer. It starts as not valid, and only a successful signature check
// at the end changes that; earlier failures return the entry with error and message filled in, so
// verifyCms can still report the remaining signers.
json verifySigner(HCRYPTMSG msg, HCERTSTORE store, DWORD index) {
    auto api = cryptoApi();
    json result = json::object();
    result["index"] = index;
    result["valid"] = false;

    DWORD size = 0;
    // With a null buffer the call only reports the size needed.
    if (!api->CryptMsgGetParam.load()(msg, csp::CMSG_SIGNER_CERT_ID_PARAM, index, nullptr, &size)) {
        result["error"] = "ERR_GET_SIGNER_CERT_ID";
        result["message"] = LastSystemMessage();
        return result;
    }
    // Never smaller than the record the store lookup reads, whatever size the CSP claims.
    MallocBuffer id(static_cast<BYTE*>(std::calloc(1, size > sizeof(CERT_ID) ? size : sizeof(CERT_ID))));
    if (!id) {
        result["error"] = "ERR_GET_SIGNER_CERT_ID";
        result["message"] = "Out of memory";
        return result;
    }
    // size still holds the answer of the first call, not the allocated size. If that answer was
    // 24, the buffer has 40 bytes (sizeof(CERT_ID) on LP64), the CSP is told 24, and calloc has
    // zeroed the rest.
    if (!api->CryptMsgGetParam.load()(msg, csp::CMSG_SIGNER_CERT_ID_PARAM, index, id.get(), &size)) {
        result["error"] = "ERR_GET_SIGNER_CERT_ID";
        result["message"] = LastSystemMessage();
        return result;
    }

    // The store holds just what copyCertificates took from the message, so a signer whose
    // certificate is not embedded ends in ERR_CERT_NOT_FOUND.
    CertContextGuard cert(
        api->CertFindCertificateInStore.load()(store, kEncoding, 0, csp::CERT_FIND_CERT_ID, id.get(), nullptr));
    if (!cert.get()) {
        result["error"] = "ERR_CERT_NOT_FOUND";
        result["message"] = LastSystemMessage();
        return result;
    }
    // Set before the signature check, so that a signer with a bad signature can still be
    // identified by its certificate.
    result["cert"] = base64_encode(cert.get()->pbCertEncoded, cert.get()->cbCertEncoded);

    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{};
    para.cbSize = sizeof para;
    para.hCryptProv = 0;
    para.dwSignerIndex = index;
    // dwSignerType tells the CSP how to read the untyped pvSigner: here as a certificate context.
    para.dwSignerType = csp::CMSG_VERIFY_SIGNER_CERT;
    para.pvSigner = const_cast<CERT_CONTEXT*>(cert.get());
    if (api->CryptMsgControl.load()(msg, 0, csp::CMSG_CTRL_VERIFY_SIGNATURE_EX, &para)) {
        result["valid"] = true;
    } else {
        result["error"] = "ERR_VERIFY_SIGNATURE";
        result["message"] = LastSystemMessage();
    }
    return result;
}

// Shared by the detached and the attached form: the decoded message, and the Base64 content
// for the detached one (null for the attached one).
json verifyCms(const char* signature, size_t signatureLength, const std::string* contentB64) {
    auto api = cryptoApi();
    // Must come before the first load() of a slot, since the check is what fills the slots.
    if (!api->cspAvailable()) return PlainError("ERR_CSP_INIT");

    json results = json::array();

    // With the detached flag the decoder expects two inputs, first the signature and then the
    // content; without it the content is inside the message.
    HMsgGuard msg(
        api->CryptMsgOpenToDecode.load()(kEncoding, contentB64 ? csp::CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr));
    if (!msg.get()) return SystemError("ERR_MSG_OPEN");

    if (!FitsCspLength(signatureLength)) return DataTooLarge();
    // The final argument 1 marks the signature as complete in a single piece. The detached content
    // follows as a separate input with its own final mark.
    if (!api->CryptMsgUpdate.load()(msg.get(), reinterpret_cast<const BYTE*>(signature),
                                    static_cast<DWORD>(signatureLength), 1))
        return SystemError("ERR_MSG_UPDATE");
    // The decoded content lives only in this block, so a large copy is freed before the
    // certificates are handled.
    if (contentB64) {
        const std::string content = base64_decode(*contentB64);
        if (!fitsCsp(content)) return DataTooLarge();
        if (!crypto.UpdateMessage(msg.get(), content, true)) return SystemError("ERR_MSG_UPDATE");
    }

    DWORD certCount = 0;
    DWORD size = sizeof certCount;
    if (!api->CryptMsgGetParam.load()(msg.get(), csp::CMSG_CERT_COUNT_PARAM, 0, &certCount, &size)) {
        return SystemError("ERR_GET_CERT_COUNT");
    }
    if (certCount == 0) {
        return crypto.CreateErrorResponse("ERR_NO_CERTIFICATES", "No certificates found in signature");
    }

    // The provider argument is a small integer disguised as a string pointer; it is never read as
    // text.
    HCertStoreGuard store(
        api->CertOpenStore.load()(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr));
    if (!store.get()) return SystemError("ERR_CERT_STORE_OPEN");

    json error;
    if (!copyCertificates(msg.get(), certCount, store.get(), error)) return error;

    DWORD signerCount = 0;
    // The length is both input and output, so it is set again rather than trusted to be unchanged
    // after the certificate count.
    size = sizeof signerCount;
    if (!api->CryptMsgGetParam.load()(msg.get(), csp::CMSG_SIGNER_COUNT_PARAM, 0, &signerCount, &size)) {
        return SystemError("ERR_SIGNER_COUNT");
    }
    for (DWORD i = 0; i < signerCount; ++i) results.push_back(verifySigner(msg.get(), store.get(), i));

    // Success means that the signers were examined, not that their signatures hold; callers must
    // read valid in the entries.
    return crypto.CreateSuccessResponse(std::move(results));
}

}  // namespace

// bytes has to stay alive through the call, because verifyCms receives only a raw pointer and a
// length.
json Crypto::VerifySign(const std::string& data, const std::string& signature) {
    const std::string bytes = base64_decode(signature);
    return verifyCms(bytes.data(), bytes.size(), &data);
}

// The message is taken by value because decoding overwrites it. The returned length, not the
// string's size, says how many decoded bytes are there.
json Crypto::VerifyAttachedSign(std::string signedMessage) {
    const size_t length = base64_decode_in_place(signedMessage);
    return verifyCms(signedMessage.data(), length, nullptr);
}

// Verifies signers against a hex hash that the caller has already computed, so the content itself
// is not needed. Both availability checks are required: the CAdES one also loads the CSP but tests
// only the CAdES slots.
json Crypto::VerifySignHash(const std::string& hash, const std::string& signature) {
    auto api = cryptoApi();
    if (!api->cspAvailable() || !api->cadesAvailable()) return PlainError("ERR_CSP_INIT");

    json results = json::array();

    CRYPT_VERIFY_MESSAGE_PARA verifyPara{};
    verifyPara.cbSize = sizeof verifyPara;
    verifyPara.dwMsgAndCertEncodingType = kEncoding;
    CADES_VERIFICATION_PARA cadesPara{};
    cadesPara.dwSize = sizeof cadesPara;
    cadesPara.dwCadesType = csp::CADES_BES;
    // Holds only pointers to the two records above, so all three must outlive the loop that passes
    // it on.
    CADES_VERIFY_MESSAGE_PARA para{};
    para.dwSize = sizeof para;
    para.pVerifyMessagePara = &verifyPara;
    para.pCadesVerifyPara = &cadesPara;
    // A writable array, because pszObjId is a char* and a string literal does not convert to that.
    // The text equals csp::szOID_GR3411_2012_256, so the hash argument is meant to be 32 bytes, or
    // 64 hex digits.
    char hashOid[] = "1.2.643.7.1.1.2.2";
    CRYPT_ALGORITHM_IDENTIFIER hashAlg{};
    hashAlg.pszObjId = hashOid;

    // Only proves that the provider is there; nothing below uses the context.
    HProvGuard prov;
    if (!AcquireVerifyContext(prov)) return PlainError("ERR_CSP_INIT");

    const std::string sig = base64_decode(signature);
    const std::string hashBytes = hex_decode(hash);
    if (!fitsCsp(sig) || !fitsCsp(hashBytes)) return DataTooLarge();

    DWORD signerCount = 0;
    {
        // Opened only to learn the number of signers, which the signature alone can tell; no
        // content is fed. The block closes the message before verification starts.
        HMsgGuard msg(api->CryptMsgOpenToDecode.load()(kEncoding, csp::CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr));
        if (!msg.get()) return PlainError("ERR_MSG_OPEN");
        if (!UpdateMessage(msg.get(), sig, true)) return PlainError("ERR_MSG_UPDATE");
        DWORD size = sizeof signerCount;
        if (!api->CryptMsgGetParam.load()(msg.get(), csp::CMSG_SIGNER_COUNT_PARAM, 0, &signerCount, &size)) {
            return PlainError("ERR_SIGNER_COUNT");
        }
    }

    for (DWORD i = 0; i < signerCount; ++i) {
        // Declared inside the loop so that each record is released before the next signer is
        // verified.
        CadesInfoGuard info;
        BOOL ok =
            api->CadesVerifyHash.load()(&para, i, bytesOf(sig), static_cast<DWORD>(sig.size()), bytesOf(hashBytes),
                                        static_cast<DWORD>(hashBytes.size()), &hashAlg, info.out());
        json result = json::object();
        result["index"] = i;
        result["valid"] = false;
        if (const CADES_VERIFICATION_INFO* v = info.get()) {
            // Both conditions count: a call that succeeds with dwStatus 8 gives valid false and
            // the error BAD_SIGNATURE.
            result["valid"] = ok && v->dwStatus == 0;
            // Either may be absent; leave the member out rather than read what is not there.
            if (v->pSignerCert && v->pSignerCert->pbCertEncoded) {
                result["cert"] = base64_encode(v->pSignerCert->pbCertEncoded, v->pSignerCert->cbCertEncoded);
            }
            if (v->pSigningTime) {
                std::string time = FileTimeToString(*v->pSigningTime);
                if (!time.empty()) result["time"] = time;
            }
            if (v->dwStatus != 0) result["error"] = verifyErrorToString(v->dwStatus);
        }
        results.push_back(std::move(result));
    }
    return CreateSuccessResponse(std::move(results));
}

// Checks a bare signature, without a CMS envelope, using the public key of the given certificate.
// The certificate only supplies the key here; its dates and chain are the business of
// VerifyCertificate.
json Crypto::VerifySimpleSign(const std::string& certificate, const std::string& data, const std::string& signature) {
    auto api = cryptoApi();
    if (!api->cspAvailable()) return PlainError("ERR_CSP_INIT");

    CertContextGuard cert(CreateCertificateContextFromBase64(certificate));
    if (!cert.get()) return SystemError("ERR_INVALID_CERTIFICATE");

    HProvGuard prov;
    if (!AcquireVerifyContext(prov)) return SystemError("ERR_CSP_INIT");

    // Points into the certificate context, so cert must stay alive as long as keyInfo or keyOid is
    // used.
    CERT_PUBLIC_KEY_INFO* keyInfo = &cert.get()->pCertInfo->SubjectPublicKeyInfo;
    HKeyGuard key;
    if (!key.Acquired(api->CryptImportPublicKeyInfo.load()(prov.get(), kEncoding, keyInfo, key.out()))) {
        return SystemError("ERR_IMPORT_PUBLIC_KEY");
    }

    const char* keyOid = keyInfo->Algorithm.pszObjId;
    // The hash algorithm follows from the key's algorithm, since a bare signature does not name
    // one.
    ALG_ID alg = GetHashAlgorithmByPubliKeyAlgorithm(keyOid ? keyOid : "");
    HHashGuard hashObj;
    if (!hashObj.Acquired(api->CryptCreateHash.load()(prov.get(), alg, 0, 0, hashObj.out())))
        return SystemError("ERR_CREATE_HASH");
    // This hash depends on a parameter set, which has to be fixed before the first data is hashed.
    if (alg == csp::CALG_GR3411) {
        const char* paramSet = csp::szOID_GR3411_94_CryptoProParamSet;
        if (!api->CryptSetHashParam.load()(hashObj.get(), csp::HP_OID, reinterpret_cast<const BYTE*>(paramSet), 0)) {
            return SystemError("ERR_SET_HASH_PARAM");
        }
    }

    {
        const std::string content = base64_decode(data);
        if (!fitsCsp(content)) return DataTooLarge();
        if (!HashData(hashObj.get(), content)) return SystemError("ERR_HASH_DATA");
    }

    const std::string sig = base64_decode(signature);
    if (!fitsCsp(sig)) return DataTooLarge();
    // Finishes the hash and compares it with the signature, so no data can be added to hashObj
    // afterwards.
    if (!api->CryptVerifySignatureA.load()(hashObj.get(), bytesOf(sig), static_cast<DWORD>(sig.size()), key.get(),
                                           nullptr, 0)) {
        return SystemError("ERR_VERIFY_SIGNATURE");
    }
    return CreateSuccessResponse(json::object());
}

json Crypto::VerifyCertificate(const std::string& certificate) {
    auto api = cryptoApi();
    if (!api->cspAvailable()) return PlainError("ERR_CSP_INIT");

    CertContextGuard cert(CreateCertificateContextFromBase64(certificate));
    if (!cert.get()) return PlainError("ERR_INVALID_CERTIFICATE");

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    CertChainGuard chain;
    if (!chain.Acquired(api->CertGetCertificateChain.load()(nullptr, cert.get(), nullptr, nullptr, &para,
                                                            csp::CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr,
                                                            chain.out())) ||
        !chain.get()) {
        return PlainError("ERR_CERT_CHAIN_ENGINE");
    }
    DWORD status = chain.get()->TrustStatus.dwErrorStatus;
    if (status == 0) return CreateSuccessResponse(json::object());
    json reply = CreateErrorResponse(certTrustErrorToString(status), "");
    // "error" stays the one name of the whole mask, as callers read it; several causes are
    // also named one by one.
    if ((status & (status - 1)) != 0) reply["errors"] = certTrustErrorNames(status);
    return reply;
}

}  // namespace kelvra
