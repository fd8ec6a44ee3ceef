// libcapi10: provider contexts, keys, hashes and raw GOST signatures.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "core.h"

extern "C" {
CryptAcquireContextA_t CryptAcquireContextA;
CryptReleaseContext_t CryptReleaseContext;
CryptGetProvParam_t CryptGetProvParam;
CryptSetProvParam_t CryptSetProvParam;
CryptGetUserKey_t CryptGetUserKey;
CryptDestroyKey_t CryptDestroyKey;
CryptGetKeyParam_t CryptGetKeyParam;
CryptExportPublicKeyInfo_t CryptExportPublicKeyInfo;
CryptImportPublicKeyInfo_t CryptImportPublicKeyInfo;
CryptCreateHash_t CryptCreateHash;
CryptDestroyHash_t CryptDestroyHash;
CryptSetHashParam_t CryptSetHashParam;
CryptHashData_t CryptHashData;
CryptGetHashParam_t CryptGetHashParam;
CryptSignHashA_t CryptSignHashA;
CryptVerifySignatureA_t CryptVerifySignatureA;
CryptFindOIDInfo_t CryptFindOIDInfo;
}

using softcsp::setLastError;

namespace {

constexpr DWORD PP_NAME = 4;
constexpr DWORD PP_CONTAINER = 6;
constexpr DWORD PP_PROVTYPE = 16;
constexpr DWORD PP_SIGNATURE_PIN = 33;
constexpr DWORD HP_ALGID = 1;
constexpr DWORD HP_HASHSIZE = 4;
constexpr DWORD CRYPT_NOHASHOID = 1;
// Our own provider version and build numbers, recognisably not the vendor's.
constexpr DWORD kProvVersion = 0x00000501;
constexpr DWORD kPkziBuild = 12000;
constexpr DWORD kSkziBuild = 12500;

struct Key {
    HCRYPTPROV prov = 0;
    bool user = false;             // a container's key (else an imported public key)
    softcsp::Container container;  // for user keys
    EVP_PKEY* pub = nullptr;       // owned
};

struct Hash {
    HCRYPTPROV prov = 0;
    ALG_ID alg = 0;
    EVP_MD_CTX* ctx = nullptr;  // owned
    unsigned long long total = 0;
    bool finished = false;
    std::string value;
};

struct Tables {
    std::mutex mutex;
    std::map<HCRYPTKEY, Key> keys;
    std::map<HCRYPTHASH, Hash> hashes;
    HCRYPTKEY nextKey = 0x60000001;
    HCRYPTHASH nextHash = 0x70000001;
};

Tables& tables() {
    static Tables* t = new Tables;
    return *t;
}

HCRYPTKEY addKey(const Key& k) {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    HCRYPTKEY h = t.nextKey++;
    t.keys.emplace(h, k);
    return h;
}

HCRYPTHASH addHash(const Hash& hash) {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    HCRYPTHASH h = t.nextHash++;
    t.hashes.emplace(h, hash);
    return h;
}

BOOL fail(DWORD code) {
    setLastError(code);
    return 0;
}

BOOL ok() {
    setLastError(0);
    return 1;
}

// Two-call pattern: null buffer -> size; short buffer -> ERROR_MORE_DATA with the size.
BOOL putBytes(BYTE* data, DWORD* len, const void* bytes, size_t n) {
    DWORD have = *len;
    *len = static_cast<DWORD>(n);
    if (!data) return ok();
    if (have < n) return fail(csp::ERROR_MORE_DATA);
    if (n) std::memcpy(data, bytes, n);
    return ok();
}

BOOL putDword(BYTE* data, DWORD* len, DWORD v) { return putBytes(data, len, &v, sizeof v); }

BOOL putText(BYTE* data, DWORD* len, const std::string& text) {
    return putBytes(data, len, text.c_str(), text.size() + 1);
}

std::string reversed(std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
}

size_t signatureSize(softcsp::KeyAlg alg) { return alg == softcsp::KeyAlg::Gost2012_512 ? 128 : 64; }

ALG_ID hashForKey(softcsp::KeyAlg alg) {
    switch (alg) {
        case softcsp::KeyAlg::Gost2012_512: return csp::CALG_GR3411_2012_512;
        case softcsp::KeyAlg::Gost2001: return csp::CALG_GR3411;
        default: return csp::CALG_GR3411_2012_256;
    }
}

ALG_ID hashForPublicKey(const EVP_PKEY* key) {
    std::string oid = softcsp::publicKeyOid(key);
    if (oid == csp::szOID_GR3410_2012_512) return csp::CALG_GR3411_2012_512;
    if (oid == csp::szOID_GR3410_2012_256) return csp::CALG_GR3411_2012_256;
    if (oid == csp::szOID_GR3410_2001) return csp::CALG_GR3411;
    return 0;
}

// Completes the digest once; later calls return the same value. Caller holds the mutex.
bool finalizeHash(Hash& h) {
    if (!h.finished) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(h.ctx, out, &n)) h.value.assign(reinterpret_cast<char*>(out), n);
        ERR_clear_error();
        h.finished = true;
    }
    return !h.value.empty();
}

std::string spkiOf(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    if (n <= 0) {
        ERR_clear_error();
        return {};
    }
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV* out, const char* container, const char* provider, DWORD provType, DWORD flags) {
    HCRYPTPROV h = 0;
    const bool ok = !softcsp::faultHit("CryptAcquireContextA") &&
                    softcsp::acquireProvider(out ? &h : nullptr, container, provider, provType, flags);
    return softcsp::handOut(out, h, ok);
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
    softcsp::refusePoison(prov, "CryptReleaseContext");
    if (softcsp::faultHit("CryptReleaseContext")) return 0;
    if (flags) return fail(csp::NTE_BAD_FLAGS);
    if (!softcsp::releaseProvider(prov)) return fail(softcsp::NTE_BAD_UID);
    return ok();
}

BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
    if (softcsp::faultHit("CryptGetProvParam")) return 0;
    if (!len) return fail(csp::E_INVALIDARG);
    if (!softcsp::providerValid(prov)) return fail(softcsp::NTE_BAD_UID);
    if (param == csp::PP_ENUMCONTAINERS) {
        DWORD known = csp::CRYPT_FIRST | csp::CRYPT_NEXT | csp::CRYPT_FQCN;
        if ((flags & ~known) != 0) return fail(csp::NTE_BAD_FLAGS);
        softcsp::Container c;
        if (!softcsp::providerEnumCurrent(prov, (flags & csp::CRYPT_FIRST) != 0, &c)) return 0;
        std::string name = (flags & csp::CRYPT_FQCN) ? softcsp::fullyQualifiedName(c) : c.name;
        if (!putText(data, len, name)) return 0;
        if (data) softcsp::providerEnumAdvance(prov);
        return 1;
    }
    if (flags) return fail(csp::NTE_BAD_FLAGS);
    softcsp::Container c;
    bool hasContainer = softcsp::providerContainer(prov, &c);
    switch (param) {
        case csp::PP_VERSION: return putDword(data, len, kProvVersion);
        case csp::PP_VERSION_EX: {
            DWORD rec[5] = {kPkziBuild, kSkziBuild, 0, 0, 0};
            return putBytes(data, len, rec, sizeof rec);
        }
        case PP_NAME: return putText(data, len, csp::kProviderName);
        case PP_PROVTYPE: return putDword(data, len, csp::PROV_GOST_2012_256);
        case PP_CONTAINER:
            if (!hasContainer) return fail(csp::NTE_BAD_KEYSET);
            return putText(data, len, c.name);
        case csp::PP_UNIQUE_CONTAINER:
            if (!hasContainer) return fail(csp::NTE_BAD_KEYSET);
            return putText(data, len, softcsp::uniqueName(c));
        default: return fail(softcsp::NTE_BAD_TYPE);
    }
}

BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
    if (softcsp::faultHit("CryptSetProvParam")) return 0;
    if (!softcsp::providerValid(prov)) return fail(softcsp::NTE_BAD_UID);
    if (flags) return fail(csp::NTE_BAD_FLAGS);
    if (param != csp::PP_KEYEXCHANGE_PIN && param != PP_SIGNATURE_PIN) return fail(softcsp::NTE_BAD_TYPE);
    if (!data) return fail(csp::E_INVALIDARG);
    std::string pin(reinterpret_cast<const char*>(data));
    bool accepted = softcsp::providerSetPin(prov, pin);
    OPENSSL_cleanse(pin.data(), pin.size());
    if (!accepted) return 0;
    return ok();
}

namespace {

BOOL getUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* out) {
    if (softcsp::faultHit("CryptGetUserKey")) return 0;
    if (!out) return fail(csp::E_INVALIDARG);
    if (!softcsp::providerValid(prov)) return fail(softcsp::NTE_BAD_UID);
    Key k;
    if (!softcsp::providerContainer(prov, &k.container)) return fail(csp::NTE_BAD_KEYSET);
    if (keySpec != csp::AT_KEYEXCHANGE) return fail(csp::NTE_NO_KEY);
    k.pub = softcsp::containerPublicKey(k.container);
    if (!k.pub) return fail(csp::NTE_NO_KEY);
    k.prov = prov;
    k.user = true;
    *out = addKey(k);
    return ok();
}

}  // namespace

BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* out) {
    HCRYPTKEY h = 0;
    const bool ok = getUserKey(prov, keySpec, out ? &h : nullptr) != 0;  // first: argument order is unspecified
    return softcsp::handOut(out, h, ok);
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
    softcsp::refusePoison(key, "CryptDestroyKey");
    if (softcsp::faultHit("CryptDestroyKey")) return 0;
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.keys.find(key);
    if (it == t.keys.end()) return fail(softcsp::NTE_BAD_KEY);
    EVP_PKEY_free(it->second.pub);
    t.keys.erase(it);
    return ok();
}

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
    if (softcsp::faultHit("CryptGetKeyParam")) return 0;
    if (!len) return fail(csp::E_INVALIDARG);
    softcsp::Container c;
    bool user = false;
    {
        Tables& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.keys.find(key);
        if (it == t.keys.end()) return fail(softcsp::NTE_BAD_KEY);
        user = it->second.user;
        c = it->second.container;
    }
    if (flags) return fail(csp::NTE_BAD_FLAGS);
    if (param != csp::KP_CERTIFICATE) return fail(softcsp::NTE_BAD_TYPE);
    std::string der;
    if (!user || !softcsp::containerCertificate(c, &der)) return fail(softcsp::SCARD_E_NO_SUCH_CERTIFICATE);
    return putBytes(data, len, der.data(), der.size());
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV prov, DWORD keySpec, DWORD encoding, CERT_PUBLIC_KEY_INFO* info, DWORD* len) {
    if (softcsp::faultHit("CryptExportPublicKeyInfo")) return 0;
    if (!len) return fail(csp::E_INVALIDARG);
    if (!softcsp::providerValid(prov)) return fail(softcsp::NTE_BAD_UID);
    if (!(encoding & csp::X509_ASN_ENCODING)) return fail(csp::E_INVALIDARG);
    softcsp::Container c;
    if (!softcsp::providerContainer(prov, &c)) return fail(csp::NTE_BAD_KEYSET);
    if (keySpec != csp::AT_KEYEXCHANGE) return fail(csp::NTE_NO_KEY);
    EVP_PKEY* pub = softcsp::containerPublicKey(c);
    if (!pub) return fail(csp::NTE_NO_KEY);
    std::string spki = spkiOf(pub);
    EVP_PKEY_free(pub);
    DWORD need = 0;
    if (spki.empty() || !softcsp::publicKeyInfoSize(spki, &need)) return fail(csp::NTE_BAD_DATA);
    DWORD have = *len;
    *len = need;
    if (!info) return ok();
    if (have < need) return fail(csp::ERROR_MORE_DATA);
    if (!softcsp::writePublicKeyInfo(spki, info, have)) return fail(csp::NTE_BAD_DATA);
    return ok();
}

namespace {

BOOL importPublicKeyInfo(HCRYPTPROV prov, DWORD encoding, CERT_PUBLIC_KEY_INFO* info, HCRYPTKEY* out) {
    if (softcsp::faultHit("CryptImportPublicKeyInfo")) return 0;
    if (!info || !out || !(encoding & csp::X509_ASN_ENCODING)) return fail(csp::E_INVALIDARG);
    if (!softcsp::providerValid(prov)) return fail(softcsp::NTE_BAD_UID);
    softcsp::gostEngine();
    std::string spki = softcsp::publicKeyInfoToSpki(info);
    if (spki.empty()) return fail(csp::NTE_BAD_DATA);
    const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ERR_clear_error();
    if (!pub) {
        // A key we cannot read at all: unknown algorithm unless it claims to be GOST.
        std::string oid = info->Algorithm.pszObjId;
        bool gost =
            oid == csp::szOID_GR3410_2012_256 || oid == csp::szOID_GR3410_2012_512 || oid == csp::szOID_GR3410_2001;
        return fail(gost ? csp::NTE_BAD_DATA : csp::NTE_BAD_ALGID);
    }
    Key k;
    k.prov = prov;
    k.pub = pub;
    *out = addKey(k);
    return ok();
}

BOOL createHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* out) {
    if (softcsp::faultHit("CryptCreateHash")) return 0;
    if (!out) return fail(csp::E_INVALIDARG);
    if (!softcsp::providerValid(prov)) return fail(softcsp::NTE_BAD_UID);
    if (key) return fail(softcsp::NTE_BAD_KEY);  // keyed hashes are not offered
    if (flags) return fail(csp::NTE_BAD_FLAGS);
    const EVP_MD* md = softcsp::digestByAlgId(alg);
    if (!md) return fail(csp::NTE_BAD_ALGID);
    Hash h;
    h.prov = prov;
    h.alg = alg;
    h.ctx = EVP_MD_CTX_new();
    if (!h.ctx || !EVP_DigestInit_ex(h.ctx, md, nullptr)) {
        EVP_MD_CTX_free(h.ctx);
        ERR_clear_error();
        return fail(softcsp::NTE_FAIL);
    }
    *out = addHash(h);
    return ok();
}

}  // namespace

BOOL CryptImportPublicKeyInfo(HCRYPTPROV prov, DWORD encoding, CERT_PUBLIC_KEY_INFO* info, HCRYPTKEY* out) {
    HCRYPTKEY h = 0;
    const bool ok =
        importPublicKeyInfo(prov, encoding, info, out ? &h : nullptr) != 0;  // first: argument order is unspecified
    return softcsp::handOut(out, h, ok);
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* out) {
    HCRYPTHASH h = 0;
    const bool ok = createHash(prov, alg, key, flags, out ? &h : nullptr) != 0;  // first: argument order is unspecified
    return softcsp::handOut(out, h, ok);
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
    softcsp::refusePoison(hash, "CryptDestroyHash");
    if (softcsp::faultHit("CryptDestroyHash")) return 0;
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.hashes.find(hash);
    if (it == t.hashes.end()) return fail(csp::NTE_BAD_HASH);
    EVP_MD_CTX_free(it->second.ctx);
    t.hashes.erase(it);
    return ok();
}

BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
    if (softcsp::faultHit("CryptSetHashParam")) return 0;
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.hashes.find(hash);
    if (it == t.hashes.end()) return fail(csp::NTE_BAD_HASH);
    Hash& h = it->second;
    if (flags) return fail(csp::NTE_BAD_FLAGS);
    if (!data) return fail(csp::E_INVALIDARG);
    if (param == csp::HP_OID) {
        // Parameter sets exist only for GOST R 34.11-94; the engine's md_gost94 is the
        // CryptoPro set, the only one offered.
        if (h.alg != csp::CALG_GR3411) return fail(softcsp::NTE_BAD_TYPE);
        if (h.finished || h.total) return fail(csp::NTE_BAD_HASH);
        if (std::strcmp(reinterpret_cast<const char*>(data), csp::szOID_GR3411_94_CryptoProParamSet) != 0)
            return fail(csp::NTE_BAD_DATA);
        return ok();
    }
    if (param == csp::HP_HASHVAL) {
        // A value computed elsewhere, to be signed: as long as the algorithm's digest.
        if (h.finished) return fail(csp::NTE_BAD_HASH);
        size_t n = static_cast<size_t>(EVP_MD_CTX_get_size(h.ctx));
        h.value.assign(reinterpret_cast<const char*>(data), n);
        h.finished = true;
        return ok();
    }
    return fail(softcsp::NTE_BAD_TYPE);
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD flags) {
    if (softcsp::faultHit("CryptHashData")) return 0;
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.hashes.find(hash);
    if (it == t.hashes.end()) return fail(csp::NTE_BAD_HASH);
    Hash& h = it->second;
    if (flags) return fail(csp::NTE_BAD_FLAGS);
    if (!data && len) return fail(csp::E_INVALIDARG);
    if (h.finished) return fail(csp::NTE_BAD_HASH);
    if (len && !EVP_DigestUpdate(h.ctx, data, len)) return fail(softcsp::NTE_FAIL);
    h.total += len;
    return ok();
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
    if (softcsp::faultHit("CryptGetHashParam")) return 0;
    if (!len) return fail(csp::E_INVALIDARG);
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.hashes.find(hash);
    if (it == t.hashes.end()) return fail(csp::NTE_BAD_HASH);
    Hash& h = it->second;
    if (flags) return fail(csp::NTE_BAD_FLAGS);
    switch (param) {
        case HP_ALGID: return putDword(data, len, h.alg);
        case HP_HASHSIZE: return putDword(data, len, static_cast<DWORD>(EVP_MD_CTX_get_size(h.ctx)));
        case csp::HP_HASHVAL:
            if (!data) {  // size query: leaves the hash open
                *len = static_cast<DWORD>(EVP_MD_CTX_get_size(h.ctx));
                return ok();
            }
            if (!finalizeHash(h)) return fail(softcsp::NTE_FAIL);
            return putBytes(data, len, h.value.data(), h.value.size());
        default: return fail(softcsp::NTE_BAD_TYPE);
    }
}

BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, const char* description, DWORD flags, BYTE* sig, DWORD* len) {
    (void)description;
    if (softcsp::faultHit("CryptSignHashA")) return 0;
    if (!len) return fail(csp::E_INVALIDARG);
    HCRYPTPROV prov;
    ALG_ID alg;
    {
        Tables& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.hashes.find(hash);
        if (it == t.hashes.end()) return fail(csp::NTE_BAD_HASH);
        prov = it->second.prov;
        alg = it->second.alg;
    }
    if (flags & ~CRYPT_NOHASHOID) return fail(csp::NTE_BAD_FLAGS);
    softcsp::Container c;
    if (!softcsp::providerContainer(prov, &c))
        return fail(softcsp::providerValid(prov) ? csp::NTE_BAD_KEYSET : softcsp::NTE_BAD_UID);
    if (keySpec != csp::AT_KEYEXCHANGE) return fail(csp::NTE_NO_KEY);
    if (hashForKey(c.alg) != alg) return fail(csp::NTE_BAD_ALGID);
    size_t need = signatureSize(c.alg);
    DWORD have = *len;
    *len = static_cast<DWORD>(need);
    if (!sig) return ok();
    if (have < need) return fail(csp::ERROR_MORE_DATA);
    EVP_PKEY* key = softcsp::providerPrivateKey(prov, keySpec);
    if (!key) return 0;
    std::string digest;
    {
        Tables& t = tables();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.hashes.find(hash);
        if (it == t.hashes.end()) return fail(csp::NTE_BAD_HASH);
        if (!finalizeHash(it->second)) return fail(softcsp::NTE_FAIL);
        digest = it->second.value;
    }
    std::string raw;
    if (!softcsp::signDigest(key, digest, &raw) || raw.size() != need) return fail(softcsp::NTE_FAIL);
    // The CMS value is s || r big-endian; the CSP hands out its byte reversal.
    std::string out = reversed(raw);
    std::memcpy(sig, out.data(), out.size());
    return ok();
}

BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* sig, DWORD len, HCRYPTKEY pub, const char* description,
                           DWORD flags) {
    (void)description;
    if (softcsp::faultHit("CryptVerifySignatureA")) return 0;
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto hit = t.hashes.find(hash);
    if (hit == t.hashes.end()) return fail(csp::NTE_BAD_HASH);
    auto kit = t.keys.find(pub);
    if (kit == t.keys.end()) return fail(softcsp::NTE_BAD_KEY);
    if (flags & ~CRYPT_NOHASHOID) return fail(csp::NTE_BAD_FLAGS);
    if (!sig && len) return fail(csp::E_INVALIDARG);
    Hash& h = hit->second;
    EVP_PKEY* key = kit->second.pub;
    if (hashForPublicKey(key) != h.alg) return fail(csp::NTE_BAD_ALGID);
    if (!finalizeHash(h)) return fail(softcsp::NTE_FAIL);
    std::string value = sig ? std::string(reinterpret_cast<const char*>(sig), len) : std::string();
    if (!softcsp::verifyDigest(key, h.value, reversed(value))) return fail(csp::NTE_BAD_SIGNATURE);
    return ok();
}

const void* CryptFindOIDInfo(DWORD keyType, void* key, DWORD groupId) {
    (void)keyType;
    (void)key;
    (void)groupId;
    softcsp::faultHit("CryptFindOIDInfo");
    setLastError(csp::CRYPT_E_NOT_FOUND);
    return nullptr;
}
