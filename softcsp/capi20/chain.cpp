// Certificate chains, built and checked by OpenSSL against the home's trusted roots,
// intermediates and revocation lists. Every problem found becomes a trust error bit; the
// build itself fails only for bad arguments.
#include <map>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "capi20_internal.h"

using namespace softcsp::capi20;

namespace {

// The records behind CERT_CHAIN_CONTEXT, in the published layout.
struct ChainElement {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;
    void* pIssuanceUsage;
    void* pApplicationUsage;
    const wchar_t* pwszExtendedErrorInfo;
};

// rgpElement borrows the pointer array kept in ChainRecord, so this record owns no memory and is
// valid just as long as the ChainRecord around it.
struct SimpleChain {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    ChainElement** rgpElement;
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};

// The public context comes first, so the address of head is also the address of this struct. The
// fields after it extend the record, and getChain sets head.cbSize to the size of the whole struct
// to cover them.
struct ChainContext {
    CERT_CHAIN_CONTEXT head;
    DWORD cLowerQualityChainContext;
    void* rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    unsigned char ChainId[16];
};

// Owns the memory behind one handle. The published records point into these members, so a record
// must stay at one address and its vectors must not grow once the pointers are set.
struct ChainRecord {
    ChainContext ctx{};  // first member: the handle is its address
    SimpleChain simple{};
    // The public context wants an array of chain pointers. With a single chain, this member serves
    // as that array of one.
    SimpleChain* simplePtr = nullptr;
    // Index 0 is the leaf and the last index is the end of the path. The pCertContext of an
    // element is released by hand in CertFreeCertificateChain, as no destructor here does it.
    std::vector<ChainElement> elements;
    std::vector<ChainElement*> elementPtrs;
};

// Handles that were given out and not yet freed. CertFreeCertificateChain deletes a record only
// after removing it from here, which stops a stale or foreign pointer from being cast and deleted.
Registry gChains;

constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;
constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
// Reported together when no usable list is at hand, and cleared together for an excluded root. The
// revoked bit is not part of the mask, so a root found to be revoked keeps that finding.
constexpr DWORD kRevocationBits = csp::CERT_TRUST_REVOCATION_STATUS_UNKNOWN | csp::CERT_TRUST_IS_OFFLINE_REVOCATION;

// Maps one OpenSSL verification error to trust bits. Errors that callers would handle alike share
// a result, and an unlisted code falls to the default, so no error is dropped silently.
DWORD trustBits(int err) {
    switch (err) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return csp::CERT_TRUST_IS_NOT_TIME_VALID;
        case X509_V_ERR_CERT_REVOKED: return csp::CERT_TRUST_IS_REVOKED;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return csp::CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED: return csp::CERT_TRUST_IS_UNTRUSTED_ROOT;
        case X509_V_ERR_CERT_REJECTED: return csp::CERT_TRUST_IS_EXPLICIT_DISTRUST;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        // A leaf whose issuer is missing counts as an incomplete path, not as a bad signature,
        // because there was no key to check the signature with.
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return CERT_TRUST_IS_PARTIAL_CHAIN;
        // No revocation list can be had for the certificate.
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        // An outdated or not yet valid list is treated like a missing one and sets both revocation
        // bits, while the group below sets just the unknown status.
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID: return kRevocationBits;
        // A list exists but cannot be relied on.
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
        case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
        case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD: return csp::CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        case X509_V_ERR_INVALID_NON_CA:
        case X509_V_ERR_KEYUSAGE_NO_CERTSIGN: return csp::CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
        case X509_V_ERR_INVALID_PURPOSE: return csp::CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        case X509_V_ERR_PERMITTED_VIOLATION: return csp::CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
        case X509_V_ERR_EXCLUDED_VIOLATION: return csp::CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
        case X509_V_ERR_SUBTREE_MINMAX:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
        case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
        case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX: return csp::CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
        case X509_V_ERR_INVALID_POLICY_EXTENSION: return csp::CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
        case X509_V_ERR_NO_EXPLICIT_POLICY: return csp::CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY;
        default: return csp::CERT_TRUST_INVALID_EXTENSION;  // anything else the certificate itself carries
    }
}

// Carries results from the verify callback back to getChain, which lends its address to the
// OpenSSL context for the duration of the check.
struct Findings {
    // Trust bits by position in the chain, where depth 0 is the leaf. Depths without a problem
    // have no entry.
    std::map<int, DWORD> byDepth;
    // Not read by the callback. getChain applies it afterwards, when the length of the chain and
    // its last certificate are known.
    bool excludeRoot = false;
};

// Verify callback. OpenSSL calls it with ok set to 0 for a problem; the problem is recorded and 1
// is returned to override it, so the check runs on to the next certificate.
int collect(int ok, X509_STORE_CTX* ctx) {
    if (ok) return 1;
    auto* f = static_cast<Findings*>(X509_STORE_CTX_get_app_data(ctx));
    const int err = X509_STORE_CTX_get_error(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    // Bits are combined, since one certificate can fail in several ways: expired and untrusted at
    // depth 1 leaves both bits in byDepth[1].
    if (f != nullptr) f->byDepth[depth] |= trustBits(err);
    return 1;  // keep going, so that every problem is found
}

// Parses the certificates of a named home store. An entry that does not parse is left out and does
// not fail the chain.
std::vector<Own<X509>> homeCertificates(const char* store) {
    std::vector<Own<X509>> out;
    for (const std::string& der : softcsp::storeCertificates(store)) {
        Own<X509> x = parseCertificate(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        if (x) out.push_back(std::move(x));
    }
    return out;
}

// Compares names only and does not check the signature, so a true result means self-issued and is
// no proof that the certificate signed itself.
bool selfIssued(X509* x) { return X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0; }

}  // namespace

extern "C" {

CertGetCertificateChain_t CertGetCertificateChain;
CertFreeCertificateChain_t CertFreeCertificateChain;
CertFreeCertificateChainEngine_t CertFreeCertificateChainEngine;

}  // extern "C"

namespace {

// Verifies the certificate, then copies the path and the findings into a ChainRecord. A return of
// 1 means that a chain was built, not that it is trusted; the caller has to read TrustStatus.
// Besides bad arguments, a failure to set up the OpenSSL objects returns 0.
BOOL getChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, FILETIME* time, HCERTSTORE additional,
              CERT_CHAIN_PARA* para, DWORD flags, void* reserved, PCCERT_CHAIN_CONTEXT* out) {
    if (softcsp::faultHit("CertGetCertificateChain")) return 0;
    constexpr uintptr_t HCCE_LOCAL_MACHINE = 1;
    if (out == nullptr || para == nullptr || reserved != nullptr || !contextValid(cert) ||
        (engine != nullptr && reinterpret_cast<uintptr_t>(engine) != HCCE_LOCAL_MACHINE) ||
        (additional != nullptr && !storeValid(additional)))
        return fail(csp::E_INVALIDARG, 0);
    // The present time applies unless the caller names another moment, against which certificates
    // and revocation lists are then judged.
    time_t at = ::time(nullptr);
    if (time != nullptr && !fileTimeToUnix(*time, &at)) return fail(csp::E_INVALIDARG, 0);
    Own<X509> leaf = contextX509(cert);
    if (!leaf) return fail(csp::E_INVALIDARG, 0);
    ERR_clear_error();

    // Locals are destroyed in reverse order, so ctx goes first and the store, stacks and leaf that
    // it refers to outlive it.
    Own<X509_STORE> trusted(X509_STORE_new());
    Own<STACK_OF(X509)> untrusted(sk_X509_new_null());
    Own<STACK_OF(X509_CRL)> crls(sk_X509_CRL_new_null());
    Own<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!trusted || !untrusted || !crls || !ctx) return fail(csp::NTE_BAD_DATA, 0);
    // These are the trust anchors. The store takes its own reference to each certificate, so the
    // temporary vector may free its own.
    for (Own<X509>& x : homeCertificates("ROOT")) X509_STORE_add_cert(trusted.get(), x.get());
    // Adds certificates that may help to complete a path but give no trust. The stack stores the
    // bare pointer, so ownership is released only after a successful push; otherwise the vector
    // still frees the certificate.
    auto addUntrusted = [&](std::vector<Own<X509>> xs) {
        for (Own<X509>& x : xs)
            if (sk_X509_push(untrusted.get(), x.get())) x.release();
    };
    addUntrusted(homeCertificates("CA"));
    addUntrusted(homeCertificates("MY"));
    if (additional != nullptr) addUntrusted(storeX509s(additional));
    for (const std::string& der : softcsp::revocationLists()) {
        // d2i_X509_CRL moves the pointer it is given, hence the separate variable. A list that
        // does not parse is skipped.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
        if (crl != nullptr && !sk_X509_CRL_push(crls.get(), crl)) X509_CRL_free(crl);
    }
    ERR_clear_error();

    Findings findings;
    findings.excludeRoot = (flags & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) != 0;
    if (!X509_STORE_CTX_init(ctx.get(), trusted.get(), leaf.get(), untrusted.get())) return fail(csp::NTE_BAD_DATA, 0);
    // Neither the list stack nor findings is handed over; both are lent and must live until the
    // check is done. Callback and application data are set after X509_STORE_CTX_init, which would
    // reset them.
    X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
    X509_STORE_CTX_set_verify_cb(ctx.get(), collect);
    X509_STORE_CTX_set_app_data(ctx.get(), &findings);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(param, at);
    // CRL_CHECK alone looks at the leaf, and CRL_CHECK_ALL extends it to the whole path. If a
    // caller combines a chain flag with the end certificate flag, the wider check wins.
    if (flags & (csp::CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                 CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY))
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    else if (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT)
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK);
    // The result is ignored because collect overrides the errors; what matters is in findings and
    // in the chain that was built.
    X509_verify_cert(ctx.get());
    ERR_clear_error();

    Own<STACK_OF(X509)> chain(X509_STORE_CTX_get1_chain(ctx.get()));
    // Without a path from OpenSSL, the answer is a chain of one element holding the leaf, so the
    // findings still have an element to sit on.
    if (!chain || sk_X509_num(chain.get()) == 0) {
        chain.reset(sk_X509_new_null());
        if (!chain || !sk_X509_push(chain.get(), leaf.get())) return fail(csp::NTE_BAD_DATA, 0);
        // The stack and leaf now both hold this certificate, so it needs a second reference.
        X509_up_ref(leaf.get());
    }

    auto r = std::make_unique<ChainRecord>();
    const int n = sk_X509_num(chain.get());
    // Sized once, before addresses of elements are taken below.
    r->elements.resize(static_cast<size_t>(n));
    DWORD all = 0;
    for (int i = 0; i < n; ++i) {
        X509* x = sk_X509_value(chain.get(), i);
        ChainElement& e = r->elements[static_cast<size_t>(i)];
        e.cbSize = sizeof(ChainElement);
        unsigned char* der = nullptr;
        int len = i2d_X509(x, &der);
        Own<unsigned char> owner(der);
        // The leaf is given back from the caller's own encoding, the others are encoded anew. If
        // that fails the context stays null, which the free function allows for.
        e.pCertContext = i == 0 ? createContext(cert->pbCertEncoded, cert->cbCertEncoded, nullptr)
                                : (len > 0 ? createContext(der, static_cast<size_t>(len), nullptr) : nullptr);
        auto it = findings.byDepth.find(i);
        // The last element also takes the errors from greater depths: with n = 2, bits recorded at
        // depth 2 end up on element 1.
        DWORD bits = it != findings.byDepth.end() ? it->second : 0;
        // An error reported beyond the built chain belongs to its last element.
        if (i == n - 1)
            for (auto& [depth, more] : findings.byDepth)
                if (depth >= n) bits |= more;
        // The root is recognised as a self-issued last element. In a chain of three with no lists,
        // elements 0 and 1 keep the revocation bits and element 2 loses them. A chain of one keeps
        // them, since its certificate is also the end certificate.
        if (findings.excludeRoot && i == n - 1 && n > 1 && selfIssued(x)) bits &= ~kRevocationBits;
        e.TrustStatus.dwErrorStatus = bits;
        e.TrustStatus.dwInfoStatus = selfIssued(x) ? CERT_TRUST_IS_SELF_SIGNED : CERT_TRUST_HAS_NAME_MATCH_ISSUER;
        all |= bits;
    }
    for (ChainElement& e : r->elements) r->elementPtrs.push_back(&e);
    r->simple.cbSize = sizeof(SimpleChain);
    // The chain and the context both report the union of the element errors, so zero here means
    // that no element has one. Info bits are set on the elements alone.
    r->simple.TrustStatus.dwErrorStatus = all;
    r->simple.cElement = static_cast<DWORD>(n);
    r->simple.rgpElement = r->elementPtrs.data();
    r->simplePtr = &r->simple;
    r->ctx.head.cbSize = sizeof(ChainContext);
    r->ctx.head.TrustStatus.dwErrorStatus = all;
    r->ctx.head.cChain = 1;
    // Points at a member of the heap record, so the address still holds after the unique_ptr gives
    // the record up.
    r->ctx.head.rgpChain = reinterpret_cast<CERT_SIMPLE_CHAIN**>(&r->simplePtr);
    r->ctx.dwCreateFlags = flags;
    ChainRecord* raw = r.release();
    gChains.add(raw);
    *out = &raw->ctx.head;
    return 1;
}

}  // namespace

extern "C" {

// Builds into a local pointer and passes result and outcome on through handOut. A null out is
// forwarded as null, so that getChain rejects it as a bad argument.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, FILETIME* time, HCERTSTORE additional,
                             CERT_CHAIN_PARA* para, DWORD flags, void* reserved, PCCERT_CHAIN_CONTEXT* out) {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const bool ok = getChain(engine, cert, time, additional, para, flags, reserved, out ? &chain : nullptr) != 0;
    return softcsp::handOut(out, chain, ok);
}

// Null is ignored. A handle that is not registered, such as one already freed, sets the last error
// and is not touched.
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
    softcsp::refusePoison(chain, "CertFreeCertificateChain");
    if (softcsp::faultHit("CertFreeCertificateChain")) return;
    if (chain == nullptr || !gChains.remove(chain)) {
        if (chain != nullptr) softcsp::setLastError(csp::E_INVALIDARG);
        return;
    }
    // The cast holds because head is the first member of ctx and ctx the first member of
    // ChainRecord.
    auto* r = reinterpret_cast<ChainRecord*>(const_cast<CERT_CHAIN_CONTEXT*>(chain));
    for (ChainElement& e : r->elements)
        if (e.pCertContext != nullptr) releaseContext(e.pCertContext);
    delete r;
}

void CertFreeCertificateChainEngine(HCERTCHAINENGINE engine) {
    // Only the default engines exist here, and they are never freed.
    if (softcsp::faultHit("CertFreeCertificateChainEngine")) return;
    (void)engine;
}

}  // extern "C"
