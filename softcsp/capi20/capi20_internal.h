// Internals of libcapi20 shared with libcades: certificate contexts, handle registries and the
// CMS signer checks both libraries make.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core.h"
#include "csp_interface.h"

namespace softcsp::capi20 {

struct OsslFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_CRL* p) const { X509_CRL_free(p); }
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(STACK_OF(X509_CRL) * p) const { sk_X509_CRL_pop_free(p, X509_CRL_free); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, OsslFree>;

using Bytes = std::vector<unsigned char>;

// Live handles of one kind, so that a released or foreign pointer is refused instead of used.
class Registry {
public:
    void add(const void* p) {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.insert(p);
    }
    bool contains(const void* p) {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.count(p) != 0;
    }
    // True when it was live; it is not afterwards.
    bool remove(const void* p) {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.erase(p) != 0;
    }

private:
    std::mutex mutex_;
    std::unordered_set<const void*> live_;
};

// Sets the last error and returns the failure value.
template <class T>
T fail(DWORD code, T result) {
    softcsp::setLastError(code);
    return result;
}

// Two-call pattern over a caller buffer: null asks the size, too small is ERROR_MORE_DATA.
bool copyOut(const void* src, size_t n, void* dst, DWORD* len);

// ---- Certificate contexts
// A context with its own copy of the DER and a parsed CERT_INFO; null with the last error set
// (CRYPT_E_ASN1_BADTAG / CRYPT_E_ASN1_EOD) when the bytes are not a certificate.
PCCERT_CONTEXT createContext(const unsigned char* der, size_t len, HCERTSTORE store, DWORD encoding = csp::kEncoding);
bool contextValid(PCCERT_CONTEXT cert);
bool releaseContext(PCCERT_CONTEXT cert);
// The key link of a context: the directory name of the container whose key belongs to the
// certificate. Only contexts from the personal store "MY" (and the copies made of them) have
// one; a context made from bare bytes has none ("").
std::string keyLink(PCCERT_CONTEXT cert);
void setKeyLink(PCCERT_CONTEXT cert, const std::string& containerDir);
// The provider a caller linked to a context with CERT_KEY_CONTEXT_PROP_ID (prov 0: none).
// Copies made by a store carry it, as they carry the key link.
struct KeyContext {
    HCRYPTPROV prov = 0;
    DWORD keySpec = 0;
};
KeyContext keyContextOf(PCCERT_CONTEXT cert);
bool setKeyContext(PCCERT_CONTEXT cert, const KeyContext& key);
// Opens a context for the container a context's key link names: CRYPT_E_NO_KEY_PROPERTY
// without a link, E_INVALIDARG for a context that is not live.
bool acquireLinkedKey(PCCERT_CONTEXT cert, HCRYPTPROV* out, DWORD* keySpec);
Own<X509> parseCertificate(const unsigned char* der, size_t len);
Own<X509> contextX509(PCCERT_CONTEXT cert);
// The certificate whose CERT_INFO a live context handed out; null for a foreign record.
Own<X509> certificateForInfo(const CERT_INFO* info);
// Error code for bytes that failed to parse as DER: cut short or of the wrong kind.
DWORD derError(const unsigned char* der, size_t len);

// ---- Matching certificates to identifiers
bool issuerSerialMatches(X509* cert, const CERT_NAME_BLOB& issuer, const CRYPT_INTEGER_BLOB& serialLe);
bool certMatchesId(X509* cert, const CERT_ID* id);
// DER content bytes of the serial, least significant first, as CERT_INFO carries it.
Bytes serialLittleEndian(const ASN1_INTEGER* serial);
Bytes nameDer(const X509_NAME* name);

// ---- Stores (stores.cpp)
std::vector<Own<X509>> storeX509s(HCERTSTORE store);
bool storeValid(HCERTSTORE store);
// Copies of a store's contexts, with their key links; the caller releases each.
std::vector<PCCERT_CONTEXT> storeContextCopies(HCERTSTORE store);

// ---- Time
FILETIME fileTimeFromUnix(time_t t);
bool fileTimeToUnix(const FILETIME& ft, time_t* out);
bool asn1TimeToFileTime(const ASN1_TIME* t, FILETIME* out);

// ---- CMS
// A SignedData ContentInfo; null with CRYPT_E_ASN1_BADTAG / CRYPT_E_ASN1_EOD set otherwise.
Own<CMS_ContentInfo> parseSignedData(const unsigned char* der, size_t len);
const EVP_MD* signerDigest(CMS_SignerInfo* si);
bool digestOf(const EVP_MD* md, const unsigned char* data, size_t len, Bytes* out);
// Checks a signer against a certificate, given the digest of the content: 0, or
// CRYPT_E_HASH_VALUE when the message-digest attribute differs, NTE_BAD_SIGNATURE when the
// signature does not verify.
DWORD verifySigner(CMS_SignerInfo* si, X509* cert, const unsigned char* digest, size_t digestLen);
// Signature over a digest, in the form a SignerInfo carries.
bool signDigest(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, Bytes* sig);
// Adds a copy unless the message already holds that certificate.
bool addCertificateOnce(CMS_ContentInfo* cms, X509* cert);
// Adds a copy even when the message holds that certificate already, as CMSG_CTRL_ADD_CERT
// does; the message may be replaced by a new one. False with the last error set.
bool appendCertificate(Own<CMS_ContentInfo>* cms, X509* cert);
// The DER of a SignedData ContentInfo with one more certificate at the end of its set; false
// when the message is not of that shape.
bool appendCertificateDer(const Bytes& message, const unsigned char* cert, size_t certLen, Bytes* out);
// The private key behind a provider context and key kind, with a reference of its own.
Own<EVP_PKEY> providerKey(HCRYPTPROV prov, DWORD keySpec);

}  // namespace softcsp::capi20
