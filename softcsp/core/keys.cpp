// GOST keys: algorithm names, raw signatures over digests, and SubjectPublicKeyInfo in the
// CryptoAPI record form.
#include <cstring>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "core.h"

namespace softcsp {

// Maps the tool's algorithm names to GOST algorithms and OIDs, signs and verifies ready-made
// digests, and converts a public key between DER and the CryptoAPI record. Both directions of that
// conversion share one small DER layer: readTlv and splitSpki take bytes apart, derLength and
// derElement build them. A caller asks publicKeyInfoSize for the buffer size, then has
// writePublicKeyInfo fill it; publicKeyInfoToSpki goes the other way. No state is kept between
// calls, and failures come back as false, null or an empty string without setting the last error.
bool keyAlgByName(const std::string& name, KeyAlg* out) {
    if (name == "gost2012-256")
        *out = KeyAlg::Gost2012_256;
    else if (name == "gost2012-512")
        *out = KeyAlg::Gost2012_512;
    else if (name == "gost2001")
        *out = KeyAlg::Gost2001;
    else
        return false;
    return true;
}

// The inverse of keyAlgByName. createContainer stores this text in a container's info file and
// loadContainer parses it back, so changing a name makes containers already on disk unloadable.
const char* keyAlgName(KeyAlg alg) {
    switch (alg) {
        case KeyAlg::Gost2012_512: return "gost2012-512";
        case KeyAlg::Gost2001: return "gost2001";
        default: return "gost2012-256";
    }
}

const char* keyAlgOid(KeyAlg alg) {
    switch (alg) {
        case KeyAlg::Gost2012_512: return csp::szOID_GR3410_2012_512;
        case KeyAlg::Gost2001: return csp::szOID_GR3410_2001;
        default: return csp::szOID_GR3410_2012_256;
    }
}

// Goes by the key's own type, not by a KeyAlg, so it also works for keys that came from no
// container.
std::string publicKeyOid(const EVP_PKEY* key) {
    if (!key) return {};
    switch (EVP_PKEY_get_base_id(key)) {
        case NID_id_GostR3410_2012_256: return csp::szOID_GR3410_2012_256;
        case NID_id_GostR3410_2012_512: return csp::szOID_GR3410_2012_512;
        case NID_id_GostR3410_2001: return csp::szOID_GR3410_2001;
        default: return {};
    }
}

// Pairs each key type with the hash of its own generation and length; a 512-bit key gets the
// 512-bit hash.
const EVP_MD* signingDigestForKey(const EVP_PKEY* key) {
    if (!key) return nullptr;
    switch (EVP_PKEY_get_base_id(key)) {
        case NID_id_GostR3410_2012_256: return digestByAlgId(csp::CALG_GR3411_2012_256);
        case NID_id_GostR3410_2012_512: return digestByAlgId(csp::CALG_GR3411_2012_512);
        case NID_id_GostR3410_2001: return digestByAlgId(csp::CALG_GR3411);
        default: return nullptr;
    }
}

// Signs the digest as given and hashes nothing, so the caller must pass the output of the hash
// that fits the key. sig is written only on success.
bool signDigest(EVP_PKEY* key, const std::string& digest, std::string* sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = false;
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
    // The call with a null buffer only asks for the room a signature needs; the second call below
    // makes it.
    if (ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, nullptr, &len, in, digest.size()) > 0) {
        std::string out(len, '\0');
        if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, digest.size()) > 0) {
            // The second call sets len to the bytes really written, which may be fewer than the
            // first one announced.
            out.resize(len);
            *sig = out;
            ok = true;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    // Failure is told by the return value alone, so the thread's OpenSSL error queue is emptied to
    // keep stale entries from confusing a later caller.
    ERR_clear_error();
    return ok;
}

bool verifyDigest(EVP_PKEY* key, const std::string& digest, const std::string& sig) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Verification gives 1 for a match, 0 for a mismatch and a negative value for an error, so
    // only == 1 may count as success.
    bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 &&
              EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// ---- SubjectPublicKeyInfo <-> CERT_PUBLIC_KEY_INFO

namespace {

// One DER element at data[pos..end): tag, content range and total size. Never reads past end.
bool readTlv(const std::string& data, size_t pos, size_t end, unsigned char* tag, size_t* contentPos,
             size_t* contentLen) {
    // Two bytes are the least an element can have, tag and first length byte; checking here lets
    // both be read below without further tests.
    if (pos >= end || end > data.size() || end - pos < 2) return false;
    *tag = static_cast<unsigned char>(data[pos]);
    if ((*tag & 0x1f) == 0x1f) return false;  // multi-byte tags do not occur here
    size_t p = pos + 1;
    unsigned char first = static_cast<unsigned char>(data[p++]);
    size_t len = 0;
    // Below 0x80 the byte is the length itself. Otherwise its low seven bits count the length
    // bytes that follow, high byte first: 82 01 0A gives n = 2 and len = 0x010A = 266.
    if (first < 0x80) {
        len = first;
    } else {
        size_t n = first & 0x7f;
        // n == 0 is the indefinite form, which DER forbids. The limit of four bytes keeps the
        // shifts within a 32-bit value.
        if (n == 0 || n > 4 || end - p < n) return false;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(data[p++]);
    }
    // Compared as a remainder, since p + len could wrap around for a huge length.
    if (end - p < len) return false;
    *contentPos = p;
    *contentLen = len;
    return true;
}

struct SpkiParts {
    std::string oid;
    std::string params;  // whole DER element, or empty
    std::string key;
    DWORD unusedBits = 0;
};

// Walks SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }, bounding each inner element by the
// end of the one around it. parts may be partly filled when this returns false.
bool splitSpki(const std::string& der, SpkiParts* parts) {
    unsigned char tag;
    size_t cp, cl;
    if (!readTlv(der, 0, der.size(), &tag, &cp, &cl) || tag != 0x30) return false;
    size_t end = cp + cl;
    size_t ap, al;
    if (!readTlv(der, cp, end, &tag, &ap, &al) || tag != 0x30) return false;
    size_t algEnd = ap + al;
    size_t op, ol;
    if (!readTlv(der, ap, algEnd, &tag, &op, &ol) || tag != 0x06) return false;
    // d2i_ASN1_OBJECT wants the whole element, so the copy starts at the tag (ap) and not at the
    // content (op).
    std::string oidDer = der.substr(ap, op + ol - ap);
    const auto* p = reinterpret_cast<const unsigned char*>(oidDer.data());
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oidDer.size()));
    if (!obj) return false;
    char buf[128];
    // The last argument 1 forces dotted digits even for OIDs that OpenSSL has a name for. The
    // result is the full text length, so n at or above the buffer size means it was cut off.
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    ASN1_OBJECT_free(obj);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) return false;
    parts->oid = buf;
    parts->params = der.substr(op + ol, algEnd - (op + ol));
    size_t bp, bl;
    // The first content byte of a BIT STRING counts the unused bits in its last byte, hence at
    // least one byte of content and a value of 0 to 7.
    if (!readTlv(der, algEnd, end, &tag, &bp, &bl) || tag != 0x03 || bl < 1) return false;
    parts->unusedBits = static_cast<unsigned char>(der[bp]);
    if (parts->unusedBits > 7) return false;
    parts->key = der.substr(bp + 1, bl - 1);
    return true;
}

// DER demands the shortest form: 127 becomes 7F, 200 becomes 81 C8 and 266 becomes 82 01 0A.
std::string derLength(size_t n) {
    std::string out;
    if (n < 0x80) {
        out += static_cast<char>(n);
        return out;
    }
    std::string bytes;
    while (n) {
        bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
        n >>= 8;
    }
    out += static_cast<char>(0x80 | bytes.size());
    return out + bytes;
}

std::string derElement(unsigned char tag, const std::string& content) {
    return std::string(1, static_cast<char>(tag)) + derLength(content.size()) + content;
}

// Must add up exactly what writePublicKeyInfo lays out, including the terminating zero of the OID
// text.
size_t infoSize(const SpkiParts& parts) {
    return sizeof(CERT_PUBLIC_KEY_INFO) + parts.oid.size() + 1 + parts.params.size() + parts.key.size();
}

}  // namespace

bool publicKeyInfoSize(const std::string& spkiDer, DWORD* size) {
    SpkiParts parts;
    if (!splitSpki(spkiDer, &parts)) return false;
    *size = static_cast<DWORD>(infoSize(parts));
    return true;
}

// Nothing is written unless the DER parses and the whole result fits. The stored pointers are
// absolute addresses inside out's buffer, so a bytewise copy of it elsewhere still points into the
// original.
bool writePublicKeyInfo(const std::string& spkiDer, CERT_PUBLIC_KEY_INFO* out, DWORD size) {
    SpkiParts parts;
    if (!out || !splitSpki(spkiDer, &parts) || size < infoSize(parts)) return false;
    auto* base = reinterpret_cast<BYTE*>(out);
    BYTE* p = base + sizeof(CERT_PUBLIC_KEY_INFO);
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = reinterpret_cast<char*>(p);
    std::memcpy(p, parts.oid.c_str(), parts.oid.size() + 1);
    p += parts.oid.size() + 1;
    info.Algorithm.Parameters.cbData = static_cast<DWORD>(parts.params.size());
    info.Algorithm.Parameters.pbData = parts.params.empty() ? nullptr : p;
    if (!parts.params.empty()) std::memcpy(p, parts.params.data(), parts.params.size());
    p += parts.params.size();
    info.PublicKey.cbData = static_cast<DWORD>(parts.key.size());
    info.PublicKey.pbData = parts.key.empty() ? nullptr : p;
    if (!parts.key.empty()) std::memcpy(p, parts.key.data(), parts.key.size());
    info.PublicKey.cUnusedBits = parts.unusedBits;
    std::memcpy(out, &info, sizeof info);
    return true;
}

std::string publicKeyInfoToSpki(const CERT_PUBLIC_KEY_INFO* info) {
    if (!info || !info->Algorithm.pszObjId) return {};
    if (info->Algorithm.Parameters.cbData && !info->Algorithm.Parameters.pbData) return {};
    if (info->PublicKey.cbData && !info->PublicKey.pbData) return {};
    if (info->PublicKey.cUnusedBits > 7) return {};
    // The 1 accepts dotted digits only, matching the text splitSpki produces.
    ASN1_OBJECT* obj = OBJ_txt2obj(info->Algorithm.pszObjId, 1);
    if (!obj) {
        ERR_clear_error();
        return {};
    }
    // A null pointer here makes i2d_ASN1_OBJECT allocate the output, which is why it goes back
    // through OPENSSL_free.
    unsigned char* oidDer = nullptr;
    int n = i2d_ASN1_OBJECT(obj, &oidDer);
    ASN1_OBJECT_free(obj);
    if (n <= 0) return {};
    std::string alg(reinterpret_cast<char*>(oidDer), static_cast<size_t>(n));
    OPENSSL_free(oidDer);
    if (info->Algorithm.Parameters.cbData) {
        std::string params(reinterpret_cast<const char*>(info->Algorithm.Parameters.pbData),
                           info->Algorithm.Parameters.cbData);
        unsigned char tag;
        size_t cp, cl;
        // The parameters must be exactly one DER element.
        if (!readTlv(params, 0, params.size(), &tag, &cp, &cl) || cp + cl != params.size()) return {};
        alg += params;
    }
    // Puts back the leading unused-bits byte that splitSpki took off the key.
    std::string bits(1, static_cast<char>(info->PublicKey.cUnusedBits));
    if (info->PublicKey.cbData)
        bits.append(reinterpret_cast<const char*>(info->PublicKey.pbData), info->PublicKey.cbData);
    return derElement(0x30, derElement(0x30, alg) + derElement(0x03, bits));
}

}  // namespace softcsp
