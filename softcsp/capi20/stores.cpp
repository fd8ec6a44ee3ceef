// Certificate stores: memory stores, and system stores loaded from the soft CSP's home.
#include <cstring>

#include "capi20_internal.h"

using namespace softcsp::capi20;

namespace {

struct Store {
    std::mutex mutex;
    std::vector<PCCERT_CONTEXT> certs;  // owned by the store
};

Registry gStores;

Store* storeOf(HCERTSTORE h) { return h != nullptr && gStores.contains(h) ? static_cast<Store*>(h) : nullptr; }

// A snapshot of a store of the home; the personal store's certificates carry their key links.
HCERTSTORE newStore(const std::string& name) {
    auto* s = new Store;
    if (!name.empty()) {
        for (const std::string& der : softcsp::storeCertificates(name)) {
            PCCERT_CONTEXT c = createContext(reinterpret_cast<const unsigned char*>(der.data()), der.size(), s);
            if (c == nullptr) continue;  // a damaged file in the home is skipped
            if (name == "MY") setKeyLink(c, softcsp::linkedContainerDir(der));
            s->certs.push_back(c);
        }
    }
    gStores.add(s);
    return s;
}

bool sameCert(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// A new context of the same certificate with the same key link.
PCCERT_CONTEXT copyFor(Store* s, PCCERT_CONTEXT c) {
    PCCERT_CONTEXT copy = createContext(c->pbCertEncoded, c->cbCertEncoded, s);
    if (copy != nullptr) {
        setKeyLink(copy, keyLink(c));
        setKeyContext(copy, keyContextOf(c));
    }
    return copy;
}

bool findMatches(PCCERT_CONTEXT c, DWORD findType, const void* para) {
    constexpr DWORD CERT_FIND_ANY = 0;
    constexpr DWORD CERT_FIND_EXISTING = 0x000D0000;
    switch (findType) {
        case CERT_FIND_ANY: return true;
        case CERT_FIND_EXISTING:
            return para != nullptr && contextValid(static_cast<PCCERT_CONTEXT>(para)) &&
                   sameCert(c, static_cast<PCCERT_CONTEXT>(para));
        case csp::CERT_FIND_CERT_ID: {
            Own<X509> x = parseCertificate(c->pbCertEncoded, c->cbCertEncoded);
            return certMatchesId(x.get(), static_cast<const CERT_ID*>(para));
        }
        default: return false;
    }
}

bool addToStore(HCERTSTORE store, PCCERT_CONTEXT cert, DWORD disposition, PCCERT_CONTEXT* out) {
    if (softcsp::faultHit("CertAddCertificateContextToStore")) return false;
    // Dispositions 1 new, 2 use existing, 3 replace existing, 4 always, 5 to 7 variants of 2/3.
    constexpr DWORD ADD_NEW = 1, REPLACE_EXISTING = 3, ADD_ALWAYS = 4, ADD_NEWER_INHERIT_PROPERTIES = 7;
    constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
    Store* s = storeOf(store);
    if (s == nullptr || !contextValid(cert) || disposition < ADD_NEW || disposition > ADD_NEWER_INHERIT_PROPERTIES)
        return fail(csp::E_INVALIDARG, false);
    std::lock_guard<std::mutex> lock(s->mutex);
    auto existing = s->certs.end();
    for (auto it = s->certs.begin(); it != s->certs.end(); ++it)
        if (sameCert(*it, cert)) existing = it;
    PCCERT_CONTEXT kept = nullptr;
    if (existing != s->certs.end() && disposition != ADD_ALWAYS) {
        if (disposition == ADD_NEW) return fail(CRYPT_E_EXISTS, false);
        // Same bytes: the stored context stays; a replacement brings the new one's key link,
        // the other dispositions add it only where the stored one has none.
        kept = *existing;
        const std::string link = keyLink(cert);
        if (disposition == REPLACE_EXISTING || keyLink(kept).empty()) setKeyLink(kept, link);
    } else {
        kept = copyFor(s, cert);
        if (kept == nullptr) return false;
        s->certs.push_back(kept);
    }
    if (out != nullptr) {
        *out = copyFor(s, kept);
        if (*out == nullptr) return false;
    }
    return true;
}

}  // namespace

namespace softcsp::capi20 {

bool storeValid(HCERTSTORE store) { return storeOf(store) != nullptr; }

std::vector<PCCERT_CONTEXT> storeContextCopies(HCERTSTORE store) {
    std::vector<PCCERT_CONTEXT> out;
    Store* s = storeOf(store);
    if (s == nullptr) return out;
    std::lock_guard<std::mutex> lock(s->mutex);
    for (PCCERT_CONTEXT c : s->certs)
        if (PCCERT_CONTEXT copy = copyFor(s, c)) out.push_back(copy);
    return out;
}

std::vector<Own<X509>> storeX509s(HCERTSTORE store) {
    std::vector<Own<X509>> out;
    Store* s = storeOf(store);
    if (s == nullptr) return out;
    std::lock_guard<std::mutex> lock(s->mutex);
    for (PCCERT_CONTEXT c : s->certs) {
        Own<X509> x = parseCertificate(c->pbCertEncoded, c->cbCertEncoded);
        if (x) out.push_back(std::move(x));
    }
    return out;
}

}  // namespace softcsp::capi20

extern "C" {

CertOpenStore_t CertOpenStore;
CertOpenSystemStoreA_t CertOpenSystemStoreA;
CertCloseStore_t CertCloseStore;
CertAddCertificateContextToStore_t CertAddCertificateContextToStore;
CertFindCertificateInStore_t CertFindCertificateInStore;

HCERTSTORE CertOpenStore(const char* storeProvider, DWORD encoding, HCRYPTPROV prov, DWORD flags, const void* para) {
    if (softcsp::faultHit("CertOpenStore")) return nullptr;
    (void)encoding;
    (void)prov;
    (void)flags;
    constexpr uintptr_t CERT_STORE_PROV_SYSTEM_A = 9;
    const auto kind = reinterpret_cast<uintptr_t>(storeProvider);
    if (kind == csp::CERT_STORE_PROV_MEMORY) return newStore("");
    if (kind == CERT_STORE_PROV_SYSTEM_A && para != nullptr && *static_cast<const char*>(para) != 0)
        return newStore(static_cast<const char*>(para));
    return fail(csp::E_INVALIDARG, static_cast<HCERTSTORE>(nullptr));
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV prov, const char* name) {
    if (softcsp::faultHit("CertOpenSystemStoreA")) return nullptr;
    (void)prov;
    if (name == nullptr || *name == 0) return fail(csp::E_INVALIDARG, static_cast<HCERTSTORE>(nullptr));
    return newStore(name);
}

BOOL CertCloseStore(HCERTSTORE store, DWORD flags) {
    softcsp::refusePoison(store, "CertCloseStore");
    if (softcsp::faultHit("CertCloseStore")) return 0;
    (void)flags;
    if (store == nullptr) return 1;
    if (!gStores.remove(store)) return fail(csp::E_INVALIDARG, 0);
    auto* s = static_cast<Store*>(store);
    for (PCCERT_CONTEXT c : s->certs) releaseContext(c);
    delete s;
    return 1;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT cert, DWORD disposition, PCCERT_CONTEXT* out) {
    PCCERT_CONTEXT added = nullptr;
    const bool ok = addToStore(store, cert, disposition, out ? &added : nullptr);
    return softcsp::handOut(out, added, ok);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                          const void* para, PCCERT_CONTEXT previous) {
    if (softcsp::faultHit("CertFindCertificateInStore")) return nullptr;
    (void)encoding;
    (void)findFlags;
    Store* s = storeOf(store);
    if (s == nullptr || (previous != nullptr && !contextValid(previous)))
        return fail(csp::E_INVALIDARG, static_cast<PCCERT_CONTEXT>(nullptr));
    constexpr DWORD CERT_FIND_ANY = 0, CERT_FIND_EXISTING = 0x000D0000;
    if (findType != CERT_FIND_ANY && findType != CERT_FIND_EXISTING && findType != csp::CERT_FIND_CERT_ID) {
        if (previous != nullptr) releaseContext(previous);
        return fail(csp::E_INVALIDARG, static_cast<PCCERT_CONTEXT>(nullptr));
    }
    if (findType != CERT_FIND_ANY && para == nullptr)
        return fail(csp::E_INVALIDARG, static_cast<PCCERT_CONTEXT>(nullptr));
    PCCERT_CONTEXT found = nullptr;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        size_t start = 0;
        if (previous != nullptr) {
            // Continue after the store's copy of the previous result.
            start = s->certs.size();
            for (size_t i = 0; i < s->certs.size(); ++i)
                if (sameCert(s->certs[i], previous)) {
                    start = i + 1;
                    break;
                }
        }
        for (size_t i = start; i < s->certs.size() && found == nullptr; ++i)
            if (findMatches(s->certs[i], findType, para)) found = copyFor(s, s->certs[i]);
    }
    // The previous context is always released, as the caller hands it over.
    if (previous != nullptr) releaseContext(previous);
    if (found == nullptr) return fail(csp::CRYPT_E_NOT_FOUND, static_cast<PCCERT_CONTEXT>(nullptr));
    return found;
}

}  // extern "C"
