// CMS pieces shared by the message functions and the CAdES library.
#include <cstring>

#include <openssl/err.h>

#include "capi20_internal.h"

namespace softcsp::capi20 {

// Accepts exactly one encoded value of type signedData and returns null, with the last error set,
// for anything else.
Own<CMS_ContentInfo> parseSignedData(const unsigned char* der, size_t len) {
    softcsp::gostEngine();
    if (der == nullptr || len == 0) return fail(csp::CRYPT_E_ASN1_EOD, Own<CMS_ContentInfo>());
    // The length goes to OpenSSL as a long, which has 32 bits on some platforms, so larger input
    // is refused before the cast.
    if (len > 0x7FFFFFFF) return fail(csp::NTE_BAD_DATA, Own<CMS_ContentInfo>());
    const unsigned char* p = der;
    Own<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(len)));
    ERR_clear_error();
    if (!cms) return fail(derError(der, len), Own<CMS_ContentInfo>());
    // d2i leaves p behind the last byte it used. A message of 100 bytes in a buffer of 101 stops
    // one short of the end and is refused, as is a CMS type other than signedData.
    if (p != der + len || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return fail(csp::CRYPT_E_ASN1_BADTAG, Own<CMS_ContentInfo>());
    return cms;
}

// Finds the digest algorithm a signer declares. The result is null if there is none or if it is
// unknown, and callers must check for that.
const EVP_MD* signerDigest(CMS_SignerInfo* si) {
    X509_ALGOR* dig = nullptr;
    X509_ALGOR* sig = nullptr;
    EVP_PKEY* pk = nullptr;
    CMS_SignerInfo_get0_algs(si, &pk, nullptr, &dig, &sig);
    if (dig == nullptr) return nullptr;
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
    char oid[80];
    // The final 1 asks for the dotted number even where OpenSSL knows a name, which is the form
    // digestByOid looks up.
    if (OBJ_obj2txt(oid, sizeof oid, obj, 1) <= 0) return nullptr;
    const EVP_MD* md = softcsp::digestByOid(oid);
    return md != nullptr ? md : EVP_get_digestbyobj(obj);
}

// Empty content is valid, and data may then be null because the update is skipped. On failure out
// is left as it was.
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

// Checks one signer against the digest of the content and returns 0 or the error code to report.
// With signed attributes, the signature covers the attributes, which in turn hold the digest;
// without them, it covers the digest directly.
DWORD verifySigner(CMS_SignerInfo* si, X509* cert, const unsigned char* digest, size_t digestLen) {
    const EVP_MD* md = signerDigest(si);
    EVP_PKEY* pub = cert != nullptr ? X509_get0_pubkey(cert) : nullptr;
    if (md == nullptr || pub == nullptr) {
        ERR_clear_error();
        return md == nullptr ? csp::NTE_BAD_ALGID : csp::NTE_BAD_SIGNATURE;
    }
    DWORD result = 0;
    // The count is negative when the signer has no signed attributes at all.
    if (CMS_signed_get_attr_count(si) >= 0) {
        // A last position of -3 makes the lookup fail unless the attribute occurs once and with a
        // single value, so an ambiguous digest counts as a missing one.
        const auto* os = static_cast<const ASN1_OCTET_STRING*>(
            CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
        // This comparison ties the content to the signature, since the check below covers just the
        // attributes. The lengths are compared first so that memcmp stays within both buffers.
        if (os == nullptr || static_cast<size_t>(os->length) != digestLen ||
            std::memcmp(os->data, digest, digestLen) != 0) {
            result = csp::CRYPT_E_HASH_VALUE;
        } else {
            // CMS_SignerInfo_verify takes the public key from the certificate set here.
            CMS_SignerInfo_set1_signer_cert(si, cert);
            if (CMS_SignerInfo_verify(si) <= 0) result = csp::NTE_BAD_SIGNATURE;
        }
    } else {
        const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
        Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pub, nullptr));
        // Naming the digest algorithm lets OpenSSL check the digest length and apply the padding
        // that belongs to it.
        if (!ctx || sig == nullptr || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
            EVP_PKEY_verify(ctx.get(), sig->data, static_cast<size_t>(sig->length), digest, digestLen) != 1)
            result = csp::NTE_BAD_SIGNATURE;
    }
    ERR_clear_error();
    return result;
}

// Signs a finished digest, without hashing it again. The result fits a signer without signed
// attributes, the second form that verifySigner checks.
bool signDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, Bytes* sig) {
    Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    bool ok = ctx && EVP_PKEY_sign_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
              EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) > 0;
    // The first call gave an upper bound and the second gives the true length, so the buffer is
    // cut afterwards. An ECDSA signature on P-256 may be announced with 72 bytes and take 70.
    if (ok) {
        sig->resize(n);
        ok = EVP_PKEY_sign(ctx.get(), sig->data(), &n, digest.data(), digest.size()) > 0;
        sig->resize(n);
    }
    ERR_clear_error();
    return ok;
}

namespace {

// A bounds-checked reader of DER elements with one-byte tags and definite lengths.
struct DerCursor {
    // p and left move together, so p + left stays the end of the input. A failed read moves
    // neither and leaves the outputs unset.
    const unsigned char* p;
    size_t left;

    // The next element: its tag, its whole encoding and its contents.
    bool next(unsigned char* tag, const unsigned char** whole, size_t* wholeLen, const unsigned char** body,
              size_t* bodyLen) {
        // An element needs at least a tag and a length byte. Five low tag bits set to one announce
        // a tag of several bytes, which is not supported.
        if (left < 2 || (p[0] & 0x1F) == 0x1F) return false;
        size_t header = 2;
        size_t len = p[1];
        // In the long form the low seven bits count the length bytes that follow. For 82 01 2C, n
        // is 2, len becomes 0x012C = 300 and the header takes 4 bytes with the tag.
        if (len & 0x80) {
            const size_t n = len & 0x7F;
            if (n == 0 || n > 4 || left < 2 + n) return false;  // indefinite or absurd
            len = 0;
            for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
            header += n;
        }
        // Written as a subtraction because header + len could overflow; left is known to be at
        // least header here.
        if (len > left - header) return false;
        *tag = p[0];
        *whole = p;
        *wholeLen = header + len;
        *body = p + header;
        *bodyLen = len;
        p += header + len;
        left -= header + len;
        return true;
    }
};

// Writes tag, length and contents in the shortest length form, as DER demands. body must be a
// different buffer from out, which grows while body is still needed.
void appendElement(Bytes* out, unsigned char tag, const Bytes& body) {
    out->push_back(tag);
    const size_t n = body.size();
    if (n < 0x80) {
        out->push_back(static_cast<unsigned char>(n));
    } else {
        // Length bytes are collected lowest first and written back in reverse. For 300 the array
        // holds 2C 01, k is 2, and the output is 82 01 2C.
        unsigned char len[sizeof(size_t)];
        size_t k = 0;
        for (size_t v = n; v != 0; v >>= 8) len[k++] = static_cast<unsigned char>(v & 0xFF);
        out->push_back(static_cast<unsigned char>(0x80 | k));
        while (k > 0) out->push_back(len[--k]);
    }
    out->insert(out->end(), body.begin(), body.end());
}

}  // namespace

// Unwraps ContentInfo down to the SignedData fields, copies them with the certificate put in, and
// wraps them again from the inside out, because the lengths of the enclosing elements change. The
// signer infos are copied byte for byte, and out is untouched on failure.
bool appendCertificateDer(const Bytes& message, const unsigned char* cert, size_t certLen, Bytes* out) {
    constexpr unsigned char SEQUENCE = 0x30, OID = 0x06, EXPLICIT0 = 0xA0, CERTIFICATES = 0xA0;
    unsigned char tag = 0;
    const unsigned char *whole = nullptr, *body = nullptr;
    size_t wholeLen = 0, bodyLen = 0;
    DerCursor top{message.data(), message.size()};
    if (!top.next(&tag, &whole, &wholeLen, &body, &bodyLen) || tag != SEQUENCE || top.left != 0) return false;
    DerCursor info{body, bodyLen};
    const unsigned char *oid = nullptr, *oidBody = nullptr;
    size_t oidLen = 0, oidBodyLen = 0;
    if (!info.next(&tag, &oid, &oidLen, &oidBody, &oidBodyLen) || tag != OID) return false;
    if (!info.next(&tag, &whole, &wholeLen, &body, &bodyLen) || tag != EXPLICIT0 || info.left != 0) return false;
    DerCursor explicit0{body, bodyLen};
    if (!explicit0.next(&tag, &whole, &wholeLen, &body, &bodyLen) || tag != SEQUENCE || explicit0.left != 0)
        return false;

    // SignedData: version, digest algorithms, encapsulated content, [0] certificates, [1] CRLs,
    // signer infos. The certificate goes at the end of the [0] set, which is made if absent.
    DerCursor fields{body, bodyLen};
    Bytes signedData;
    bool placed = false;
    for (int index = 0; fields.left > 0; ++index) {
        const unsigned char* fieldBody = nullptr;
        size_t fieldBodyLen = 0;
        if (!fields.next(&tag, &whole, &wholeLen, &fieldBody, &fieldBodyLen)) return false;
        // Indexes 0 to 2 are the mandatory leading fields, so the first candidate is index 3. If
        // that is the signer infos, with nothing left behind it, a new set is written first and
        // the field itself is copied after it.
        if (!placed && index >= 3 && (tag == CERTIFICATES || fields.left == 0 || tag == 0xA1)) {
            Bytes set;
            if (tag == CERTIFICATES) set.assign(fieldBody, fieldBody + fieldBodyLen);
            set.insert(set.end(), cert, cert + certLen);
            appendElement(&signedData, CERTIFICATES, set);
            placed = true;
            if (tag == CERTIFICATES) continue;
        }
        signedData.insert(signedData.end(), whole, whole + wholeLen);
    }
    // Fewer than four fields, so there was no place for the certificate.
    if (!placed) return false;
    Bytes wrapped, content(oid, oid + oidLen);
    appendElement(&wrapped, SEQUENCE, signedData);
    appendElement(&content, EXPLICIT0, wrapped);
    out->clear();
    appendElement(out, SEQUENCE, content);
    return true;
}

// Adds the certificate even if the message already has it. In that case the message object is
// replaced, so pointers taken from the old one, such as signer infos, must not be used afterwards.
bool appendCertificate(Own<CMS_ContentInfo>* cms, X509* cert) {
    Own<STACK_OF(X509)> certs(CMS_get1_certs(cms->get()));
    bool present = false;
    for (int i = 0; certs && i < sk_X509_num(certs.get()) && !present; ++i)
        present = X509_cmp(sk_X509_value(certs.get(), i), cert) == 0;
    if (!present) return addCertificateOnce(cms->get(), cert);
    // OpenSSL refuses to add a certificate twice; the set is extended in the encoding instead.
    const int n = i2d_CMS_ContentInfo(cms->get(), nullptr);
    unsigned char* der = nullptr;
    const int certLen = i2d_X509(cert, &der);
    Own<unsigned char> certOwner(der);
    if (n <= 0 || certLen <= 0) return fail(csp::NTE_BAD_DATA, false);
    Bytes message(static_cast<size_t>(n)), grown;
    unsigned char* w = message.data();
    // i2d advances w, and a length other than the one announced means the buffer does not hold the
    // expected encoding.
    if (i2d_CMS_ContentInfo(cms->get(), &w) != n ||
        !appendCertificateDer(message, der, static_cast<size_t>(certLen), &grown))
        return fail(csp::NTE_BAD_DATA, false);
    // Swapping with an empty vector frees the memory at once, where clear would keep it, so the
    // old encoding is not held while the new one is parsed.
    Bytes().swap(message);
    Own<CMS_ContentInfo> parsed = parseSignedData(grown.data(), grown.size());
    if (!parsed) return fail(csp::NTE_BAD_DATA, false);
    *cms = std::move(parsed);
    return true;
}

// A certificate that is already in the message counts as success and is not added again.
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
    // The extra reference belongs to the returned owner, so dropping it leaves the provider's own
    // key in place.
    if (key == nullptr || !EVP_PKEY_up_ref(key)) return nullptr;
    return Own<EVP_PKEY>(key);
}

}  // namespace softcsp::capi20
