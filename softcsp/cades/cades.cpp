// CAdES-BES over a hash computed elsewhere: signing and per-signer verification.
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ess.h>

#include "capi20_internal.h"

using namespace softcsp::capi20;

namespace {

// CAdES verification status numbers.
constexpr DWORD CADES_VERIFY_SUCCESS = 0;
constexpr DWORD CADES_VERIFY_SIGNER_NOT_FOUND = 2;
constexpr DWORD CADES_VERIFY_END_CERT_REVOCATION = 6;
constexpr DWORD CADES_VERIFY_INVALID_SIGNATURE = 8;

// The record handed out by CadesVerifyHash: the published leading part, then what it points to.
struct VerificationRecord {
    CADES_VERIFICATION_INFO info;
    FILETIME signingTime;
};

Registry gInfos;

// Test seam: SOFTCSP_CADES_STATUS forces the reported status, SOFTCSP_CADES_OMIT ("cert",
// "time" or both, comma-separated) leaves parts of the information out.
bool omitted(const char* what) {
    const char* v = std::getenv("SOFTCSP_CADES_OMIT");
    return v != nullptr && std::strstr(v, what) != nullptr;
}

Own<X509> signerCertificate(CMS_ContentInfo* cms, CMS_SignerInfo* si) {
    Own<STACK_OF(X509)> certs(CMS_get1_certs(cms));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
        X509* x = sk_X509_value(certs.get(), i);
        if (CMS_SignerInfo_cert_cmp(si, x) == 0) {
            X509_up_ref(x);
            return Own<X509>(x);
        }
    }
    return nullptr;
}

const ASN1_STRING* attributeSequence(CMS_SignerInfo* si, int nid) {
    return static_cast<const ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(nid), -3, V_ASN1_SEQUENCE));
}

// A signing-certificate attribute (v2, or the SHA-1 v1), when present, must name this certificate.
bool signingCertMatches(CMS_SignerInfo* si, X509* cert) {
    const ASN1_STRING* v1 = attributeSequence(si, NID_id_smime_aa_signingCertificate);
    const ASN1_STRING* v2 = attributeSequence(si, NID_id_smime_aa_signingCertificateV2);
    if (v1 == nullptr && v2 == nullptr) return true;
    const unsigned char* p1 = v1 ? v1->data : nullptr;
    const unsigned char* p2 = v2 ? v2->data : nullptr;
    ESS_SIGNING_CERT* sc1 = v1 ? d2i_ESS_SIGNING_CERT(nullptr, &p1, v1->length) : nullptr;
    ESS_SIGNING_CERT_V2* sc2 = v2 ? d2i_ESS_SIGNING_CERT_V2(nullptr, &p2, v2->length) : nullptr;
    Own<STACK_OF(X509)> chain(sk_X509_new_null());
    bool ok = (v1 == nullptr || sc1 != nullptr) && (v2 == nullptr || sc2 != nullptr) && chain &&
              sk_X509_push(chain.get(), cert) && (X509_up_ref(cert), true) &&
              OSSL_ESS_check_signing_certs(sc1, sc2, chain.get(), 0) > 0;
    ERR_clear_error();
    ESS_SIGNING_CERT_free(sc1);
    ESS_SIGNING_CERT_V2_free(sc2);
    return ok;
}

// The certificate is listed as revoked by a revocation list of its issuer in the home.
bool revokedInHome(X509* cert) {
    for (const std::string& der : softcsp::revocationLists()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        Own<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
        X509_REVOKED* entry = nullptr;
        if (crl && X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) == 0 &&
            X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1)
            return true;
    }
    return false;
}

DWORD examine(CMS_SignerInfo* si, X509* cert, const BYTE* hash, DWORD hashLen,
              const CRYPT_ALGORITHM_IDENTIFIER* hashAlg) {
    if (cert == nullptr) return CADES_VERIFY_SIGNER_NOT_FOUND;
    // The given hash must be of the algorithm the signer used.
    const EVP_MD* used = signerDigest(si);
    if (hashAlg != nullptr && hashAlg->pszObjId != nullptr) {
        const EVP_MD* given = softcsp::digestByOid(hashAlg->pszObjId);
        if (given == nullptr || used == nullptr || EVP_MD_get_type(given) != EVP_MD_get_type(used))
            return CADES_VERIFY_INVALID_SIGNATURE;
    }
    if (verifySigner(si, cert, hash, hashLen) != 0) return CADES_VERIFY_INVALID_SIGNATURE;
    if (!signingCertMatches(si, cert)) return CADES_VERIFY_SIGNER_NOT_FOUND;
    if (revokedInHome(cert)) return CADES_VERIFY_END_CERT_REVOCATION;
    return CADES_VERIFY_SUCCESS;
}

bool addAttribute(CMS_SignerInfo* si, int nid, int type, const void* data, int len) {
    return CMS_signed_add1_attr_by_NID(si, nid, type, data, len) == 1;
}

// A message encoding type: PKCS #7, with X.509 or not, nothing else.
bool encodingKnown(DWORD encoding) {
    return (encoding & csp::PKCS_7_ASN_ENCODING) != 0 && (encoding & ~csp::kEncoding) == 0;
}

// The parameter blocks of CadesSignHash, field by field: 0, or the error to fail with. Sizes
// must be those of the published records; what this library does not offer (CRLs, attributes,
// flags, a nested inner content, the CAdES block's optional parts) is refused, not ignored.
DWORD signParaError(const CADES_SIGN_MESSAGE_PARA* para) {
    if (para == nullptr || para->dwSize != sizeof(CADES_SIGN_MESSAGE_PARA) || para->pSignMessagePara == nullptr ||
        para->pCadesSignPara == nullptr)
        return csp::E_INVALIDARG;
    const CRYPT_SIGN_MESSAGE_PARA& sp = *para->pSignMessagePara;
    const CADES_SIGN_PARA& cp = *para->pCadesSignPara;
    if (sp.cbSize != sizeof(CRYPT_SIGN_MESSAGE_PARA) || !encodingKnown(sp.dwMsgEncodingType) ||
        sp.pSigningCert == nullptr || sp.pvHashAuxInfo != nullptr || (sp.cMsgCert != 0 && sp.rgpMsgCert == nullptr) ||
        sp.cMsgCrl != 0 || sp.cAuthAttr != 0 || sp.cUnauthAttr != 0 || sp.dwInnerContentType != 0)
        return csp::E_INVALIDARG;
    if (sp.dwFlags != 0) return csp::NTE_BAD_FLAGS;
    if (cp.dwSize != sizeof(CADES_SIGN_PARA) || cp.pSignerCert != nullptr || cp.szHashAlgorithm != nullptr ||
        cp.hAdditionalStore != nullptr || cp.pTspConnectionPara != nullptr || cp.pProxyPara != nullptr ||
        cp.pCadesExtraPara != nullptr)
        return csp::E_INVALIDARG;
    if (cp.dwCadesType != csp::CADES_BES) return csp::NTE_BAD_FLAGS;
    return 0;
}

// The same for CadesVerifyHash. A signer-certificate callback is not offered, so it is refused.
DWORD verifyParaError(const CADES_VERIFY_MESSAGE_PARA* para) {
    if (para == nullptr || para->dwSize != sizeof(CADES_VERIFY_MESSAGE_PARA) || para->pVerifyMessagePara == nullptr ||
        para->pCadesVerifyPara == nullptr)
        return csp::E_INVALIDARG;
    const CRYPT_VERIFY_MESSAGE_PARA& vp = *para->pVerifyMessagePara;
    const CADES_VERIFICATION_PARA& cp = *para->pCadesVerifyPara;
    if (vp.cbSize != sizeof(CRYPT_VERIFY_MESSAGE_PARA) || !encodingKnown(vp.dwMsgAndCertEncodingType) ||
        (vp.hCryptProv != 0 && !softcsp::providerValid(vp.hCryptProv)) || vp.pfnGetSignerCertificate != nullptr)
        return csp::E_INVALIDARG;
    if (cp.dwSize != sizeof(CADES_VERIFICATION_PARA)) return csp::E_INVALIDARG;
    if (cp.dwCadesType != csp::CADES_BES) return csp::NTE_BAD_FLAGS;
    return 0;
}

}  // namespace

extern "C" {

CadesSignHash_t CadesSignHash;
CadesVerifyHash_t CadesVerifyHash;
CadesFreeVerificationInfo_t CadesFreeVerificationInfo;

}  // extern "C"

namespace {

BOOL signHash(CADES_SIGN_MESSAGE_PARA* para, const BYTE* hash, DWORD hashLen, const char* contentType,
              CRYPT_DATA_BLOB** out) {
    if (softcsp::faultHit("CadesSignHash")) return 0;
    if (out == nullptr || contentType == nullptr || (hash == nullptr && hashLen != 0))
        return fail(csp::E_INVALIDARG, 0);
    if (DWORD error = signParaError(para)) return fail(error, 0);
    const CRYPT_SIGN_MESSAGE_PARA& sp = *para->pSignMessagePara;
    Own<X509> cert = contextX509(sp.pSigningCert);
    if (!cert) return fail(csp::E_INVALIDARG, 0);
    const EVP_MD* md = sp.HashAlgorithm.pszObjId ? softcsp::digestByOid(sp.HashAlgorithm.pszObjId) : nullptr;
    if (md == nullptr) return fail(csp::NTE_BAD_ALGID, 0);
    if (hashLen != static_cast<DWORD>(EVP_MD_get_size(md))) return fail(csp::NTE_BAD_HASH, 0);
    Own<ASN1_OBJECT> type(OBJ_txt2obj(contentType, 1));
    if (!type) return fail(csp::E_INVALIDARG, 0);

    // The key through the certificate context's key link (a context of "MY"); its PIN was
    // accepted earlier in this process.
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
    if (!acquireLinkedKey(sp.pSigningCert, &prov, &keySpec)) return 0;
    Own<EVP_PKEY> key = providerKey(prov, keySpec);
    const DWORD keyError = softcsp::getLastError();
    softcsp::releaseProvider(prov);
    if (!key) return fail(keyError, 0);
    ERR_clear_error();

    Own<CMS_ContentInfo> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY | CMS_DETACHED));
    if (!cms || !CMS_set1_eContentType(cms.get(), type.get())) return fail(csp::NTE_BAD_DATA, 0);
    CMS_SignerInfo* si =
        CMS_add1_signer(cms.get(), cert.get(), key.get(), md, CMS_PARTIAL | CMS_NOCERTS | CMS_NOSMIMECAP);
    if (si == nullptr) {
        ERR_clear_error();
        return fail(csp::NTE_BAD_KEYSET, 0);
    }
    ESS_SIGNING_CERT_V2* sc = OSSL_ESS_signing_cert_v2_new_init(md, cert.get(), nullptr, 1);
    int scLen = sc ? i2d_ESS_SIGNING_CERT_V2(sc, nullptr) : 0;
    Bytes scDer(scLen > 0 ? static_cast<size_t>(scLen) : 0);
    unsigned char* p = scDer.data();
    if (scLen > 0) i2d_ESS_SIGNING_CERT_V2(sc, &p);
    ESS_SIGNING_CERT_V2_free(sc);
    ASN1_STRING* seq = ASN1_STRING_new();
    bool ok = scLen > 0 && seq != nullptr && ASN1_STRING_set(seq, scDer.data(), scLen) &&
              addAttribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, type.get(), -1) &&
              addAttribute(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, hash, static_cast<int>(hashLen)) &&
              addAttribute(si, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE, seq, -1) &&
              CMS_SignerInfo_sign(si) == 1;  // adds the signing time
    ASN1_STRING_free(seq);
    for (DWORD i = 0; ok && i < sp.cMsgCert; ++i) {
        Own<X509> x = contextX509(sp.rgpMsgCert[i]);
        ok = x && addCertificateOnce(cms.get(), x.get());
    }
    if (!ok) {
        ERR_clear_error();
        return fail(csp::NTE_BAD_DATA, 0);
    }
    int n = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (n <= 0) return fail(csp::NTE_BAD_DATA, 0);
    auto* blob = static_cast<CRYPT_DATA_BLOB*>(softcsp::localAlloc(sizeof(CRYPT_DATA_BLOB)));
    auto* bytes = static_cast<BYTE*>(softcsp::localAlloc(static_cast<size_t>(n)));
    if (blob == nullptr || bytes == nullptr) {
        softcsp::localFree(blob);
        softcsp::localFree(bytes);
        return fail(csp::NTE_BAD_DATA, 0);
    }
    unsigned char* w = bytes;
    i2d_CMS_ContentInfo(cms.get(), &w);
    blob->cbData = static_cast<DWORD>(n);
    blob->pbData = bytes;
    *out = blob;
    return 1;
}

}  // namespace

extern "C" {

BOOL CadesSignHash(CADES_SIGN_MESSAGE_PARA* para, const BYTE* hash, DWORD hashLen, const char* contentType,
                   CRYPT_DATA_BLOB** out) {
    CRYPT_DATA_BLOB* blob = nullptr;
    const bool ok =
        signHash(para, hash, hashLen, contentType, out ? &blob : nullptr) != 0;  // first: argument order is unspecified
    return softcsp::handOut(out, blob, ok);
}

BOOL CadesVerifyHash(CADES_VERIFY_MESSAGE_PARA* para, DWORD signerIndex, const BYTE* sig, DWORD sigLen,
                     const BYTE* hash, DWORD hashLen, CRYPT_ALGORITHM_IDENTIFIER* hashAlg,
                     CADES_VERIFICATION_INFO** out) {
    // A failure without verification information leaves *out as it was, in every mode: the
    // caller reads information that comes back with a failure, so nothing may be made up here.
    if (softcsp::faultHit("CadesVerifyHash")) return 0;
    if (out == nullptr || (hash == nullptr && hashLen != 0)) return fail(csp::E_INVALIDARG, 0);
    if (DWORD error = verifyParaError(para)) return fail(error, 0);
    Own<CMS_ContentInfo> cms = parseSignedData(sig, sigLen);
    if (!cms) return 0;
    STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms.get());
    if (sis == nullptr || signerIndex >= static_cast<DWORD>(sk_CMS_SignerInfo_num(sis)))
        return fail(csp::CRYPT_E_SIGNER_NOT_FOUND, 0);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(sis, static_cast<int>(signerIndex));
    Own<X509> cert = signerCertificate(cms.get(), si);
    DWORD status = examine(si, cert.get(), hash, hashLen, hashAlg);
    if (const char* forced = std::getenv("SOFTCSP_CADES_STATUS"))
        status = static_cast<DWORD>(std::strtoul(forced, nullptr, 0));

    auto* r = static_cast<VerificationRecord*>(softcsp::localAlloc(sizeof(VerificationRecord)));
    if (r == nullptr) return fail(csp::NTE_BAD_DATA, 0);
    std::memset(r, 0, sizeof *r);
    r->info.dwSize = sizeof(CADES_VERIFICATION_INFO);
    r->info.dwStatus = status;
    if (cert && !omitted("cert")) {
        unsigned char* der = nullptr;
        int n = i2d_X509(cert.get(), &der);
        Own<unsigned char> owner(der);
        if (n > 0) r->info.pSignerCert = createContext(der, static_cast<size_t>(n), nullptr);
    }
    int at = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
    if (at >= 0 && !omitted("time")) {
        X509_ATTRIBUTE* attr = CMS_signed_get_attr(si, at);
        ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, 0);
        if (t != nullptr && (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME) &&
            asn1TimeToFileTime(t->value.utctime, &r->signingTime))
            r->info.pSigningTime = &r->signingTime;
    }
    ERR_clear_error();
    gInfos.add(r);
    *out = &r->info;
    return 1;
}

BOOL CadesFreeVerificationInfo(CADES_VERIFICATION_INFO* info) {
    softcsp::refusePoison(info, "CadesFreeVerificationInfo");
    if (softcsp::faultHit("CadesFreeVerificationInfo")) return 0;
    if (info == nullptr || !gInfos.remove(info)) return fail(csp::E_INVALIDARG, 0);
    if (info->pSignerCert != nullptr) releaseContext(info->pSignerCert);
    softcsp::localFree(info);
    return 1;
}

}  // extern "C"
