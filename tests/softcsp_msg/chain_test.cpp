// Certificate chains against the home's trusted roots, intermediates and revocation lists.
#include <gtest/gtest.h>

#include "msg_support.h"

using namespace msgtest;

namespace {

// root -> inter -> {end, expired, revoked}; lonely-root (trusted, no CRL) -> lonely-end;
// selfie: self-signed, not trusted.
void makePki() {
    // The whole set is built once per process, by whichever test calls first. The flag is set
    // before the work, so a failed build is not tried again.
    static bool done = false;
    if (done) return;
    done = true;
    const testsupport::SoftCspHome& h = home();
    // Issuers come before the certificates they sign: root, then inter, then the three below it.
    h.createContainer("root", {"--ca", "--subject", "CN=Root CA,O=Kelvra,C=RU"});
    h.createContainer("inter", {"--ca", "--issuer", "root", "--subject", "CN=Inter CA,O=Kelvra,C=RU"});
    h.createContainer("end", {"--issuer", "inter", "--subject", "CN=End,C=RU"});
    // Valid for ten days from 2020-01-01, so it is long out of date while the rest of its chain is
    // good.
    h.createContainer("expired",
                      {"--issuer", "inter", "--not-before", "2020-01-01", "--days", "10", "--subject", "CN=Old,C=RU"});
    h.createContainer("revoked", {"--issuer", "inter", "--subject", "CN=Revoked,C=RU"});
    h.createContainer("selfie", {"--subject", "CN=Selfie,C=RU"});
    h.createContainer("lonely-root", {"--ca", "--subject", "CN=Lonely Root,C=RU"});
    h.createContainer("lonely-end", {"--issuer", "lonely-root", "--subject", "CN=Lonely End,C=RU"});
    // --no-store, and no add-ca further down, keep this issuer out of reach of the chain search
    // until a test supplies it.
    h.createContainer("hidden-ca", {"--ca", "--issuer", "root", "--no-store", "--subject", "CN=Hidden CA,C=RU"});
    h.createContainer("hidden-end", {"--issuer", "hidden-ca", "--no-store", "--subject", "CN=Hidden End,C=RU"});
    // Issued by "end", which is no CA: the tool refuses that, so OpenSSL issues it.
    h.createContainer("below-end", {"--no-cert"});
    const std::string endKey = scratch("end.key"), endPem = scratch("end.pem"), key = scratch("below-end.key");
    // openssl needs both private keys as files: the one of "end" to sign the certificate, the one
    // of "below-end" to sign the request.
    h.mustTool({"export-key", "end", endKey});
    h.mustTool({"export-key", "below-end", key});
    h.mustTool({"export-cert", "end", scratch("end.der")});
    writeFile(scratch("below-end.ext"), "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n");
    std::string log;
    // Turns end's certificate into PEM, makes a request with below-end's own key, then signs it
    // with end's key. The result has a sound signature, so the CA constraint is what the chain
    // check has to object to.
    EXPECT_EQ(sh("openssl x509 -inform DER -in " + scratch("end.der") + " -out " + endPem +
                     " && openssl req -engine gost -new -key " + key + " -subj '/CN=Below End/C=RU' -out " +
                     scratch("below-end.csr") + " && openssl x509 -engine gost -req -in " + scratch("below-end.csr") +
                     " -CA " + endPem + " -CAkey " + endKey + " -set_serial 0x4be1 -days 30 -extfile " +
                     scratch("below-end.ext") + " -outform DER -out " + scratch("below-end.der"),
                 &log),
              0)
        << log;
    // Puts the certificate into the container that was created without one.
    h.mustTool({"set-cert", "below-end", scratch("below-end.der")});
    for (const char* name : {"root", "inter", "lonely-root"})
        h.mustTool({"export-cert", name, scratch(std::string(name) + ".der")});
    // "selfie" is left out here on purpose of its case: it must stay an untrusted root.
    h.mustTool({"trust", scratch("root.der")});
    h.mustTool({"trust", scratch("lonely-root.der")});
    h.mustTool({"add-ca", scratch("inter.der")});
    // Lists are made for root, inter and hidden-ca. lonely-root and end get none, which is why
    // certificates issued by them have an unknown revocation status.
    h.mustTool({"crl", "root"});
    h.mustTool({"crl", "inter"});
    h.mustTool({"crl", "hidden-ca"});
    h.mustTool({"revoke", "revoked"});
}

// Builds a context from the certificate's bytes alone, so it has no link to the private key. The
// caller frees it.
PCCERT_CONTEXT context(const std::string& container) {
    std::string der = home().certificate(container);
    return api().CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                              static_cast<DWORD>(der.size()));
}

// Builds the chain with revocation checking for every certificate in it and returns the combined
// error bits; 0 means no error. A null time means now, and "more" is an additional store to search
// for issuers.
DWORD chainStatus(PCCERT_CONTEXT cert, FILETIME* at = nullptr, DWORD* chainCount = nullptr, HCERTSTORE more = nullptr) {
    const Csp& c = api();
    CERT_CHAIN_PARA para{};
    // The size must be set before the call; the zeroed rest asks for no particular key usage.
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(c.CertGetCertificateChain(nullptr, cert, at, more, &para, csp::CERT_CHAIN_REVOCATION_CHECK_CHAIN,
                                          nullptr, &chain))
        << std::hex << c.GetLastError();
    // A value that no expected status equals, so a missing chain cannot pass as a good one with
    // status 0.
    if (chain == nullptr) return 0xFFFFFFFF;
    // The status and the count are copied out before the chain that holds them is freed.
    DWORD status = chain->TrustStatus.dwErrorStatus;
    if (chainCount) *chainCount = chain->cChain;
    c.CertFreeCertificateChain(chain);
    return status;
}

struct ChainCase {
    const char* container;
    DWORD status;
};

class Chains : public ::testing::TestWithParam<ChainCase> {};

// Compares the whole status word, not single bits, so an unexpected extra error fails the case as
// well.
TEST_P(Chains, TrustStatusBits) {
    makePki();
    PCCERT_CONTEXT cert = context(GetParam().container);
    ASSERT_NE(cert, nullptr);
    DWORD chains = 0;
    EXPECT_EQ(chainStatus(cert, nullptr, &chains), GetParam().status) << std::hex << chainStatus(cert);
    // Each of these certificates has one path upwards, or is its own root, so one simple chain is
    // expected.
    EXPECT_EQ(chains, 1u);
    api().CertFreeCertificateContext(cert);
}

// The expected bits add up. "selfie" has an untrusted root and no revocation list, so it gets
// three bits; "lonely-end" has a trusted root, so just the two revocation bits remain; "end" has
// both a trusted root and lists, giving 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Chains,
    ::testing::Values(
        ChainCase{"end", 0}, ChainCase{"root", 0}, ChainCase{"expired", csp::CERT_TRUST_IS_NOT_TIME_VALID},
        ChainCase{"revoked", csp::CERT_TRUST_IS_REVOKED},
        ChainCase{"selfie", csp::CERT_TRUST_IS_UNTRUSTED_ROOT | csp::CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                csp::CERT_TRUST_IS_OFFLINE_REVOCATION},
        ChainCase{"lonely-end", csp::CERT_TRUST_REVOCATION_STATUS_UNKNOWN | csp::CERT_TRUST_IS_OFFLINE_REVOCATION},
        // No CRL of "end" either.
        ChainCase{"below-end", csp::CERT_TRUST_INVALID_BASIC_CONSTRAINTS | csp::CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                   csp::CERT_TRUST_IS_OFFLINE_REVOCATION}),
    [](const ::testing::TestParamInfo<ChainCase>& i) {
        // GoogleTest names may hold only letters, digits and underscores, so "lonely-end" becomes
        // "lonely_end".
        std::string n = i.param.container;
        for (char& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

// An issuer found nowhere makes a partial chain; given in the additional store, it completes it.
TEST(ChainAdditionalStore, SuppliesAMissingIssuer) {
    makePki();
    const Csp& c = api();
    PCCERT_CONTEXT end = context("hidden-end");
    PCCERT_CONTEXT ca = context("hidden-ca");
    ASSERT_NE(end, nullptr);
    ASSERT_NE(ca, nullptr);
    // 0x00010000 is the partial chain bit. Revocation is unknown too, as the issuer of the
    // certificate was not found.
    EXPECT_EQ(chainStatus(end),
              0x00010000 | csp::CERT_TRUST_REVOCATION_STATUS_UNKNOWN | csp::CERT_TRUST_IS_OFFLINE_REVOCATION);
    HCERTSTORE more = c.CertOpenStore(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
    ASSERT_TRUE(c.CertAddCertificateContextToStore(more, ca, csp::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    // With the issuer supplied, the path reaches the trusted root, and the lists of hidden-ca and
    // root settle revocation, so all three bits disappear.
    EXPECT_EQ(chainStatus(end, nullptr, nullptr, more), 0u);
    c.CertCloseStore(more, 0);
    c.CertFreeCertificateContext(ca);
    c.CertFreeCertificateContext(end);
}

TEST(ChainSignature, AlteredSignatureIsReported) {
    makePki();
    std::string der = home().certificate("end");
    // The signature is the last field of a certificate. Flipping one bit there changes no tag or
    // length, so the bytes still parse and the fault shows up in the chain check.
    der[der.size() - 3] ^= 0x40;  // inside the signature value
    PCCERT_CONTEXT cert = api().CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                                             static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    // Issuer and serial number are unchanged, so the issuer and its revocation list are still
    // found and no other bit is set.
    EXPECT_EQ(chainStatus(cert), csp::CERT_TRUST_IS_NOT_SIGNATURE_VALID);
    api().CertFreeCertificateContext(cert);
}

TEST(ChainArguments, TimeGivenAndBadArguments) {
    makePki();
    const Csp& c = api();
    PCCERT_CONTEXT cert = context("end");
    // 2001-01-01: long before the certificate was issued.
    FILETIME past{0, 0};
    // 978307200 is 2001-01-01 in Unix time. Adding the seconds from 1601 to 1970 and multiplying
    // by 10000000 gives 126227808000000000 ticks, too many for 32 bits, so the value is split into
    // two halves.
    const uint64_t ticks = (978307200ULL + 11644473600ULL) * 10000000ULL;
    past.dwLowDateTime = static_cast<DWORD>(ticks);
    past.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    // Tests the time bit alone; what else is reported for that date is left open.
    EXPECT_TRUE(chainStatus(cert, &past) & csp::CERT_TRUST_IS_NOT_TIME_VALID);

    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // First the certificate is missing, then the parameters; both calls must fail and leave chain
    // null.
    EXPECT_FALSE(c.CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, &para, 0, nullptr, &chain));
    EXPECT_EQ(c.GetLastError(), csp::E_INVALIDARG);
    EXPECT_FALSE(c.CertGetCertificateChain(nullptr, cert, nullptr, nullptr, nullptr, 0, nullptr, &chain));
    EXPECT_EQ(chain, nullptr);
    // Freeing null must be harmless.
    c.CertFreeCertificateChain(nullptr);
    ASSERT_TRUE(c.CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain));
    c.CertFreeCertificateChain(chain);
    c.CertFreeCertificateChain(chain);  // released already: refused, no crash
    EXPECT_EQ(c.GetLastError(), csp::E_INVALIDARG);
    c.CertFreeCertificateContext(cert);
}

// The CAdES check of a signer whose certificate the home's CRLs list.
TEST(ChainRevocation, CadesVerifyReportsRevokedSigner) {
    makePki();
    const Csp& c = api();
    // Used just to look up the same certificate in the personal store.
    PCCERT_CONTEXT bare = context("revoked");
    ASSERT_NE(bare, nullptr);
    PCCERT_CONTEXT cert = findInPersonalStore(bare);  // signing needs the key link of "MY"
    c.CertFreeCertificateContext(bare);
    ASSERT_NE(cert, nullptr);
    // Zeroed, so cMsgCert is 0 and the first signature is made without any certificate inside.
    CRYPT_SIGN_MESSAGE_PARA sign{};
    sign.cbSize = sizeof sign;
    sign.dwMsgEncodingType = csp::kEncoding;
    sign.pSigningCert = cert;
    sign.HashAlgorithm.pszObjId = const_cast<char*>(csp::szOID_GR3411_2012_256);
    CADES_SIGN_PARA cades{};
    cades.dwSize = sizeof cades;
    cades.dwCadesType = csp::CADES_BES;
    // Keeps pointers to sign and cades, so the later change to sign takes effect in the second
    // CadesSignHash without rebuilding this structure.
    CADES_SIGN_MESSAGE_PARA para{sizeof para, &sign, &cades};
    // Any 32 bytes will do as the ready-made 256-bit hash; signing and verifying just have to use
    // the same ones.
    const std::string hash(32, '\x11');
    CRYPT_DATA_BLOB* blob = nullptr;
    ASSERT_TRUE(c.CadesSignHash(&para, reinterpret_cast<const BYTE*>(hash.data()), 32, csp::szOID_RSA_data, &blob))
        << std::hex << c.GetLastError();

    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, csp::kEncoding, 0, nullptr, nullptr};
    CADES_VERIFICATION_PARA cp{};
    cp.dwSize = sizeof cp;
    cp.dwCadesType = csp::CADES_BES;
    CADES_VERIFY_MESSAGE_PARA vpara{sizeof vpara, &vp, &cp};
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(csp::szOID_GR3411_2012_256), {0, nullptr}};
    CADES_VERIFICATION_INFO* info = nullptr;
    // The signature carries no certificate: the signer is not found.
    EXPECT_TRUE(c.CadesVerifyHash(&vpara, 0, blob->pbData, blob->cbData, reinterpret_cast<const BYTE*>(hash.data()), 32,
                                  &alg, &info));
    ASSERT_NE(info, nullptr);
    // The call itself succeeds although the signer is missing: the verdict is in dwStatus, and 2
    // is the value for a signer not found.
    EXPECT_EQ(info->dwStatus, 2u);
    c.CadesFreeVerificationInfo(info);
    // The data is freed first, because its pointer is read from the blob structure.
    c.LocalFree(blob->pbData);
    c.LocalFree(blob);

    PCCERT_CONTEXT certs[] = {cert};
    // Same signer and hash, but now the message carries the certificate, so verification can find
    // the signer and go on to its revocation.
    sign.cMsgCert = 1;
    sign.rgpMsgCert = certs;
    ASSERT_TRUE(c.CadesSignHash(&para, reinterpret_cast<const BYTE*>(hash.data()), 32, csp::szOID_RSA_data, &blob));
    EXPECT_TRUE(c.CadesVerifyHash(&vpara, 0, blob->pbData, blob->cbData, reinterpret_cast<const BYTE*>(hash.data()), 32,
                                  &alg, &info));
    ASSERT_NE(info, nullptr);
    // With the signer found, the status moves from 2 to 6, the value expected for a revoked
    // signing certificate.
    EXPECT_EQ(info->dwStatus, 6u);
    c.CadesFreeVerificationInfo(info);
    c.LocalFree(blob->pbData);
    c.LocalFree(blob);
    // Freed last: sign and certs both refer to it through the second signing.
    c.CertFreeCertificateContext(cert);
}

}  // namespace
