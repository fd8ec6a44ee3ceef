// CAdES-BES over a given hash through libcades, checked with OpenSSL against the file hashed.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "msg_support.h"

using namespace msgtest;

namespace {

// Hashes with the openssl command so that the expected digest does not come from the library under
// test. `md` is the option name without its dash, and the result is the raw digest, not hex.
std::string fileHash(const std::string& path, const char* md) {
    EXPECT_EQ(sh(std::string("openssl dgst -engine gost -binary -") + md + " -out " + path + ".hash " + path), 0);
    return readFile(path + ".hash");
}

// The host's parameter blocks for signing over a hash.
struct SignParams {
    // The blocks point into this same object: para to sign and cades, and sign to certs. A copy
    // would still point into the original, so each object is built where it is used and must
    // outlive the call.
    CRYPT_SIGN_MESSAGE_PARA sign{};
    CADES_SIGN_PARA cades{};
    CADES_SIGN_MESSAGE_PARA para{};
    PCCERT_CONTEXT certs[1];
    explicit SignParams(PCCERT_CONTEXT cert) {
        certs[0] = cert;
        sign.cbSize = sizeof sign;
        sign.dwMsgEncodingType = csp::kEncoding;
        sign.pSigningCert = cert;
        // The hash algorithm follows the certificate's key, so the caller must pass a hash of the
        // matching length: 32 bytes for alice, 64 for bob.
        sign.HashAlgorithm.pszObjId = const_cast<char*>(hashOidFor(cert));
        // Puts the signer's certificate into the message, which is how verification can hand it
        // back later.
        sign.cMsgCert = 1;
        sign.rgpMsgCert = certs;
        cades.dwSize = sizeof cades;
        cades.dwCadesType = csp::CADES_BES;
        para.dwSize = sizeof para;
        para.pSignMessagePara = &sign;
        para.pCadesSignPara = &cades;
    }
};

// Signs with the context from the personal store, because that one leads to the private key. A
// refusal gives an empty string, with the code in `error` if the caller asked for it; the blob
// pointer must then still be null.
std::string signHash(const Signer& s, const std::string& hash, DWORD* error = nullptr) {
    const Csp& c = api();
    SignParams p(s.personal);
    CRYPT_DATA_BLOB* blob = nullptr;
    if (!c.CadesSignHash(&p.para, reinterpret_cast<const BYTE*>(hash.data()), static_cast<DWORD>(hash.size()),
                         csp::szOID_RSA_data, &blob)) {
        // The code is read before anything else is called, since a later call could replace it.
        if (error) *error = c.GetLastError();
        EXPECT_EQ(blob, nullptr);
        return {};
    }
    std::string out(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
    // The bytes and the structure that describes them are released separately. The bytes go first,
    // because their address is held in the structure.
    c.LocalFree(blob->pbData);
    c.LocalFree(blob);
    return out;
}

// A copy of the outcome that remains usable after the library's structure is released. `result`
// says whether the call worked and `status` holds the verdict on the signature. Status is also 0
// when no information came back, so a test for a good signature has to look at `info` as well.
struct Verified {
    BOOL result = 0;
    DWORD error = 0;
    bool info = false;
    DWORD status = 0;
    std::string cert;
    bool hasTime = false;
    time_t time = 0;
};

// Verifies the signer at `index`, counted from 0, and names the 256-bit GOST R 34.11-2012 hash
// whatever the length passed. Everything wanted from the result is copied out before it is
// released.
Verified verifyHash(const std::string& sig, const std::string& hash, DWORD index = 0) {
    const Csp& c = api();
    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof(CRYPT_VERIFY_MESSAGE_PARA), csp::kEncoding, 0, nullptr, nullptr};
    CADES_VERIFICATION_PARA cp{};
    cp.dwSize = sizeof cp;
    cp.dwCadesType = csp::CADES_BES;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cp};
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(csp::szOID_GR3411_2012_256), {0, nullptr}};
    CADES_VERIFICATION_INFO* info = nullptr;
    Verified v;
    v.result =
        c.CadesVerifyHash(&para, index, reinterpret_cast<const BYTE*>(sig.data()), static_cast<DWORD>(sig.size()),
                          reinterpret_cast<const BYTE*>(hash.data()), static_cast<DWORD>(hash.size()), &alg, &info);
    if (!v.result) v.error = c.GetLastError();
    if (info != nullptr) {
        v.info = true;
        v.status = info->dwStatus;
        if (info->pSignerCert)
            v.cert.assign(reinterpret_cast<const char*>(info->pSignerCert->pbCertEncoded),
                          info->pSignerCert->cbCertEncoded);
        if (info->pSigningTime) {
            v.hasTime = true;
            uint64_t ticks =
                (static_cast<uint64_t>(info->pSigningTime->dwHighDateTime) << 32) | info->pSigningTime->dwLowDateTime;
            // FILETIME counts 100-nanosecond ticks from 1601, and time_t counts seconds from 1970.
            // The tick value 116444736000000000 divided by ten million is 11644473600, which
            // becomes time 0.
            v.time = static_cast<time_t>(ticks / 10000000ULL - 11644473600ULL);
        }
        // From here on the pointers inside `info` may not be used; only the copies in `v` are.
        EXPECT_TRUE(c.CadesFreeVerificationInfo(info));
        EXPECT_FALSE(c.CadesFreeVerificationInfo(info));  // released once only
    }
    return v;
}

// The parameter pairs a container with the openssl name of the digest that fits its key.
class CadesSign : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(CadesSign, SignatureOverFileHashVerifiesWithOpenSsl) {
    const char* container = GetParam().first;
    const char* md = GetParam().second;
    // Of the three containers only alice has a PIN.
    Signer s(container, std::string(container) == "alice" ? "1111" : "");
    const std::string file = scratch(std::string("cades_") + container + ".bin");
    // The container's name goes into both the file name and the content, so the instances neither
    // overwrite each other's files nor sign the same data.
    writeFile(file, std::string(20000, 'q') + container);
    const std::string hash = fileHash(file, md);
    const std::string sig = signHash(s, hash);
    ASSERT_FALSE(sig.empty());
    writeFile(file + ".p7s", sig);
    // openssl gets the file, not the hash, and computes the digest itself. It therefore confirms
    // both that the signature is good and that it belongs to this content.
    EXPECT_TRUE(opensslVerifies(file + ".p7s", file));
    std::string printed;
    ASSERT_EQ(sh("openssl cms -cmsout -print -inform DER -in " + file + ".p7s", &printed), 0);
    for (const char* attr : {"contentType", "messageDigest", "signingTime", "id-smime-aa-signingCertificateV2"})
        EXPECT_NE(printed.find(attr), std::string::npos) << attr;
    // Only a hash was handed over, so the message cannot carry the content and has to say that it
    // is absent.
    EXPECT_NE(printed.find("eContent: <ABSENT>"), std::string::npos);
}

// Each key type is signed with its own digest, since the length of the hash has to match what the
// certificate's key calls for.
INSTANTIATE_TEST_SUITE_P(Keys, CadesSign,
                         ::testing::Values(std::make_pair("alice", "md_gost12_256"),
                                           std::make_pair("bob", "md_gost12_512"),
                                           std::make_pair("carol", "md_gost94")),
                         [](const ::testing::TestParamInfo<std::pair<const char*, const char*>>& i) {
                             // The container's name becomes the last part of the test's name, so
                             // it must be unique and made of letters, digits or underscores.
                             return std::string(i.param.first);
                         });

TEST(CadesSignErrors, WrongHashLengthAndCadesType) {
    const Csp& c = api();
    Signer s("alice", "1111");
    DWORD error = 0;
    // Alice's key needs 32 bytes, so 31 is one too few; the empty hash below must fail with the
    // same code.
    EXPECT_TRUE(signHash(s, std::string(31, 'h'), &error).empty());
    EXPECT_EQ(error, csp::NTE_BAD_HASH);
    EXPECT_TRUE(signHash(s, "", &error).empty());
    EXPECT_EQ(error, csp::NTE_BAD_HASH);
    SignParams p(s.personal);
    // Here the hash has the right length, so the type is the only thing left to refuse.
    p.cades.dwCadesType = 2;
    CRYPT_DATA_BLOB* blob = nullptr;
    std::string hash(32, 'h');
    EXPECT_FALSE(c.CadesSignHash(&p.para, reinterpret_cast<const BYTE*>(hash.data()), 32, csp::szOID_RSA_data, &blob));
    EXPECT_EQ(blob, nullptr);
}

// Every size and type field of the signing blocks is checked; what is not offered is refused.
TEST(CadesSignErrors, ParameterBlocksCheckedFieldByField) {
    const Csp& c = api();
    Signer s("alice", "1111");
    PCCERT_CONTEXT other = nullptr;
    struct Case {
        const char* name;
        // The lambdas capture nothing, which lets them convert to plain function pointers. That is
        // why the extra certificate reaches them as an argument.
        void (*spoil)(SignParams&, PCCERT_CONTEXT*);
        DWORD error;
    };
    // Each case spoils one field of blocks that are otherwise good. Sizes are tried on both sides
    // of the right one: the outer block, a DWORD and two pointers, takes 24 bytes on a 64-bit
    // platform, so 16 and 32 must both fail.
    const Case cases[] = {
        {"outer size short", [](SignParams& p, PCCERT_CONTEXT*) { p.para.dwSize = 16; }, csp::E_INVALIDARG},
        {"outer size long", [](SignParams& p, PCCERT_CONTEXT*) { p.para.dwSize = 32; }, csp::E_INVALIDARG},
        {"no message block", [](SignParams& p, PCCERT_CONTEXT*) { p.para.pSignMessagePara = nullptr; },
         csp::E_INVALIDARG},
        {"no CAdES block", [](SignParams& p, PCCERT_CONTEXT*) { p.para.pCadesSignPara = nullptr; }, csp::E_INVALIDARG},
        {"message size short", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.cbSize = 112; }, csp::E_INVALIDARG},
        {"message size long", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.cbSize = 128; }, csp::E_INVALIDARG},
        {"no encoding", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.dwMsgEncodingType = 0; }, csp::E_INVALIDARG},
        {"X.509 only", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.dwMsgEncodingType = csp::X509_ASN_ENCODING; },
         csp::E_INVALIDARG},
        {"unknown encoding bit", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.dwMsgEncodingType |= 4; },
         csp::E_INVALIDARG},
        {"no signing certificate", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.pSigningCert = nullptr; },
         csp::E_INVALIDARG},
        {"hash auxiliary information", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.pvHashAuxInfo = &p; },
         csp::E_INVALIDARG},
        {"certificates without array", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.rgpMsgCert = nullptr; },
         csp::E_INVALIDARG},
        {"revocation lists", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.cMsgCrl = 1; }, csp::E_INVALIDARG},
        {"signed attributes", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.cAuthAttr = 1; }, csp::E_INVALIDARG},
        {"unsigned attributes", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.cUnauthAttr = 1; }, csp::E_INVALIDARG},
        {"nested inner content", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.dwInnerContentType = csp::CMSG_SIGNED; },
         csp::E_INVALIDARG},
        {"message flags", [](SignParams& p, PCCERT_CONTEXT*) { p.sign.dwFlags = 1; }, csp::NTE_BAD_FLAGS},
        {"CAdES size short", [](SignParams& p, PCCERT_CONTEXT*) { p.cades.dwSize = 8; }, csp::E_INVALIDARG},
        {"CAdES size long", [](SignParams& p, PCCERT_CONTEXT*) { p.cades.dwSize = 64; }, csp::E_INVALIDARG},
        {"CAdES type X Long Type 1", [](SignParams& p, PCCERT_CONTEXT*) { p.cades.dwCadesType = 0x5D; },
         csp::NTE_BAD_FLAGS},
        {"CAdES signer certificate", [](SignParams& p, PCCERT_CONTEXT* o) { p.cades.pSignerCert = *o; },
         csp::E_INVALIDARG},
        {"CAdES hash algorithm",
         [](SignParams& p, PCCERT_CONTEXT*) { p.cades.szHashAlgorithm = csp::szOID_GR3411_2012_256; },
         csp::E_INVALIDARG},
        {"CAdES time-stamp service", [](SignParams& p, PCCERT_CONTEXT*) { p.cades.pTspConnectionPara = &p; },
         csp::E_INVALIDARG},
        {"CAdES extra parameters", [](SignParams& p, PCCERT_CONTEXT*) { p.cades.pCadesExtraPara = &p; },
         csp::E_INVALIDARG},
    };
    other = s.cert;
    const std::string hash(32, 'h');
    for (const Case& tc : cases) {
        // Built anew for every case, because spoil() changes it and a leftover fault would hide
        // the next one.
        SignParams p(s.personal);
        tc.spoil(p, &other);
        CRYPT_DATA_BLOB* blob = nullptr;
        EXPECT_FALSE(
            c.CadesSignHash(&p.para, reinterpret_cast<const BYTE*>(hash.data()), 32, csp::szOID_RSA_data, &blob))
            << tc.name;
        EXPECT_EQ(c.GetLastError(), tc.error) << tc.name;
        EXPECT_EQ(blob, nullptr) << tc.name;
    }
    // The control for the table: the same signer and the same hash succeed with untouched blocks,
    // so the refusals above come from the spoiled fields.
    EXPECT_FALSE(signHash(s, hash).empty());  // the blocks as the host fills them
}

// The host's parameter blocks for verifying over a hash.
struct VerifyParams {
    // As in SignParams, `para` holds the addresses of its neighbours, so the object must not be
    // copied and then used.
    CRYPT_VERIFY_MESSAGE_PARA verify{sizeof(CRYPT_VERIFY_MESSAGE_PARA), csp::kEncoding, 0, nullptr, nullptr};
    CADES_VERIFICATION_PARA cades{};
    CADES_VERIFY_MESSAGE_PARA para{sizeof(CADES_VERIFY_MESSAGE_PARA), &verify, &cades};
    VerifyParams() {
        cades.dwSize = sizeof cades;
        cades.dwCadesType = csp::CADES_BES;
    }
};

// Serves only as a non-null callback address; the case that sets it expects the whole block to be
// refused.
PCCERT_CONTEXT noCallback(void*, DWORD, CERT_INFO*, HCERTSTORE) { return nullptr; }

TEST(CadesVerifyErrors, ParameterBlocksCheckedFieldByField) {
    const Csp& c = api();
    Signer s("alice", "1111");
    const std::string hash(32, '\x42');
    // A good signature over the same hash is used throughout, so a failure can only come from the
    // parameter block.
    const std::string sig = signHash(s, hash);
    ASSERT_FALSE(sig.empty());
    struct Case {
        const char* name;
        void (*spoil)(VerifyParams&);
        DWORD error;
    };
    const Case cases[] = {
        {"outer size short", [](VerifyParams& p) { p.para.dwSize = 16; }, csp::E_INVALIDARG},
        {"outer size long", [](VerifyParams& p) { p.para.dwSize = 32; }, csp::E_INVALIDARG},
        {"no message block", [](VerifyParams& p) { p.para.pVerifyMessagePara = nullptr; }, csp::E_INVALIDARG},
        {"no CAdES block", [](VerifyParams& p) { p.para.pCadesVerifyPara = nullptr; }, csp::E_INVALIDARG},
        {"message size short", [](VerifyParams& p) { p.verify.cbSize = 24; }, csp::E_INVALIDARG},
        {"message size long", [](VerifyParams& p) { p.verify.cbSize = 40; }, csp::E_INVALIDARG},
        {"no encoding", [](VerifyParams& p) { p.verify.dwMsgAndCertEncodingType = 0; }, csp::E_INVALIDARG},
        {"X.509 only", [](VerifyParams& p) { p.verify.dwMsgAndCertEncodingType = csp::X509_ASN_ENCODING; },
         csp::E_INVALIDARG},
        {"unknown encoding bit", [](VerifyParams& p) { p.verify.dwMsgAndCertEncodingType |= 0x100; },
         csp::E_INVALIDARG},
        {"provider that is not one", [](VerifyParams& p) { p.verify.hCryptProv = 0x1234; }, csp::E_INVALIDARG},
        {"signer callback", [](VerifyParams& p) { p.verify.pfnGetSignerCertificate = noCallback; }, csp::E_INVALIDARG},
        {"CAdES size short", [](VerifyParams& p) { p.cades.dwSize = 52; }, csp::E_INVALIDARG},
        {"CAdES size long", [](VerifyParams& p) { p.cades.dwSize = 64; }, csp::E_INVALIDARG},
        {"CAdES type at the wrong place", [](VerifyParams& p) { p.cades.dwCadesType = 0, p.cades.dwReserved0 = 1; },
         csp::NTE_BAD_FLAGS},
        {"CAdES type X Long Type 1", [](VerifyParams& p) { p.cades.dwCadesType = 0x5D; }, csp::NTE_BAD_FLAGS},
    };
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(csp::szOID_GR3411_2012_256), {0, nullptr}};
    for (const Case& tc : cases) {
        VerifyParams p;
        tc.spoil(p);
        CADES_VERIFICATION_INFO* info = nullptr;
        EXPECT_FALSE(c.CadesVerifyHash(&p.para, 0, reinterpret_cast<const BYTE*>(sig.data()),
                                       static_cast<DWORD>(sig.size()), reinterpret_cast<const BYTE*>(hash.data()), 32,
                                       &alg, &info))
            << tc.name;
        EXPECT_EQ(c.GetLastError(), tc.error) << tc.name;
        EXPECT_EQ(info, nullptr) << tc.name;
    }
    // A real provider context is accepted in the message block.
    VerifyParams p;
    // The counterpart of the 0x1234 case above. Without a container name and with
    // CRYPT_VERIFYCONTEXT the context gives no access to a stored private key, which verification
    // does not need.
    ASSERT_TRUE(c.CryptAcquireContextA(&p.verify.hCryptProv, nullptr, csp::kProviderName, csp::PROV_GOST_2012_256,
                                       csp::CRYPT_VERIFYCONTEXT | csp::CRYPT_SILENT));
    CADES_VERIFICATION_INFO* info = nullptr;
    EXPECT_TRUE(c.CadesVerifyHash(&p.para, 0, reinterpret_cast<const BYTE*>(sig.data()), static_cast<DWORD>(sig.size()),
                                  reinterpret_cast<const BYTE*>(hash.data()), 32, &alg, &info));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dwStatus, 0u);
    c.CadesFreeVerificationInfo(info);
    // The test acquired this context and still owns it after the verification, so it releases it
    // here, once the call that used it is done.
    c.CryptReleaseContext(p.verify.hCryptProv, 0);
}

// Signing finds the key through the key link that only a context of "MY" carries.
TEST(CadesSignErrors, SigningCertificateNeedsItsKeyLink) {
    const Csp& c = api();
    Signer s("bob", "");
    // The store provider is a numeric identifier passed in a string parameter, hence the cast; it
    // does not point to text.
    HCERTSTORE mem = c.CertOpenStore(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
    PCCERT_CONTEXT copyOfPersonal = nullptr, copyOfBare = nullptr;
    ASSERT_TRUE(
        c.CertAddCertificateContextToStore(mem, s.personal, csp::CERT_STORE_ADD_REPLACE_EXISTING, &copyOfPersonal));
    // A second store is needed because both contexts hold the same certificate. With
    // CERT_STORE_ADD_REPLACE_EXISTING, adding it to the first store would replace the copy made
    // from the personal one.
    HCERTSTORE mem2 = c.CertOpenStore(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
    ASSERT_TRUE(c.CertAddCertificateContextToStore(mem2, s.cert, csp::CERT_STORE_ADD_REPLACE_EXISTING, &copyOfBare));
    struct Case {
        const char* name;
        PCCERT_CONTEXT cert;
        DWORD error;  // 0: signs
    };
    // The certificate's bytes are the same in all four cases; what differs is whether the context
    // has the key link. A copy into a store has to keep the link, and must not gain one that the
    // source lacked.
    const Case cases[] = {
        {"from the personal store", s.personal, 0},
        {"a store copy of it", copyOfPersonal, 0},
        {"made from the key's bytes", s.cert, csp::CRYPT_E_NO_KEY_PROPERTY},
        {"a store copy of those", copyOfBare, csp::CRYPT_E_NO_KEY_PROPERTY},
    };
    // Bob's key takes a 512-bit hash, so 64 bytes are passed. A wrong length would bring a
    // different error than the one tested here.
    const std::string hash(64, 'h');
    for (const Case& tc : cases) {
        SignParams p(tc.cert);
        CRYPT_DATA_BLOB* blob = nullptr;
        const BOOL signedOk =
            c.CadesSignHash(&p.para, reinterpret_cast<const BYTE*>(hash.data()), 64, csp::szOID_RSA_data, &blob);
        // Success is expected exactly when the case's error is 0.
        EXPECT_EQ(signedOk != 0, tc.error == 0) << tc.name;
        if (!signedOk) {
            EXPECT_EQ(c.GetLastError(), tc.error) << tc.name;
        }
        if (blob) {
            c.LocalFree(blob->pbData);
            c.LocalFree(blob);
        }
        HCRYPTPROV prov = 0;
        DWORD kind = 0;
        BOOL mustFree = 0;
        // Asking for the key directly must give the same answer as signing did. On refusal the
        // handle stays 0, so there is nothing to release.
        const BOOL acquired = c.CryptAcquireCertificatePrivateKey(tc.cert, 0, nullptr, &prov, &kind, &mustFree);
        EXPECT_EQ(acquired != 0, tc.error == 0) << tc.name;
        if (acquired) {
            EXPECT_EQ(kind, csp::AT_KEYEXCHANGE);
            EXPECT_TRUE(c.CryptReleaseContext(prov, 0));
        } else {
            EXPECT_EQ(c.GetLastError(), tc.error) << tc.name;
            EXPECT_EQ(prov, 0u) << tc.name;
        }
    }
    c.CertFreeCertificateContext(copyOfPersonal);
    c.CertFreeCertificateContext(copyOfBare);
    c.CertCloseStore(mem, 0);
    c.CertCloseStore(mem2, 0);
}

TEST(CadesVerify, StatusCertificateAndTime) {
    Signer s("alice", "1111");
    const std::string file = scratch("cades_verify.bin");
    writeFile(file, "verify me");
    const std::string hash = fileHash(file, "md_gost12_256");
    ASSERT_EQ(hash.size(), 32u);
    const std::string sig = signHash(s, hash);

    Verified good = verifyHash(sig, hash);
    EXPECT_TRUE(good.result) << std::hex << good.error;
    ASSERT_TRUE(good.info);
    EXPECT_EQ(good.status, 0u);
    EXPECT_EQ(good.cert, s.certDer);
    EXPECT_TRUE(good.hasTime);
    // The signing time comes from the clock at the moment of signing, so up to two minutes of
    // difference in either direction are allowed.
    EXPECT_LE(std::llabs(static_cast<long long>(good.time - ::time(nullptr))), 120);

    std::string other = hash;
    // Flips a single bit, so the length stays right and only the value differs.
    other[0] ^= 1;
    Verified bad = verifyHash(sig, other);
    // A hash that does not match is not a failed call: the function returns true and puts the
    // verdict in the status. Code that looked at the return value alone would take this signature
    // for a good one.
    EXPECT_TRUE(bad.result);
    EXPECT_EQ(bad.status, 8u);
    // A hash cut to 16 bytes counts as a mismatch here, whereas signing refuses a wrong length
    // with NTE_BAD_HASH.
    EXPECT_EQ(verifyHash(sig, hash.substr(0, 16)).status, 8u);

    // Index 1 asks for a second signer, and the message has just one. This time the call itself
    // fails and returns no information.
    Verified missing = verifyHash(sig, hash, 1);
    EXPECT_FALSE(missing.result);
    EXPECT_FALSE(missing.info);
    EXPECT_EQ(missing.error, csp::CRYPT_E_SIGNER_NOT_FOUND);

    Verified garbage = verifyHash("not a message", hash);
    EXPECT_FALSE(garbage.result);
    EXPECT_FALSE(garbage.info);
}

TEST(CadesVerify, OpenSslSignatureAndMissingCertificate) {
    const std::string file = scratch("cades_openssl.bin");
    writeFile(file, "signed by openssl");
    const std::string hash = fileHash(file, "md_gost12_256");
    struct Case {
        const char* options;
        DWORD status;
    };
    // -cades adds OpenSSL's own signing-certificate-v2 attribute.
    for (const Case& tc : {Case{"", 0}, Case{" -cades", 0}, Case{" -nocerts", 2}}) {
        // The length of the options keeps the output files apart: 0, 7 and 9 characters for the
        // three cases.
        const std::string out = file + std::to_string(std::strlen(tc.options)) + ".p7s";
        ASSERT_EQ(sh("openssl cms -sign -engine gost -binary -outform DER -in " + file + " -out " + out + " -signer " +
                     certPem("alice") + " -inkey " + keyPem("alice") + tc.options),
                  0);
        Verified v = verifyHash(readFile(out), hash);
        EXPECT_TRUE(v.result);
        EXPECT_EQ(v.status, tc.status) << tc.options;
        // Without an embedded certificate the call still succeeds, and status 2 reports what is
        // missing. The signing time is available all the same, as it is a signed attribute of the
        // message and not part of the certificate.
        EXPECT_EQ(v.cert.empty(), tc.status == 2) << tc.options;
        EXPECT_TRUE(v.hasTime);
    }
}

TEST(CadesVerify, TestSettingsForceStatusAndOmitParts) {
    Signer s("alice", "1111");
    const std::string hash(32, '\x5a');
    const std::string sig = signHash(s, hash);
    ::setenv("SOFTCSP_CADES_STATUS", "99", 1);
    // The signature is good and would give 0, so 99 can only come from the setting. The variable
    // is removed straight afterwards, because it would affect every later verification in this
    // process.
    EXPECT_EQ(verifyHash(sig, hash).status, 99u);
    ::unsetenv("SOFTCSP_CADES_STATUS");
    ::setenv("SOFTCSP_CADES_OMIT", "cert,time", 1);
    // The result is taken before the variable is cleared and examined after it, so a failed
    // expectation cannot leave the setting behind.
    Verified v = verifyHash(sig, hash);
    ::unsetenv("SOFTCSP_CADES_OMIT");
    // Leaving out the certificate and the time must not change the verdict: the status remains 0.
    EXPECT_EQ(v.status, 0u);
    EXPECT_TRUE(v.cert.empty());
    EXPECT_FALSE(v.hasTime);
}

}  // namespace
