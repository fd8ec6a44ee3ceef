// Where the soft CSP is as strict as CryptoAPI: what a failed call leaves in an out-parameter,
// certificate identifiers compared by their bytes, and the key link of the personal store.
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "msg_support.h"

using namespace msgtest;

namespace {

// The value the strict test mode leaves behind, as its README gives it.
constexpr uint64_t kPoison = 0x0BADC0DEDEADBEEFull;
constexpr uint64_t kCallerValue = 0x1234;

// Sets or clears SOFTCSP_STRICT for one scope.
class StrictMode {
public:
    explicit StrictMode(bool on) {
        if (on) {
            ::setenv("SOFTCSP_STRICT", "1", 1);
        } else {
            ::unsetenv("SOFTCSP_STRICT");
        }
    }
    ~StrictMode() { ::unsetenv("SOFTCSP_STRICT"); }
};

// One handle of any kind in a 64-bit slot, so that one table holds every entry point.
template <class H, class Call>
BOOL viaSlot(uint64_t* slot, Call call) {
    H value;
    if constexpr (std::is_pointer_v<H>) {
        value = reinterpret_cast<H>(static_cast<uintptr_t>(*slot));
    } else {
        value = static_cast<H>(*slot);
    }
    BOOL ok = call(&value);
    if constexpr (std::is_pointer_v<H>) {
        *slot = reinterpret_cast<uintptr_t>(value);
    } else {
        *slot = static_cast<uint64_t>(value);
    }
    return ok;
}

PCCERT_CONTEXT bareContext(const std::string& container) {
    const std::string der = home().certificate(container);
    return api().CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                              static_cast<DWORD>(der.size()));
}

struct FailedCall {
    const char* name;
    std::function<BOOL(uint64_t*)> call;
};

// Every entry point that hands out a handle through an out-parameter, made to fail.
std::vector<FailedCall> failedCalls() {
    const Csp& c = api();
    return {
        {"CryptAcquireContextA",
         [&c](uint64_t* slot) {
             return viaSlot<HCRYPTPROV>(slot, [&](HCRYPTPROV* out) {
                 return c.CryptAcquireContextA(out, "nobody", csp::kProviderName, csp::PROV_GOST_2012_256,
                                               csp::CRYPT_SILENT);
             });
         }},
        {"CryptAcquireContextA by fault",
         [&c](uint64_t* slot) {
             ::setenv("SOFTCSP_FAULT", "CryptAcquireContextA:0x80090020", 1);
             BOOL ok = viaSlot<HCRYPTPROV>(slot, [&](HCRYPTPROV* out) {
                 return c.CryptAcquireContextA(out, nullptr, csp::kProviderName, csp::PROV_GOST_2012_256,
                                               csp::CRYPT_VERIFYCONTEXT);
             });
             ::unsetenv("SOFTCSP_FAULT");
             return ok;
         }},
        {"CryptGetUserKey",
         [&c](uint64_t* slot) {
             Signer s("bob", "");
             return viaSlot<HCRYPTKEY>(slot, [&](HCRYPTKEY* out) { return c.CryptGetUserKey(s.prov, 2, out); });
         }},
        {"CryptCreateHash",
         [&c](uint64_t* slot) {
             Signer s("bob", "");
             return viaSlot<HCRYPTHASH>(slot,
                                        [&](HCRYPTHASH* out) { return c.CryptCreateHash(s.prov, 0x8004, 0, 0, out); });
         }},
        {"CertAddCertificateContextToStore",
         [&c](uint64_t* slot) {
             PCCERT_CONTEXT cert = bareContext("bob");
             HCERTSTORE mem =
                 c.CertOpenStore(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
             c.CertAddCertificateContextToStore(mem, cert, csp::CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
             BOOL ok = viaSlot<PCCERT_CONTEXT>(slot, [&](PCCERT_CONTEXT* out) {
                 return c.CertAddCertificateContextToStore(mem, cert, 1 /* new only */, out);
             });
             c.CertCloseStore(mem, 0);
             c.CertFreeCertificateContext(cert);
             return ok;
         }},
        {"CryptAcquireCertificatePrivateKey",
         [&c](uint64_t* slot) {
             PCCERT_CONTEXT cert = bareContext("bob");
             DWORD kind = 0;
             BOOL mustFree = 0;
             BOOL ok = viaSlot<HCRYPTPROV>(slot, [&](HCRYPTPROV* out) {
                 return c.CryptAcquireCertificatePrivateKey(cert, 0, nullptr, out, &kind, &mustFree);
             });
             c.CertFreeCertificateContext(cert);
             return ok;
         }},
        {"CertGetCertificateChain",
         [&c](uint64_t* slot) {
             PCCERT_CONTEXT cert = bareContext("bob");
             BOOL ok = viaSlot<PCCERT_CHAIN_CONTEXT>(slot, [&](PCCERT_CHAIN_CONTEXT* out) {
                 return c.CertGetCertificateChain(nullptr, cert, nullptr, nullptr, nullptr, 0, nullptr, out);
             });
             c.CertFreeCertificateContext(cert);
             return ok;
         }},
        {"CadesSignHash",
         [&c](uint64_t* slot) {
             CADES_SIGN_MESSAGE_PARA para{};
             return viaSlot<CRYPT_DATA_BLOB*>(slot, [&](CRYPT_DATA_BLOB** out) {
                 return c.CadesSignHash(&para, reinterpret_cast<const BYTE*>("h"), 1, csp::szOID_RSA_data, out);
             });
         }},
    };
}

TEST(FailedCalls, LeaveTheCallersValueByDefault) {
    StrictMode mode(false);
    for (const FailedCall& fc : failedCalls()) {
        uint64_t slot = kCallerValue;
        EXPECT_FALSE(fc.call(&slot)) << fc.name;
        EXPECT_EQ(slot, kCallerValue) << fc.name;
    }
}

TEST(FailedCalls, LeaveThePoisonInStrictMode) {
    StrictMode mode(true);
    for (const FailedCall& fc : failedCalls()) {
        uint64_t slot = 0;
        EXPECT_FALSE(fc.call(&slot)) << fc.name;
        EXPECT_EQ(slot, kPoison) << fc.name;
    }
}

// Verification information may come with a failure, so a failure without any leaves the
// caller's pointer as it was, in strict mode too.
TEST(FailedCalls, VerificationInformationIsNeverMadeUp) {
    StrictMode mode(true);
    CADES_VERIFY_MESSAGE_PARA para{};
    CADES_VERIFICATION_INFO* info = nullptr;
    EXPECT_FALSE(api().CadesVerifyHash(&para, 0, reinterpret_cast<const BYTE*>("x"), 1, nullptr, 0, nullptr, &info));
    EXPECT_EQ(info, nullptr);
}

struct Release {
    const char* name;
    std::function<bool()> releasePoison;  // true when the release was refused
};

std::vector<Release> releases() {
    const Csp& c = api();
    auto p = [](auto type) { return reinterpret_cast<decltype(type)>(static_cast<uintptr_t>(kPoison)); };
    return {
        {"CryptReleaseContext", [&c] { return !c.CryptReleaseContext(kPoison, 0); }},
        {"CryptDestroyKey", [&c] { return !c.CryptDestroyKey(kPoison); }},
        {"CryptDestroyHash", [&c] { return !c.CryptDestroyHash(kPoison); }},
        {"CertFreeCertificateContext", [&c, p] { return !c.CertFreeCertificateContext(p(PCCERT_CONTEXT{})); }},
        {"CertFreeCertificateChain",
         [&c, p] {
             c.CertFreeCertificateChain(p(PCCERT_CHAIN_CONTEXT{}));
             return c.GetLastError() == csp::E_INVALIDARG;
         }},
        {"CryptMsgClose", [&c, p] { return !c.CryptMsgClose(p(HCRYPTMSG{})); }},
        {"CertCloseStore", [&c, p] { return !c.CertCloseStore(p(HCERTSTORE{}), 0); }},
        {"LocalFree", [&c, p] { return c.LocalFree(p(HLOCAL{})) != nullptr; }},
        {"CadesFreeVerificationInfo",
         [&c, p] { return !c.CadesFreeVerificationInfo(p(static_cast<CADES_VERIFICATION_INFO*>(nullptr))); }},
    };
}

// Outside strict mode the value is only an unknown handle, refused as any other.
TEST(ReleasedPoison, IsRefusedByDefault) {
    StrictMode mode(false);
    for (const Release& r : releases()) EXPECT_TRUE(r.releasePoison()) << r.name;
}

// In strict mode a caller releasing what a failed call left cannot go unnoticed.
TEST(ReleasedPoisonDeathTest, EndsTheProcessInStrictMode) {
    for (const Release& r : releases()) {
        EXPECT_DEATH(
            {
                ::setenv("SOFTCSP_STRICT", "1", 1);
                r.releasePoison();
            },
            std::string(r.name) + " was given the value that a failed call left")
            << r.name;
    }
}

// A certificate identifier names its issuer by the encoded bytes: the same name in another
// string type or case is another issuer, as CryptoAPI compares name blobs.
TEST(FindByIdentifier, IssuerComparedByItsEncodedBytes) {
    const Csp& c = api();
    Signer s("alice", "1111");
    const CERT_NAME_BLOB& issuer = s.cert->pCertInfo->Issuer;
    const std::string original(reinterpret_cast<const char*>(issuer.pbData), issuer.cbData);
    // The common name's string, "Alice", follows the attribute type 2.5.4.3.
    const std::string cnType("\x06\x03\x55\x04\x03", 5);
    const size_t at = original.find(cnType);
    ASSERT_NE(at, std::string::npos);
    const size_t tag = at + cnType.size();
    ASSERT_EQ(original.substr(tag + 2, 5), "Alice");
    struct Case {
        const char* name;
        std::string issuerBytes;
        bool found;
    };
    std::string otherType = original, otherCase = original;
    otherType[tag] = otherType[tag] == 0x13 ? 0x0C : 0x13;  // PrintableString <-> UTF8String
    otherCase.replace(tag + 2, 5, "ALICE");
    const Case cases[] = {
        {"same bytes", original, true}, {"other string type", otherType, false}, {"other case", otherCase, false}};
    HCERTSTORE my = c.CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(my, nullptr);
    for (const Case& tc : cases) {
        CERT_ID id{};
        id.dwIdChoice = csp::CERT_ID_ISSUER_SERIAL_NUMBER;
        id.IssuerSerialNumber.Issuer = {static_cast<DWORD>(tc.issuerBytes.size()),
                                        reinterpret_cast<BYTE*>(const_cast<char*>(tc.issuerBytes.data()))};
        id.IssuerSerialNumber.SerialNumber = s.cert->pCertInfo->SerialNumber;
        PCCERT_CONTEXT found =
            c.CertFindCertificateInStore(my, csp::kEncoding, 0, csp::CERT_FIND_CERT_ID, &id, nullptr);
        EXPECT_EQ(found != nullptr, tc.found) << tc.name;
        if (found == nullptr) {
            EXPECT_EQ(c.GetLastError(), csp::CRYPT_E_NOT_FOUND) << tc.name;
        }
        c.CertFreeCertificateContext(found);
    }
    c.CertCloseStore(my, 0);
}

}  // namespace
