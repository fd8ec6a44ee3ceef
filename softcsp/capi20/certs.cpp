// Certificate contexts: their own copy of the DER, a parsed CERT_INFO, names and properties.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "capi20_internal.h"

using namespace softcsp::capi20;

namespace {

constexpr DWORD kEncodingMask = csp::X509_ASN_ENCODING;

struct CertRecord {
    CERT_CONTEXT ctx{};  // first member: the handle is its address
    CERT_INFO info{};
    Bytes der;
    std::string keyLink;      // container directory, for contexts of the personal store
    KeyContext keyContext;    // property 5: a provider the caller opened for the key
    std::deque<Bytes> arena;  // storage the CERT_INFO points into
    std::vector<CERT_EXTENSION> extensions;

    BYTE* keep(const void* p, size_t n) {
        arena.emplace_back(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
        return arena.back().empty() ? nullptr : arena.back().data();
    }
    char* keepText(const std::string& s) {
        arena.emplace_back(s.begin(), s.end());
        arena.back().push_back(0);
        return reinterpret_cast<char*>(arena.back().data());
    }
    CRYPT_DATA_BLOB blob(const Bytes& b) {
        return CRYPT_DATA_BLOB{static_cast<DWORD>(b.size()), keep(b.data(), b.size())};
    }
};

std::mutex gMutex;
std::map<const void*, CertRecord*> gContexts;  // by context address
std::map<const void*, CertRecord*> gInfos;     // by CERT_INFO address

std::string oidText(const ASN1_OBJECT* obj) {
    char buf[128];
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return {};
    return buf;
}

Bytes typeDer(const ASN1_TYPE* t) {
    if (t == nullptr) return {};
    int n = i2d_ASN1_TYPE(t, nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_ASN1_TYPE(t, &p);
    return out;
}

void fillAlgorithm(CertRecord& r, const X509_ALGOR* alg, CRYPT_ALGORITHM_IDENTIFIER* out) {
    const ASN1_OBJECT* obj = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    out->pszObjId = r.keepText(oidText(obj));
    Bytes params;
    if (ptype != V_ASN1_UNDEF) {
        ASN1_TYPE* t = ASN1_TYPE_new();
        if (t != nullptr && ASN1_TYPE_set1(t, ptype, pval)) params = typeDer(t);
        ASN1_TYPE_free(t);
    }
    out->Parameters = r.blob(params);
}

bool fillInfo(CertRecord& r, X509* x) {
    CERT_INFO& ci = r.info;
    ci.dwVersion = static_cast<DWORD>(X509_get_version(x));
    ci.SerialNumber = r.blob(serialLittleEndian(X509_get0_serialNumber(x)));
    fillAlgorithm(r, X509_get0_tbs_sigalg(x), &ci.SignatureAlgorithm);
    ci.Issuer = r.blob(nameDer(X509_get_issuer_name(x)));
    ci.Subject = r.blob(nameDer(X509_get_subject_name(x)));
    if (!asn1TimeToFileTime(X509_get0_notBefore(x), &ci.NotBefore) ||
        !asn1TimeToFileTime(X509_get0_notAfter(x), &ci.NotAfter))
        return false;

    // The public key record in core's layout, so that CryptImportPublicKeyInfo reads it back.
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
    int n = i2d_X509_PUBKEY(pub, nullptr);
    if (n <= 0) return false;
    std::string spki(static_cast<size_t>(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&spki[0]);
    i2d_X509_PUBKEY(pub, &p);
    DWORD size = 0;
    if (!softcsp::publicKeyInfoSize(spki, &size) || size < sizeof(CERT_PUBLIC_KEY_INFO)) return false;
    r.arena.emplace_back(size + alignof(CERT_PUBLIC_KEY_INFO));
    void* raw = r.arena.back().data();
    size_t space = r.arena.back().size();
    void* aligned = std::align(alignof(CERT_PUBLIC_KEY_INFO), size, raw, space);
    auto* keyInfo = static_cast<CERT_PUBLIC_KEY_INFO*>(aligned);
    if (aligned == nullptr || !softcsp::writePublicKeyInfo(spki, keyInfo, size)) return false;
    ci.SubjectPublicKeyInfo = *keyInfo;

    const ASN1_BIT_STRING* issuerUid = nullptr;
    const ASN1_BIT_STRING* subjectUid = nullptr;
    X509_get0_uids(x, &issuerUid, &subjectUid);
    auto uid = [&](const ASN1_BIT_STRING* s, CRYPT_BIT_STRING_BLOB* out) {
        if (s == nullptr) return;
        out->cbData = static_cast<DWORD>(s->length);
        out->pbData = r.keep(s->data, static_cast<size_t>(s->length));
        out->cUnusedBits = (s->flags & ASN1_STRING_FLAG_BITS_LEFT) ? static_cast<DWORD>(s->flags & 7) : 0;
    };
    uid(issuerUid, &ci.IssuerUniqueId);
    uid(subjectUid, &ci.SubjectUniqueId);

    int count = X509_get_ext_count(x);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* ext = X509_get_ext(x, i);
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
        CERT_EXTENSION e{};
        e.pszObjId = r.keepText(oidText(X509_EXTENSION_get_object(ext)));
        e.fCritical = X509_EXTENSION_get_critical(ext) ? 1 : 0;
        e.Value =
            CRYPT_DATA_BLOB{static_cast<DWORD>(value->length), r.keep(value->data, static_cast<size_t>(value->length))};
        r.extensions.push_back(e);
    }
    ci.cExtension = static_cast<DWORD>(r.extensions.size());
    ci.rgExtension = r.extensions.empty() ? nullptr : r.extensions.data();
    return true;
}

CertRecord* recordOf(PCCERT_CONTEXT cert) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gContexts.find(cert);
    return it == gContexts.end() ? nullptr : it->second;
}

}  // namespace

namespace softcsp::capi20 {

bool copyOut(const void* src, size_t n, void* dst, DWORD* len) {
    if (len == nullptr) return fail(csp::E_INVALIDARG, false);
    if (n > 0xFFFFFFFFu) return fail(csp::NTE_BAD_DATA, false);
    if (dst == nullptr) {
        *len = static_cast<DWORD>(n);
        return true;
    }
    if (*len < n) {
        *len = static_cast<DWORD>(n);
        return fail(csp::ERROR_MORE_DATA, false);
    }
    if (n > 0) std::memcpy(dst, src, n);
    *len = static_cast<DWORD>(n);
    return true;
}

DWORD derError(const unsigned char* der, size_t len) {
    if (der == nullptr || len == 0) return csp::CRYPT_E_ASN1_EOD;
    if (der[0] != 0x30) return csp::CRYPT_E_ASN1_BADTAG;
    if (len < 2) return csp::CRYPT_E_ASN1_EOD;
    size_t need;
    unsigned char l = der[1];
    if (l < 0x80) {
        need = 2 + l;
    } else if (l == 0x80) {
        return csp::CRYPT_E_ASN1_BADTAG;  // indefinite form is ours to refuse only as a whole
    } else {
        size_t n = l & 0x7F;
        if (n > sizeof(size_t)) return csp::CRYPT_E_ASN1_BADTAG;
        if (len < 2 + n) return csp::CRYPT_E_ASN1_EOD;
        size_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | der[2 + i];
        if (v > len) return csp::CRYPT_E_ASN1_EOD;
        need = 2 + n + v;
    }
    return need > len ? csp::CRYPT_E_ASN1_EOD : csp::CRYPT_E_ASN1_BADTAG;
}

Bytes serialLittleEndian(const ASN1_INTEGER* serial) {
    Bytes out;
    if (serial == nullptr) return out;
    int n = i2d_ASN1_INTEGER(serial, nullptr);
    if (n <= 2) return out;
    Bytes der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_ASN1_INTEGER(serial, &p);
    // Skip the tag and the length octets; what remains is the two's complement value.
    size_t off = 2;
    if (der[1] & 0x80) off += der[1] & 0x7F;
    out.assign(der.rbegin(), der.rend() - static_cast<std::ptrdiff_t>(off));
    return out;
}

Bytes nameDer(const X509_NAME* name) {
    Bytes out;
    const unsigned char* p = nullptr;
    size_t n = 0;
    if (name == nullptr || !X509_NAME_get0_der(const_cast<X509_NAME*>(name), &p, &n)) return out;
    out.assign(p, p + n);
    return out;
}

Own<X509> parseCertificate(const unsigned char* der, size_t len) {
    softcsp::gostEngine();  // GOST key types must be known before the key is decoded
    if (der == nullptr || len == 0 || len > 0x7FFFFFFF) return nullptr;
    const unsigned char* p = der;
    Own<X509> x(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (x && p != der + len) x.reset();  // trailing bytes are not a certificate
    return x;
}

PCCERT_CONTEXT createContext(const unsigned char* der, size_t len, HCERTSTORE store, DWORD encoding) {
    Own<X509> x = parseCertificate(der, len);
    if (!x) return fail(derError(der, len), static_cast<PCCERT_CONTEXT>(nullptr));
    auto r = std::make_unique<CertRecord>();
    r->der.assign(der, der + len);
    if (!fillInfo(*r, x.get())) return fail(csp::CRYPT_E_ASN1_BADTAG, static_cast<PCCERT_CONTEXT>(nullptr));
    r->ctx.dwCertEncodingType = encoding;
    r->ctx.pbCertEncoded = r->der.data();
    r->ctx.cbCertEncoded = static_cast<DWORD>(r->der.size());
    r->ctx.pCertInfo = &r->info;
    r->ctx.hCertStore = store;
    CertRecord* raw = r.release();
    std::lock_guard<std::mutex> lock(gMutex);
    gContexts[&raw->ctx] = raw;
    gInfos[&raw->info] = raw;
    return &raw->ctx;
}

bool contextValid(PCCERT_CONTEXT cert) { return cert != nullptr && recordOf(cert) != nullptr; }

bool releaseContext(PCCERT_CONTEXT cert) {
    CertRecord* r = nullptr;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = gContexts.find(cert);
        if (it == gContexts.end()) return false;
        r = it->second;
        gContexts.erase(it);
        gInfos.erase(&r->info);
    }
    delete r;
    return true;
}

std::string keyLink(PCCERT_CONTEXT cert) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gContexts.find(cert);
    return it == gContexts.end() ? std::string() : it->second->keyLink;
}

void setKeyLink(PCCERT_CONTEXT cert, const std::string& containerDir) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gContexts.find(cert);
    if (it != gContexts.end()) it->second->keyLink = containerDir;
}

KeyContext keyContextOf(PCCERT_CONTEXT cert) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gContexts.find(cert);
    return it == gContexts.end() ? KeyContext{} : it->second->keyContext;
}

bool setKeyContext(PCCERT_CONTEXT cert, const KeyContext& key) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gContexts.find(cert);
    if (it == gContexts.end()) return false;
    it->second->keyContext = key;
    return true;
}

bool acquireLinkedKey(PCCERT_CONTEXT cert, HCRYPTPROV* out, DWORD* keySpec) {
    if (!contextValid(cert) || out == nullptr) return fail(csp::E_INVALIDARG, false);
    const std::string link = keyLink(cert);
    if (link.empty()) return fail(csp::CRYPT_E_NO_KEY_PROPERTY, false);
    return softcsp::acquireProviderForContainerDir(link, out, keySpec);
}

Own<X509> contextX509(PCCERT_CONTEXT cert) {
    if (!contextValid(cert)) return nullptr;
    return parseCertificate(cert->pbCertEncoded, cert->cbCertEncoded);
}

Own<X509> certificateForInfo(const CERT_INFO* info) {
    Bytes der;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = gInfos.find(info);
        if (it == gInfos.end()) return nullptr;
        der = it->second->der;
    }
    return parseCertificate(der.data(), der.size());
}

static Bytes trimmedSerial(const unsigned char* p, size_t n) {
    // Insignificant high-order zero bytes (at the end, little-endian) do not change the value.
    while (n > 1 && p[n - 1] == 0 && (p[n - 2] & 0x80) == 0) --n;
    return Bytes(p, p + n);
}

bool issuerSerialMatches(X509* cert, const CERT_NAME_BLOB& issuer, const CRYPT_INTEGER_BLOB& serialLe) {
    if (cert == nullptr || (issuer.cbData && !issuer.pbData) || (serialLe.cbData && !serialLe.pbData)) return false;
    Bytes mine = serialLittleEndian(X509_get0_serialNumber(cert));
    if (trimmedSerial(mine.data(), mine.size()) != trimmedSerial(serialLe.pbData, serialLe.cbData)) return false;
    // The issuer is compared by its encoded bytes, as CryptoAPI compares name blobs: the same
    // name in another encoding (another string type, other case) is another issuer.
    Bytes ours = nameDer(X509_get_issuer_name(cert));
    return ours.size() == issuer.cbData && (ours.empty() || std::memcmp(ours.data(), issuer.pbData, ours.size()) == 0);
}

bool certMatchesId(X509* cert, const CERT_ID* id) {
    if (cert == nullptr || id == nullptr) return false;
    switch (id->dwIdChoice) {
        case csp::CERT_ID_ISSUER_SERIAL_NUMBER:
            return issuerSerialMatches(cert, id->IssuerSerialNumber.Issuer, id->IssuerSerialNumber.SerialNumber);
        case csp::CERT_ID_KEY_IDENTIFIER: {
            const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert);
            return ski != nullptr && id->KeyId.pbData != nullptr &&
                   static_cast<DWORD>(ski->length) == id->KeyId.cbData &&
                   std::memcmp(ski->data, id->KeyId.pbData, id->KeyId.cbData) == 0;
        }
        case csp::CERT_ID_SHA1_HASH: {
            unsigned char md[SHA_DIGEST_LENGTH];
            unsigned int n = 0;
            return id->HashId.pbData != nullptr && id->HashId.cbData == SHA_DIGEST_LENGTH &&
                   X509_digest(cert, EVP_sha1(), md, &n) && std::memcmp(md, id->HashId.pbData, n) == 0;
        }
        default: return false;
    }
}

FILETIME fileTimeFromUnix(time_t t) {
    const int64_t ticks = (static_cast<int64_t>(t) + 11644473600LL) * 10000000LL;
    const uint64_t u = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
    return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

bool fileTimeToUnix(const FILETIME& ft, time_t* out) {
    const uint64_t u = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    if (u >= (1ULL << 63)) return false;
    *out = static_cast<time_t>(static_cast<int64_t>(u / 10000000ULL) - 11644473600LL);
    return true;
}

bool asn1TimeToFileTime(const ASN1_TIME* t, FILETIME* out) {
    struct tm tm {};
    if (t == nullptr || !ASN1_TIME_to_tm(t, &tm)) return false;
    *out = fileTimeFromUnix(timegm(&tm));
    return true;
}

}  // namespace softcsp::capi20

// ---- Names

namespace {

constexpr DWORD CERT_SIMPLE_NAME_STR = 1;  // 2, the OID form, is what is left
constexpr DWORD CERT_X500_NAME_STR = 3;
constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

const char* x500Key(int nid) {
    switch (nid) {
        case NID_commonName: return "CN";
        case NID_surname: return "SN";
        case NID_givenName: return "G";
        case NID_initials: return "I";
        case NID_countryName: return "C";
        case NID_localityName: return "L";
        case NID_stateOrProvinceName: return "S";
        case NID_streetAddress: return "STREET";
        case NID_organizationName: return "O";
        case NID_organizationalUnitName: return "OU";
        case NID_title: return "T";
        case NID_pkcs9_emailAddress: return "E";
        case NID_domainComponent: return "DC";
        case NID_serialNumber: return "SERIALNUMBER";
        default: return nullptr;
    }
}

// Values cross this interface in Windows-1251, as every other text of the CSP.
std::string toCp1251(const std::string& utf8) {
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    std::string out;
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char buf[256];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buf, static_cast<size_t>(o - buf));
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            out.push_back('?');  // no Windows-1251 form: skip one UTF-8 sequence
            ++in;
            --inLeft;
            while (inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
                ++in;
                --inLeft;
            }
        }
    }
    iconv_close(cd);
    return out;
}

std::string quoted(const std::string& v, bool noQuoting) {
    if (noQuoting) return v;
    bool need = v.empty() || v.front() == ' ' || v.back() == ' ' || v.find_first_of(",+=\"\n<>#;") != std::string::npos;
    if (!need) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string nameToString(const X509_NAME* name, DWORD strType) {
    DWORD kind = strType & 0xFFFF;
    std::string rdnSep = ", ";
    if (strType & CERT_NAME_STR_SEMICOLON_FLAG) rdnSep = "; ";
    if (strType & CERT_NAME_STR_CRLF_FLAG) rdnSep = "\r\n";
    if (strType & CERT_NAME_STR_COMMA_FLAG) rdnSep = ", ";
    const bool noQuoting = (strType & CERT_NAME_STR_NO_QUOTING_FLAG) != 0;
    int count = X509_NAME_entry_count(name);
    std::vector<std::string> rdns;
    int lastSet = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
        std::string value = n >= 0 ? toCp1251(std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n))) : "";
        OPENSSL_free(utf8);
        std::string part;
        if (kind == CERT_SIMPLE_NAME_STR) {
            part = quoted(value, noQuoting);
        } else {
            const char* key = kind == CERT_X500_NAME_STR ? x500Key(OBJ_obj2nid(obj)) : nullptr;
            char oid[128] = {};
            OBJ_obj2txt(oid, sizeof oid, obj, 1);
            std::string k = key ? key : (kind == CERT_X500_NAME_STR ? std::string("OID.") + oid : std::string(oid));
            part = k + "=" + quoted(value, noQuoting);
        }
        int set = X509_NAME_ENTRY_set(e);
        if (set == lastSet && !rdns.empty()) {
            rdns.back() += " + " + part;  // several attributes of one RDN
        } else {
            rdns.push_back(part);
        }
        lastSet = set;
    }
    if (strType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
    std::string out;
    for (size_t i = 0; i < rdns.size(); ++i) out += (i ? rdnSep : "") + rdns[i];
    return out;
}

}  // namespace

extern "C" {

CertCreateCertificateContext_t CertCreateCertificateContext;
CertFreeCertificateContext_t CertFreeCertificateContext;
CertNameToStrA_t CertNameToStrA;
CertGetCertificateContextProperty_t CertGetCertificateContextProperty;
CryptAcquireCertificatePrivateKey_t CryptAcquireCertificatePrivateKey;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* der, DWORD len) {
    if (softcsp::faultHit("CertCreateCertificateContext")) return nullptr;
    if ((encoding & kEncodingMask) == 0) return fail(csp::E_INVALIDARG, static_cast<PCCERT_CONTEXT>(nullptr));
    if (der == nullptr && len != 0) return fail(csp::E_INVALIDARG, static_cast<PCCERT_CONTEXT>(nullptr));
    return createContext(der, len, nullptr, encoding);
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT cert) {
    softcsp::refusePoison(cert, "CertFreeCertificateContext");
    if (softcsp::faultHit("CertFreeCertificateContext")) return 0;
    if (cert == nullptr) return 1;  // freeing nothing is allowed
    if (!releaseContext(cert)) return fail(csp::E_INVALIDARG, 0);
    return 1;
}

DWORD CertNameToStrA(DWORD encoding, CERT_NAME_BLOB* name, DWORD strType, char* out, DWORD len) {
    if (softcsp::faultHit("CertNameToStrA")) return 0;
    std::string text;
    if (name != nullptr && (encoding & kEncodingMask) != 0 && (name->pbData != nullptr || name->cbData == 0)) {
        const unsigned char* p = name->pbData;
        Own<X509_NAME> parsed(name->cbData ? d2i_X509_NAME(nullptr, &p, static_cast<long>(name->cbData)) : nullptr);
        if (parsed) {
            text = nameToString(parsed.get(), strType);
        } else if (name->cbData != 0) {
            softcsp::setLastError(derError(name->pbData, name->cbData));
        }
    } else {
        softcsp::setLastError(csp::E_INVALIDARG);
    }
    // The count includes the terminating zero; an empty text still gets one.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (out == nullptr || len == 0) return needed;
    const DWORD n = std::min<DWORD>(needed - 1, len - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
    return n + 1;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD propId, void* data, DWORD* len) {
    if (softcsp::faultHit("CertGetCertificateContextProperty")) return 0;
    constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
    constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;
    constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20;
    if (!contextValid(cert) || len == nullptr) return fail(csp::E_INVALIDARG, 0);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    switch (propId) {
        case CERT_SHA1_HASH_PROP_ID:
        case CERT_MD5_HASH_PROP_ID: {
            const EVP_MD* alg = propId == CERT_SHA1_HASH_PROP_ID ? EVP_sha1() : EVP_md5();
            if (!EVP_Digest(cert->pbCertEncoded, cert->cbCertEncoded, md, &n, alg, nullptr))
                return fail(csp::NTE_BAD_ALGID, 0);
            return copyOut(md, n, data, len) ? 1 : 0;
        }
        case CERT_KEY_IDENTIFIER_PROP_ID: {
            Own<X509> x = contextX509(cert);
            const ASN1_OCTET_STRING* ski = x ? X509_get0_subject_key_id(x.get()) : nullptr;
            if (ski != nullptr) return copyOut(ski->data, static_cast<size_t>(ski->length), data, len) ? 1 : 0;
            // Without the extension: SHA-1 of the public key bits.
            const CRYPT_BIT_STRING_BLOB& key = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
            if (!EVP_Digest(key.pbData, key.cbData, md, &n, EVP_sha1(), nullptr)) return fail(csp::NTE_BAD_ALGID, 0);
            return copyOut(md, n, data, len) ? 1 : 0;
        }
        default: return fail(csp::CRYPT_E_NOT_FOUND, 0);
    }
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, DWORD flags, void* para, HCRYPTPROV* out, DWORD* keySpec,
                                       BOOL* callerMustFree) {
    (void)flags;
    (void)para;
    HCRYPTPROV prov = 0;
    DWORD kind = 0;
    // The key is found through the context's key link, as CryptoAPI finds it through the
    // key-provider property: a context made from bare bytes has none.
    const bool ok =
        !softcsp::faultHit("CryptAcquireCertificatePrivateKey") && acquireLinkedKey(cert, out ? &prov : nullptr, &kind);
    if (ok) {
        if (keySpec != nullptr) *keySpec = kind;
        if (callerMustFree != nullptr) *callerMustFree = 1;
    }
    return softcsp::handOut(out, prov, ok);
}

}  // extern "C"
