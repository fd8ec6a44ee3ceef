// libFuzzer target for the login-token check: any bytes as a token, against one root, must be
// refused or accepted without a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelvra/auth.h"

namespace {
// A GOST 2012-256 root (tests/auth/make_tokens.sh) so that the chain code runs when a
// signature happens to verify.
const char kRoot[] = R"(-----BEGIN CERTIFICATE-----
MIIBcjCCAR2gAwIBAgICEAAwDAYIKoUDBwEBAwIFADAbMRkwFwYDVQQDDBBLZWx2
cmEgVGVzdCBSb290MB4XDTI2MDEwMTAwMDAwMFoXDTM2MDEwMTAwMDAwMFowGzEZ
MBcGA1UEAwwQS2VsdnJhIFRlc3QgUm9vdDBmMB8GCCqFAwcBAQEBMBMGByqFAwIC
IwEGCCqFAwcBAQICA0MABEDWFxUI4ec3oDgue/3+J2x390ZXWKYyBcut6A7aLQj/
j4ZXalhh2X6chQDVlDameKuQuaeGd1QHwnGi0Ks3OmYto0IwQDAPBgNVHRMBAf8E
BTADAQH/MA4GA1UdDwEB/wQEAwIBBjAdBgNVHQ4EFgQUAgFJ+Mcc0yoeyQ2TpXQe
+d28irwwDAYIKoUDBwEBAwIFAANBAFQLoioAv0DtXOdu03YUrfmrE9Lb72I9M55B
seZvWq1AbpqRAFwPMgFKO3c+H7fwC/37e2Dv/f207+NX7FAi6Qk=
-----END CERTIFICATE-----)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kelvra::auth::Verifier* verifier = [] {
        auto* v = new kelvra::auth::Verifier;
        v->addTrustPem(kRoot);
        return v;
    }();
    const std::string token(reinterpret_cast<const char*>(data), size);
    const auto result = verifier->verify(token, "https://portal.example.ru",
                                         "q7nXcE1sXw8pF0k3Jm2aV9tZ4yB6uR5oL1iH8gD2sWc=", 1799056800);
    (void)kelvra::auth::toJson(result);
    return 0;
}
