// CMS pieces shared by the message functions and the CAdES library.
#include <cstring>

#include <openssl/err.h>

#include "capi20_internal.h"

namespace softcsp::capi20 {

Own<CMS_ContentInfo> parseSignedData(const unsigned char* der, size_t len) {
    softcsp::gostEngine();
    if (der == nullptr || len == 0) return fail(csp::CRYPT_E_ASN1_EOD, Own<CMS_ContentInfo>());
    if (len > 0x7FFFFFFF) return fail(csp::NTE_BAD_DATA, Own<CMS_ContentInfo>());
    const unsigned char* p = der;
    Own<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(len)));
    ERR_clear_error();
    if (!cms) return fail(derError(der, len), Own<CMS_ContentInfo>());
    if (p != der + len || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return fail(csp::CRYPT_E_ASN1_BADTAG, Own<CMS_ContentInfo>());
    return cms;
}

const EVP_MD* signerDigest(CMS_SignerInfo* si) {
    X509_ALGOR* dig = nullptr;
    X509_ALGOR* sig = nullptr;
    EVP_PKEY* pk = nullptr;
    CMS_SignerInfo_get0_algs(si, &pk, nullptr, &dig, &sig);
    if (dig == nullptr) return nullptr;
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
    char oid[80];
    if (OBJ_obj2txt(oid, sizeof oid, obj, 1) <= 0) return nullptr;
    const EVP_MD* md = softcsp::digestByOid(oid);
    return md != nullptr ? md : EVP_get_digestbyobj(obj);
}

bool digestOf(const EVP_MD* md, const unsigned char* data, size_t len, Bytes* out) {
    Own<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx || md == nullptr || !EVP_DigestInit_ex(ctx.get(), md, nullptr) ||
        (len > 0 && !EVP_DigestUpdate(ctx.get(), data, len)) || !EVP_DigestFinal_ex(ctx.get(), buf, &n))
        return false;
    out->assign(buf, buf + n);
    return true;
}

DWORD verifySigner(CMS_SignerInfo* si, X509* cert, const unsigned char* digest, size_t digestLen) {
    const EVP_MD* md = signerDigest(si);
    EVP_PKEY* pub = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    if (md == nullptr || pub == nullptr) {
        ERR_clear_error();
        return md == nullptr ? csp::NTE_BAD_ALGID : csp::NTE_BAD_SIGNATURE;
    }
    DWORD result = 0;
    if (CMS_signed_get_attr_count(si) >= 0) {
        const auto* os = static_cast<const ASN1_OCTET_STRING*>(
            CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        if (os == nullptr || static_cast<size_t>(os->length) != digestLen || std::memcmp(os->data, digest, digestLen) != 0) {
            result = csp::CRYPT_E_HASH_VALUE;
        } else {
            CMS_SignerInfo_set1_signer_cert(si, cert);
            if (CMS_SignerInfo_verify(si) <= 0) result = csp::NTE_BAD_SIGNATURE;
        }
    } else {
        const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
        Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pub, nullptr));
        if (!ctx || sig == nullptr || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
            EVP_PKEY_verify(ctx.get(), sig->data, static_cast<size_t>(sig->length), digest, digestLen) != 1)
            result = csp::NTE_BAD_SIGNATURE;
    }
    ERR_clear_error();
    return result;
}

bool signDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, Bytes* sig) {
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
              EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) > 0;
    if (ok) {
        sig->resize(n);
        ok = EVP_PKEY_sign(ctx.get(), sig->data(), &n, digest.data(), digest.size()) > 0;
        sig->resize(n);
    }
    ERR_clear_error();
    return ok;
}

bool addCertificateOnce(CMS_ContentInfo* cms, X509* cert) {
    Own<STACK_OF(X509)> certs(CMS_get1_certs(cms));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i)
        if (X509_cmp(sk_X509_value(certs.get(), i), cert) == 0) return true;
    bool ok = CMS_add1_cert(cms, cert) == 1;
    ERR_clear_error();
    return ok;
}

Own<EVP_PKEY> providerKey(HCRYPTPROV prov, DWORD keySpec) {
    EVP_PKEY* key = softcsp::providerPrivateKey(prov, keySpec);
    if (key == nullptr || !EVP_PKEY_up_ref(key)) return nullptr;
    return Own<EVP_PKEY>(key);
}

}  // namespace softcsp::capi20
