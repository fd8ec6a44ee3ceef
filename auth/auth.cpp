#include "kelvra/auth.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

namespace kelvra::auth {
namespace {

// A token is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxTokenBytes = 1 << 20;

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
struct CertsFreer {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertsPtr = std::unique_ptr<STACK_OF(X509), CertsFreer>;
// A stack that only borrows its certificates.
struct BorrowedCertsFreer {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using BorrowedCertsPtr = std::unique_ptr<STACK_OF(X509), BorrowedCertsFreer>;

// OpenSSL's error queue grows per thread unless emptied; a server checks tokens for ever.
struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
};

struct KeyKind {
    const char* name;
    int keyNid;
    int digestNid;
};
constexpr KeyKind kKeyKinds[] = {
    {"GOST3410-2012-256", NID_id_GostR3410_2012_256, NID_id_GostR3411_2012_256},
    {"GOST3410-2012-512", NID_id_GostR3410_2012_512, NID_id_GostR3411_2012_512},
};

bool base64Char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard, padded Base64 and nothing else; false for empty text.
bool decodeBase64(const std::string& text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > kMaxTokenBytes) return false;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            if (i + 2 < text.size()) return false;
            ++pad;
        } else if (pad != 0 || !base64Char(c)) {
            return false;
        }
    }
    out.resize(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<size_t>(n) < pad) return false;
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

std::string encodeBase64(const unsigned char* bytes, size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

bool loadGost() {
    static const bool loaded = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
        ENGINE* e = ENGINE_by_id("gost");
        if (!e) {
            ERR_clear_error();
            return false;
        }
        if (!ENGINE_init(e)) {
            ENGINE_free(e);
            ERR_clear_error();
            return false;
        }
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
        ENGINE_free(e);  // the functional reference from ENGINE_init keeps it loaded
        ERR_clear_error();
        return true;
    }();
    return loaded;
}

bool streebog256(const std::string& text, unsigned char* out) {
    const EVP_MD* md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    unsigned int n = 0;
    return md && EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) == 1 && n == 32;
}

std::string nameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 with UTF-8 kept as it is rather than escaped byte by byte.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "";
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

std::string timeText(const ASN1_TIME* t) {
    struct tm tm {};
    char buf[32];
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1 || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
    return buf;
}

std::string serialText(const X509* cert) {
    BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    char* hex = bn ? BN_bn2hex(bn.get()) : nullptr;
    if (!hex) return "";
    std::string out(hex);
    OPENSSL_free(hex);
    return out;
}

// Keeps going past a certificate's dates so that a chain that is also untrusted says so;
// the dates are judged after the rest.
int chainCallback(int ok, X509_STORE_CTX* ctx) {
    if (ok) return 1;
    const int err = X509_STORE_CTX_get_error(ctx);
    if (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID) {
        *static_cast<bool*>(X509_STORE_CTX_get_app_data(ctx)) = true;
        return 1;
    }
    return 0;
}

Result failure(Error error) {
    Result r;
    r.error = error;
    return r;
}

}  // namespace

bool gostAvailable() { return loadGost(); }

std::string signedBytes(const std::string& origin, const std::string& nonce) {
    unsigned char out[64];
    if (!loadGost() || !streebog256(origin, out) || !streebog256(nonce, out + 32)) {
        ERR_clear_error();
        return "";
    }
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

const char* errorCode(Error error) {
    switch (error) {
        case Error::None: return "";
        case Error::TokenFormat: return "ERR_TOKEN_FORMAT";
        case Error::TokenSignature: return "ERR_TOKEN_SIGNATURE";
        case Error::CertUntrusted: return "ERR_CERT_UNTRUSTED";
        case Error::CertExpired: return "ERR_CERT_EXPIRED";
        case Error::CertUsage: return "ERR_CERT_USAGE";
    }
    return "ERR_TOKEN_FORMAT";
}

std::optional<std::time_t> parseTime(const std::string& text) {
    static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != sizeof shape - 1) return std::nullopt;
    std::string compact;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (shape[i] == 'd') {
            if (c < '0' || c > '9') return std::nullopt;
            compact += c;
        } else if (c != shape[i]) {
            return std::nullopt;
        }
    }
    compact += 'Z';
    // OpenSSL checks the fields' ranges, the days of each month included.
    std::unique_ptr<ASN1_GENERALIZEDTIME, Freer<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free>> t(
        ASN1_GENERALIZEDTIME_new());
    struct tm tm {};
    if (!t || ASN1_GENERALIZEDTIME_set_string(t.get(), compact.c_str()) != 1 || ASN1_TIME_to_tm(t.get(), &tm) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return timegm(&tm);
}

std::string toJson(const Result& result) {
    nlohmann::ordered_json j;
    j["valid"] = result.valid();
    if (result.valid()) {
        const Identity& id = result.identity;
        j["subject"] = id.subject;
        j["issuer"] = id.issuer;
        j["serial"] = id.serial;
        j["notBefore"] = id.notBefore;
        j["notAfter"] = id.notAfter;
        j["certificate"] = id.certificate;
    } else {
        j["error"] = errorCode(result.error);
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct Verifier::State {
    X509_STORE* store = nullptr;
    bool anyTrust = false;
    ~State() { X509_STORE_free(store); }
};

Verifier::Verifier() : state_(std::make_unique<State>()) {
    loadGost();
    state_->store = X509_STORE_new();
}

Verifier::~Verifier() = default;

namespace {

// Every object of one kind in PEM text, each handed to `add`; the count, or -1 (and *error)
// for one that cannot be read or added.
template <class T, T* (*Read)(BIO*, T**, pem_password_cb*, void*), void (*Free)(T*), class Add>
int addEachPem(const std::string& pem, const char* what, Add add, std::string* error) {
    ClearErrors clear;
    auto fail = [&](const char* why) {
        if (error) *error = std::string("a ") + what + " in it " + why;
        return -1;
    };
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("cannot be read: out of memory");
    int count = 0;
    for (;;) {
        std::unique_ptr<T, Freer<T, Free>> item(Read(bio.get(), nullptr, nullptr, nullptr));
        if (!item) break;
        if (!add(item.get())) return fail("cannot be added");
        ++count;
    }
    // The loop ends at the end of the text, or at a block that does not parse: its Base64 or
    // its DER.
    const unsigned long last = ERR_peek_last_error();
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
        return fail("cannot be read");
    if (count == 0 && error) *error = std::string("no PEM ") + what + " in it";
    return count;
}

}  // namespace

bool Verifier::addTrustPem(const std::string& pem, std::string* error) {
    X509_STORE* store = state_->store;
    const int n = addEachPem<X509, PEM_read_bio_X509, X509_free>(
        pem, "certificate", [store](X509* cert) { return store && X509_STORE_add_cert(store, cert) == 1; }, error);
    if (n > 0) state_->anyTrust = true;
    return n > 0;
}

bool Verifier::addCrlPem(const std::string& pem, std::string* error) {
    X509_STORE* store = state_->store;
    const int n = addEachPem<X509_CRL, PEM_read_bio_X509_CRL, X509_CRL_free>(
        pem, "CRL", [store](X509_CRL* crl) { return store && X509_STORE_add_crl(store, crl) == 1; }, error);
    if (n > 0) X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    return n > 0;
}

Result Verifier::verify(const std::string& token, const std::string& origin, const std::string& nonce,
                        std::optional<std::time_t> at) const {
    ClearErrors clear;
    if (token.size() > kMaxTokenBytes) return failure(Error::TokenFormat);

    // ---- the token's members
    std::set<std::string> seen;
    bool duplicate = false;
    const nlohmann::json::parser_callback_t noteKeys = [&](int depth, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
            !seen.insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    const nlohmann::json doc = nlohmann::json::parse(token, noteKeys, false);
    // A member named twice could be read one way here and another way elsewhere.
    if (duplicate || !doc.is_object()) return failure(Error::TokenFormat);
    auto member = [&](const char* name) -> const std::string* {
        const auto it = doc.find(name);
        return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* format = member("format");
    const std::string* certText = member("unverifiedCertificate");
    const std::string* algorithm = member("algorithm");
    const std::string* signatureText = member("signature");
    if (!format || !certText || !algorithm || !signatureText || !member("appVersion") || *format != "kelvra-auth:1")
        return failure(Error::TokenFormat);
    const KeyKind* kind = nullptr;
    for (const auto& k : kKeyKinds)
        if (*algorithm == k.name) kind = &k;
    std::string certDer, cmsDer;
    if (!kind || !decodeBase64(*certText, certDer) || !decodeBase64(*signatureText, cmsDer))
        return failure(Error::TokenFormat);

    const auto* p = reinterpret_cast<const unsigned char*>(certDer.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
    if (!cert || p != reinterpret_cast<const unsigned char*>(certDer.data()) + certDer.size())
        return failure(Error::TokenFormat);
    ASN1_OBJECT* keyAlg = nullptr;
    if (X509_PUBKEY_get0_param(&keyAlg, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(cert.get())) != 1 ||
        OBJ_obj2nid(keyAlg) != kind->keyNid)
        return failure(Error::TokenFormat);

    p = reinterpret_cast<const unsigned char*>(cmsDer.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cmsDer.size())));
    if (!cms || p != reinterpret_cast<const unsigned char*>(cmsDer.data()) + cmsDer.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return failure(Error::TokenFormat);
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (CMS_is_detached(cms.get()) != 1 || OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data ||
        sk_CMS_SignerInfo_num(signers) != 1)
        return failure(Error::TokenFormat);

    // ---- the signature, by the token's own certificate, over this origin and nonce
    if (origin.empty() || nonce.empty()) return failure(Error::TokenSignature);
    const std::string bytes = signedBytes(origin, nonce);
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    X509_ALGOR* digestAlg = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlg, nullptr);
    const ASN1_OBJECT* digestObj = nullptr;
    if (digestAlg) X509_ALGOR_get0(&digestObj, nullptr, nullptr, digestAlg);
    if (bytes.empty() || !digestObj || OBJ_obj2nid(digestObj) != kind->digestNid ||
        CMS_SignerInfo_cert_cmp(signer, cert.get()) != 0)
        return failure(Error::TokenSignature);
    BorrowedCertsPtr signerCerts(sk_X509_new_null());
    BioPtr content(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!signerCerts || !content || !sk_X509_push(signerCerts.get(), cert.get()) ||
        CMS_verify(cms.get(), signerCerts.get(), nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return failure(Error::TokenSignature);

    // ---- the certificate: chain to a trusted root, dates, then its key's usage
    if (!state_->store || !state_->anyTrust) return failure(Error::CertUntrusted);
    CertsPtr carried(CMS_get1_certs(cms.get()));
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    bool outOfDate = false;
    if (!ctx || X509_STORE_CTX_init(ctx.get(), state_->store, cert.get(), carried.get()) != 1)
        return failure(Error::CertUntrusted);
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), at ? *at : std::time(nullptr));
    X509_STORE_CTX_set_app_data(ctx.get(), &outOfDate);
    X509_STORE_CTX_set_verify_cb(ctx.get(), chainCallback);
    if (X509_verify_cert(ctx.get()) != 1) return failure(Error::CertUntrusted);
    if (outOfDate) return failure(Error::CertExpired);
    if ((X509_get_key_usage(cert.get()) & KU_DIGITAL_SIGNATURE) == 0) return failure(Error::CertUsage);

    Result r;
    r.error = Error::None;
    r.identity.subject = nameText(X509_get_subject_name(cert.get()));
    r.identity.issuer = nameText(X509_get_issuer_name(cert.get()));
    r.identity.serial = serialText(cert.get());
    r.identity.notBefore = timeText(X509_get0_notBefore(cert.get()));
    r.identity.notAfter = timeText(X509_get0_notAfter(cert.get()));
    r.identity.certificate = encodeBase64(reinterpret_cast<const unsigned char*>(certDer.data()), certDer.size());
    return r;
}

}  // namespace kelvra::auth
