// Signed messages through libcapi20, checked against OpenSSL's command line both ways.
#include <algorithm>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "msg_support.h"

using namespace msgtest;

namespace {

// Result for one signer. If its certificate is not in the message, the defaults stand: found and
// valid are false and error is 0, since error is filled only after a verification that failed.
struct SignerCheck {
    bool found = false;
    bool valid = false;
    DWORD error = 0;
    DWORD idChoice = 0;
    std::string cert;
};

// certCount is the number the message reports, duplicates included, and signers keeps the
// message's order, so a position in it is the signer index.
struct Decoded {
    DWORD certCount = 0;
    std::vector<SignerCheck> signers;
};

// What the host does with a message: copy its certificates into a memory store, find each
// signer's certificate by its identifier, verify the signer against it.
Decoded verifyLikeHost(const std::string& message, const std::string* content) {
    const Csp& c = api();
    Decoded d;
    // The pointer, not the length, selects the mode: null means attached, while a pointer to an
    // empty string would still open the message as detached.
    HCRYPTMSG msg =
        c.CryptMsgOpenToDecode(csp::kEncoding, content ? csp::CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr);
    // EXPECT is used throughout because ASSERT macros return without a value and do not compile in
    // a function that returns one.
    EXPECT_NE(msg, nullptr);
    EXPECT_TRUE(
        c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 1))
        << std::hex << c.GetLastError();
    // A detached message takes two finished inputs in a fixed order: first the encoded message,
    // closed by its own final flag, then the content it was signed over, closed by another.
    if (content) {
        EXPECT_TRUE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(content->data()),
                                     static_cast<DWORD>(content->size()), 1));
    }
    DWORD len = sizeof(DWORD);
    EXPECT_TRUE(c.CryptMsgGetParam(msg, csp::CMSG_CERT_COUNT_PARAM, 0, &d.certCount, &len));
    HCERTSTORE store = c.CertOpenStore(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
    EXPECT_NE(store, nullptr);
    for (DWORD i = 0; i < d.certCount; ++i) {
        std::string der;
        EXPECT_TRUE(getParam(msg, csp::CMSG_CERT_PARAM, i, &der));
        PCCERT_CONTEXT cert = c.CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                                             static_cast<DWORD>(der.size()));
        EXPECT_NE(cert, nullptr);
        // Replacing lets a message that holds one certificate twice pass through here: the store
        // ends up with a single copy while certCount still says 2.
        EXPECT_TRUE(c.CertAddCertificateContextToStore(store, cert, csp::CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        c.CertFreeCertificateContext(cert);
    }
    DWORD signers = 0;
    len = sizeof signers;
    EXPECT_TRUE(c.CryptMsgGetParam(msg, csp::CMSG_SIGNER_COUNT_PARAM, 0, &signers, &len));
    for (DWORD i = 0; i < signers; ++i) {
        SignerCheck s;
        std::string id;
        EXPECT_TRUE(getParam(msg, csp::CMSG_SIGNER_CERT_ID_PARAM, i, &id));
        // The CERT_ID lies at the start of `id` and its issuer and serial point further into the
        // same buffer, so `id` has to live until the search below is done.
        const auto* certId = reinterpret_cast<const CERT_ID*>(id.data());
        s.idChoice = certId->dwIdChoice;
        PCCERT_CONTEXT cert =
            c.CertFindCertificateInStore(store, csp::kEncoding, 0, csp::CERT_FIND_CERT_ID, certId, nullptr);
        if (cert != nullptr) {
            s.found = true;
            s.cert.assign(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
            CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{};
            vp.cbSize = sizeof vp;
            // Each signer is checked on its own by index; the signer type tells the call that
            // pvSigner is a certificate context.
            vp.dwSignerIndex = i;
            vp.dwSignerType = csp::CMSG_VERIFY_SIGNER_CERT;
            vp.pvSigner = const_cast<CERT_CONTEXT*>(cert);
            s.valid = c.CryptMsgControl(msg, 0, csp::CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp) != 0;
            // Read before the context is freed, as a later call could replace the error code.
            if (!s.valid) s.error = c.GetLastError();
            c.CertFreeCertificateContext(cert);
        }
        d.signers.push_back(s);
    }
    c.CertCloseStore(store, 0);
    c.CryptMsgClose(msg);
    return d;
}

// The seed is fixed but the generator is shared by all calls, so two calls in one test give
// different text. What a test gets thus depends on which tests ran before it.
std::string randomText(size_t n) {
    static std::mt19937 gen(7);
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>('a' + gen() % 26);
    return s;
}

// Moves on by one byte after a match, so overlapping matches count: "aa" is in "aaa" twice. The
// needle must not be empty, as that matches at every position.
size_t occurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

// Same feeding order as verifyLikeHost(), but the handle is left open for further reads or added
// signers, and the caller closes it.
HCRYPTMSG openDecoded(const std::string& message, const std::string* content) {
    const Csp& c = api();
    HCRYPTMSG msg =
        c.CryptMsgOpenToDecode(csp::kEncoding, content ? csp::CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(
        c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 1));
    if (content) {
        EXPECT_TRUE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(content->data()),
                                     static_cast<DWORD>(content->size()), 1));
    }
    return msg;
}

// Co-signs a message as the host does: add the signer, add its certificate, read the whole message.
std::string coSign(const std::string& message, const std::string* content, const Signer& s) {
    const Csp& c = api();
    // For a detached message the content is needed here because the new signer's hash is computed
    // over it. For an attached one it is already inside and `content` is null.
    HCRYPTMSG msg = openDecoded(message, content);
    CMSG_SIGNER_ENCODE_INFO si = s.encodeInfo();
    EXPECT_TRUE(c.CryptMsgControl(msg, 0, csp::CMSG_CTRL_ADD_SIGNER, &si)) << std::hex << c.GetLastError();
    // Adding a signer only names its certificate by issuer and serial or key identifier, so the
    // certificate itself goes in by a separate call. Without it verifyLikeHost() would not find
    // the new signer's certificate.
    CERT_BLOB blob{s.cert->cbCertEncoded, s.cert->pbCertEncoded};
    EXPECT_TRUE(c.CryptMsgControl(msg, 0, csp::CMSG_CTRL_ADD_CERT, &blob));
    std::string out;
    // On a decoding handle CMSG_CONTENT_PARAM would give just the inner content;
    // CMSG_ENCODED_MESSAGE gives the message with the signer and certificate added.
    EXPECT_TRUE(getParam(msg, csp::CMSG_ENCODED_MESSAGE, 0, &out));
    c.CryptMsgClose(msg);
    return out;
}

// The name serves as test name suffix and as file name, so it must be unique and made of letters,
// digits and underscores. tamperedError is read for detached cases only; attached ones leave it 0.
struct OpenSslCase {
    const char* name;
    const char* options;
    bool detached;
    std::vector<const char*> signers;
    DWORD tamperedError;  // what a signer over other content reports
    DWORD idChoice;
};

class OpenSslMessages : public ::testing::TestWithParam<OpenSslCase> {};

TEST_P(OpenSslMessages, DecodeAndVerify) {
    const OpenSslCase& tc = GetParam();
    // The newline and the control bytes make the content more than plain text. Without -binary
    // openssl would turn the line end into CRLF before signing, and the comparison with `content`
    // would fail.
    const std::string content = randomText(3000) + "\n\x01\x02";
    const std::string in = scratch(std::string(tc.name) + ".in");
    const std::string out = scratch(std::string(tc.name) + ".p7s");
    writeFile(in, content);
    std::string cmd =
        "openssl cms -sign -engine gost -binary -outform DER -in " + in + " -out " + out + " " + tc.options;
    // openssl pairs each -inkey with the -signer before it, so the two are added together for
    // every signer.
    for (const char* s : tc.signers) cmd += std::string(" -signer ") + certPem(s) + " -inkey " + keyPem(s);
    std::string log;
    ASSERT_EQ(sh(cmd, &log), 0) << log;
    const std::string message = readFile(out);

    Decoded d = verifyLikeHost(message, tc.detached ? &content : nullptr);
    EXPECT_EQ(d.certCount, tc.signers.size());
    // A hard stop, because the loop below would pass without checking anything if the list were
    // empty.
    ASSERT_EQ(d.signers.size(), tc.signers.size());
    for (const SignerCheck& s : d.signers) {
        EXPECT_TRUE(s.found);
        EXPECT_TRUE(s.valid) << std::hex << s.error;
        EXPECT_EQ(s.idChoice, tc.idChoice);
    }

    if (tc.detached) {
        // One extra byte is enough to change the hash. With signed attributes the signature covers
        // the attributes, and the mismatch appears against the digest stored there:
        // CRYPT_E_HASH_VALUE. Without them the signature covers the content hash directly, so the
        // signature itself fails: NTE_BAD_SIGNATURE.
        const std::string other = content + "x";
        for (const SignerCheck& s : verifyLikeHost(message, &other).signers) {
            EXPECT_FALSE(s.valid);
            EXPECT_EQ(s.error, tc.tamperedError);
        }
    } else {
        // An attached message brings its own content, so there is nothing to swap; the content
        // read back is compared instead.
        HCRYPTMSG msg = openDecoded(message, nullptr);
        std::string inner;
        EXPECT_TRUE(getParam(msg, csp::CMSG_CONTENT_PARAM, 0, &inner));
        EXPECT_EQ(inner, content);
        api().CryptMsgClose(msg);
    }
}

// openssl signs detached and with signed attributes unless told otherwise, hence the empty options
// of detached_attrs. -nodetach embeds the content, -noattr drops the attributes, and -keyid names
// the signer by key identifier in place of issuer and serial, which changes the expected idChoice.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenSslMessages,
    ::testing::Values(
        OpenSslCase{"attached_attrs", "-nodetach", false, {"alice"}, 0, csp::CERT_ID_ISSUER_SERIAL_NUMBER},
        OpenSslCase{"attached_noattr", "-nodetach -noattr", false, {"alice"}, 0, csp::CERT_ID_ISSUER_SERIAL_NUMBER},
        OpenSslCase{"detached_attrs", "", true, {"alice"}, csp::CRYPT_E_HASH_VALUE, csp::CERT_ID_ISSUER_SERIAL_NUMBER},
        OpenSslCase{
            "detached_noattr", "-noattr", true, {"bob"}, csp::NTE_BAD_SIGNATURE, csp::CERT_ID_ISSUER_SERIAL_NUMBER},
        OpenSslCase{"two_signers", "-nodetach", false, {"alice", "bob"}, 0, csp::CERT_ID_ISSUER_SERIAL_NUMBER},
        OpenSslCase{"two_detached_noattr",
                    "-noattr",
                    true,
                    {"bob", "carol"},
                    csp::NTE_BAD_SIGNATURE,
                    csp::CERT_ID_ISSUER_SERIAL_NUMBER},
        OpenSslCase{"key_id", "-nodetach -keyid", false, {"carol"}, 0, csp::CERT_ID_KEY_IDENTIFIER}),
    [](const ::testing::TestParamInfo<OpenSslCase>& i) { return std::string(i.param.name); });

TEST(OpenSslMessagesNoCerts, VerifyAgainstGivenCertificate) {
    const std::string in = scratch("nocerts.in");
    const std::string out = scratch("nocerts.p7s");
    writeFile(in, "no certificates inside");
    ASSERT_EQ(sh("openssl cms -sign -engine gost -binary -nodetach -nocerts -outform DER -in " + in + " -out " + out +
                 " -signer " + certPem("alice") + " -inkey " + keyPem("alice")),
              0);
    const Csp& c = api();
    HCRYPTMSG msg = openDecoded(readFile(out), nullptr);
    // Starting at 99 shows that the call really wrote the 0 expected below.
    DWORD count = 99, len = sizeof count;
    EXPECT_TRUE(c.CryptMsgGetParam(msg, csp::CMSG_CERT_COUNT_PARAM, 0, &count, &len));
    EXPECT_EQ(count, 0u);
    std::string der = readFile(home().dir() + "/alice.der");
    PCCERT_CONTEXT cert = c.CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                                         static_cast<DWORD>(der.size()));
    // Fields in order: size, provider, signer index 0, signer type and the certificate. The
    // certificate comes from the exported file, since the message has none to offer.
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, 0, csp::CMSG_VERIFY_SIGNER_CERT,
                                          const_cast<CERT_CONTEXT*>(cert)};
    EXPECT_TRUE(c.CryptMsgControl(msg, 0, csp::CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp));
    // Another signer's certificate does not verify it.
    std::string bobDer = readFile(home().dir() + "/bob.der");
    PCCERT_CONTEXT bob = c.CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(bobDer.data()),
                                                        static_cast<DWORD>(bobDer.size()));
    // Only the certificate changes, so the refusal that follows is due to bob's key and not to the
    // message or the index.
    vp.pvSigner = const_cast<CERT_CONTEXT*>(bob);
    EXPECT_FALSE(c.CryptMsgControl(msg, 0, csp::CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp));
    EXPECT_EQ(c.GetLastError(), csp::NTE_BAD_SIGNATURE);
    c.CertFreeCertificateContext(bob);
    c.CertFreeCertificateContext(cert);
    c.CryptMsgClose(msg);
}

// parts is passed to sign() as the upper limit of content updates; an empty pin goes with the
// containers that have none.
struct OwnSignCase {
    const char* container;
    const char* pin;
    bool detached;
    size_t parts;
};

class SignedByUs : public ::testing::TestWithParam<OwnSignCase> {};

TEST_P(SignedByUs, VerifiesWithOpenSslWithoutSignedAttributes) {
    const OwnSignCase& tc = GetParam();
    Signer s(tc.container, tc.pin);
    const std::string content = randomText(10000);
    const std::string message = sign(s, content, tc.detached, tc.parts);
    ASSERT_FALSE(message.empty());
    // Mode and part count are both in the name because alice signs attached content twice, giving
    // alice_a1 and alice_a3, and the runs share one directory.
    const std::string name = std::string(tc.container) + (tc.detached ? "_d" : "_a") + std::to_string(tc.parts);
    const std::string path = scratch(name + ".p7s");
    const std::string contentPath = scratch(name + ".txt");
    writeFile(path, message);
    writeFile(contentPath, content);
    std::string verified;
    EXPECT_TRUE(opensslVerifies(path, tc.detached ? contentPath : "", &verified));
    EXPECT_EQ(verified, content);
    // Attached content must be there once and in one piece, even when it was fed in several
    // updates. Content stored in separately encoded segments would count 0.
    EXPECT_EQ(occurrences(message, content), tc.detached ? 0u : 1u);
    std::string printed;
    ASSERT_EQ(sh("openssl cms -cmsout -print -inform DER -in " + path, &printed), 0);
    // Depends on the exact layout of openssl's printout, indentation included. An absent attribute
    // set means that the signature is directly over the content hash.
    EXPECT_NE(printed.find("signedAttrs:\n          <ABSENT>"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("signingTime"), std::string::npos);
    EXPECT_EQ(occurrences(printed, "d.certificate:"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedByUs,
                         ::testing::Values(OwnSignCase{"alice", "1111", true, 1},
                                           OwnSignCase{"alice", "1111", false, 1},
                                           OwnSignCase{"alice", "1111", false, 3}, OwnSignCase{"bob", "", true, 4},
                                           OwnSignCase{"bob", "", false, 1}, OwnSignCase{"carol", "", true, 1},
                                           OwnSignCase{"carol", "", false, 2}),
                         [](const ::testing::TestParamInfo<OwnSignCase>& i) {
                             // Test names must be unique and free of other punctuation; the third
                             // case becomes alice_attached_3.
                             return std::string(i.param.container) + (i.param.detached ? "_detached_" : "_attached_") +
                                    std::to_string(i.param.parts);
                         });

// Reported under the plain suite SignedByUs, while the parameterized runs appear under
// Cases/SignedByUs, so the filter SignedByUs.* does not select those. sign() feeds the empty
// content as a single final update of length 0.
TEST(SignedByUs, EmptyContentSigns) {
    Signer s("bob", "");
    const std::string message = sign(s, "", false);
    const std::string path = scratch("empty.p7s");
    writeFile(path, message);
    EXPECT_TRUE(opensslVerifies(path, ""));
}

// A CERT_INFO that no context handed out still names its certificate by issuer and serial:
// among the certificates given, else in the personal store.
TEST(SignedByUs, SignerNamedOnlyByIssuerAndSerial) {
    const Csp& c = api();
    Signer s("alice", "1111");
    // A shallow copy: the struct has a new address, but its name and serial still point into
    // s.cert, which must stay alive.
    CERT_INFO copy = *s.cert->pCertInfo;
    CMSG_SIGNER_ENCODE_INFO si = s.encodeInfo();
    si.pCertInfo = &copy;
    CERT_BLOB certBlob{s.cert->cbCertEncoded, s.cert->pbCertEncoded};
    // The count is the only thing that varies. With 1 the signer can be matched to certBlob; with
    // 0 the blob is ignored and the personal store is the only place left to find it.
    for (DWORD certs : {1u, 0u}) {
        CMSG_SIGNED_ENCODE_INFO info{sizeof info, 1, &si, certs, &certBlob, 0, nullptr};
        HCRYPTMSG msg = c.CryptMsgOpenToEncode(csp::kEncoding, 0, csp::CMSG_SIGNED, &info, nullptr, nullptr);
        ASSERT_NE(msg, nullptr) << std::hex << c.GetLastError();
        ASSERT_TRUE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>("named"), 5, 1));
        std::string message;
        ASSERT_TRUE(getParam(msg, csp::CMSG_CONTENT_PARAM, 0, &message));
        c.CryptMsgClose(msg);
        HCRYPTMSG decoded = openDecoded(message, nullptr);
        // Verified against the Signer's own context because the message made with 0 certificates
        // does not contain one.
        CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, 0, csp::CMSG_VERIFY_SIGNER_CERT,
                                              const_cast<CERT_CONTEXT*>(s.cert)};
        EXPECT_TRUE(c.CryptMsgControl(decoded, 0, csp::CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp)) << certs;
        c.CryptMsgClose(decoded);
    }
    // Unknown to both: refused before anything is signed.
    BYTE otherSerial[] = {1, 2, 3};
    // si still points at `copy`, so this change reaches the signer info without touching si. The
    // issuer stays the same and just the serial stops matching.
    copy.SerialNumber = CRYPT_INTEGER_BLOB{3, otherSerial};
    CMSG_SIGNED_ENCODE_INFO info{sizeof info, 1, &si, 1, &certBlob, 0, nullptr};
    EXPECT_EQ(c.CryptMsgOpenToEncode(csp::kEncoding, 0, csp::CMSG_SIGNED, &info, nullptr, nullptr), nullptr);
    EXPECT_EQ(c.GetLastError(), csp::CRYPT_E_NOT_FOUND);
}

TEST(CoSign, DetachedHoldsBothSignersAndNoContent) {
    Signer alice("alice", "1111");
    Signer bob("bob", "");
    const std::string content = randomText(5000);
    const std::string first = sign(alice, content, true);
    const std::string both = coSign(first, &content, bob);
    // The content was fed to coSign() for hashing and must not end up in the message on that
    // account.
    EXPECT_EQ(occurrences(both, content), 0u);
    Decoded d = verifyLikeHost(both, &content);
    EXPECT_EQ(d.certCount, 2u);
    ASSERT_EQ(d.signers.size(), 2u);
    for (const SignerCheck& s : d.signers) EXPECT_TRUE(s.valid) << std::hex << s.error;
    const std::string path = scratch("cosign_d.p7s");
    const std::string contentPath = scratch("cosign_d.txt");
    writeFile(path, both);
    writeFile(contentPath, content);
    EXPECT_TRUE(opensslVerifies(path, contentPath));  // checks every signer
}

TEST(CoSign, AttachedKeepsContentOnce) {
    Signer alice("alice", "1111");
    Signer carol("carol", "");
    const std::string content = randomText(5000);
    // The two signers use different hash algorithms, so one message has to carry both. The inner
    // call's content is already embedded, hence the null pointer.
    const std::string both = coSign(sign(alice, content, false), nullptr, carol);
    EXPECT_EQ(occurrences(both, content), 1u);
    Decoded d = verifyLikeHost(both, nullptr);
    EXPECT_EQ(d.certCount, 2u);
    ASSERT_EQ(d.signers.size(), 2u);
    for (const SignerCheck& s : d.signers) EXPECT_TRUE(s.valid) << std::hex << s.error;
    const std::string path = scratch("cosign_a.p7s");
    writeFile(path, both);
    std::string verified;
    EXPECT_TRUE(opensslVerifies(path, "", &verified));
    EXPECT_EQ(verified, content);
}

TEST(CoSign, OtherContentSignsWithoutCheckingFormerSigner) {
    Signer alice("alice", "1111");
    Signer bob("bob", "");
    const std::string content = randomText(100);
    const std::string other = randomText(100);
    // Decoding accepts content that does not fit alice's signature; a mismatch shows only when
    // that signer is verified.
    const std::string both = coSign(sign(alice, content, true), &other, bob);
    Decoded d = verifyLikeHost(both, &other);
    ASSERT_EQ(d.signers.size(), 2u);
    int good = 0;
    for (const SignerCheck& s : d.signers) good += s.valid ? 1 : 0;
    EXPECT_EQ(good, 1);  // bob's over the other content; alice's no longer fits
}

// CMSG_CTRL_ADD_CERT appends, as CryptoAPI does: a certificate the message holds already is
// then in it twice, in the message read back and in every decoding of it.
TEST(CoSign, AddedCertificateIsAppendedEvenWhenPresent) {
    Signer alice("alice", "1111");
    const std::string content = randomText(3000);
    struct Case {
        const char* name;
        bool detached;
    };
    for (const Case& tc : {Case{"detached", true}, Case{"attached", false}}) {
        const std::string* detachedContent = tc.detached ? &content : nullptr;
        const std::string once = sign(alice, content, tc.detached);
        // alice signs her own message again, which gives two signers that name the same
        // certificate and two copies of that certificate.
        const std::string twice = coSign(once, detachedContent, alice);
        Decoded d = verifyLikeHost(twice, detachedContent);
        EXPECT_EQ(d.certCount, 2u) << tc.name;
        ASSERT_EQ(d.signers.size(), 2u) << tc.name;
        // Both signers are still found, as the memory store keeps one copy and either signer's
        // identifier leads to it.
        for (const SignerCheck& s : d.signers) EXPECT_TRUE(s.valid) << tc.name << std::hex << s.error;
        // Searching for the full encoded certificate counts the copies in the bytes themselves,
        // independent of what the decoder reports.
        EXPECT_EQ(occurrences(twice, alice.certDer), 2u) << tc.name;
        EXPECT_EQ(occurrences(twice, content), tc.detached ? 0u : 1u) << tc.name;
        // A third co-signature appends once more, onto the message that holds it twice.
        const std::string thrice = coSign(twice, detachedContent, alice);
        EXPECT_EQ(verifyLikeHost(thrice, detachedContent).certCount, 3u) << tc.name;
        const std::string path = scratch(std::string("twice_") + tc.name + ".p7s");
        writeFile(path, twice);
        // The name differs from path + ".out", where opensslVerifies() puts its output, so content
        // and result do not overwrite each other.
        writeFile(path + ".txt", content);
        std::string verified;
        EXPECT_TRUE(opensslVerifies(path, tc.detached ? path + ".txt" : "", &verified)) << tc.name;
        if (!tc.detached) {
            EXPECT_EQ(verified, content);
        }
    }
}

// A certificate given at once to a message opened to decode, before any signer is added.
TEST(CoSign, CertificateAddedTwiceToADecodedMessage) {
    const Csp& c = api();
    Signer bob("bob", "");
    HCRYPTMSG msg = openDecoded(sign(bob, "abc", false), nullptr);
    CERT_BLOB blob{bob.cert->cbCertEncoded, bob.cert->pbCertEncoded};
    // sign() has already embedded one certificate, so the first addition makes 2 and the second 3.
    for (DWORD expected : {2u, 3u}) {
        ASSERT_TRUE(c.CryptMsgControl(msg, 0, csp::CMSG_CTRL_ADD_CERT, &blob)) << std::hex << c.GetLastError();
        DWORD count = 0, len = sizeof count;
        ASSERT_TRUE(c.CryptMsgGetParam(msg, csp::CMSG_CERT_COUNT_PARAM, 0, &count, &len));
        EXPECT_EQ(count, expected);
        std::string second;
        // Indexes start at 0, so expected - 1 is the entry just appended: index 1 for a count of
        // 2.
        ASSERT_TRUE(getParam(msg, csp::CMSG_CERT_PARAM, expected - 1, &second));
        EXPECT_EQ(second, bob.certDer);
    }
    std::string content;
    ASSERT_TRUE(getParam(msg, csp::CMSG_CONTENT_PARAM, 0, &content));
    EXPECT_EQ(content, "abc");
    c.CryptMsgClose(msg);
}

TEST(Messages, TwoCallPatternAndBadIndexes) {
    const Csp& c = api();
    Signer s("bob", "");
    HCRYPTMSG msg = openDecoded(sign(s, "abc", false), nullptr);
    DWORD need = 0;
    ASSERT_TRUE(c.CryptMsgGetParam(msg, csp::CMSG_ENCODED_MESSAGE, 0, nullptr, &need));
    std::string buf(need, '\0');
    // One byte short of the need. The call has to fail, and also write the full size back, so that
    // a caller can grow the buffer and try again.
    DWORD small = need - 1;
    EXPECT_FALSE(c.CryptMsgGetParam(msg, csp::CMSG_ENCODED_MESSAGE, 0, &buf[0], &small));
    EXPECT_EQ(c.GetLastError(), csp::ERROR_MORE_DATA);
    EXPECT_EQ(small, need);
    DWORD idSize = 0;
    ASSERT_TRUE(c.CryptMsgGetParam(msg, csp::CMSG_SIGNER_CERT_ID_PARAM, 0, nullptr, &idSize));
    std::string id(idSize, '\0');
    // Room for the struct alone is not enough, because the issuer and serial bytes it points to
    // are returned in the same buffer.
    DWORD tooSmall = sizeof(CERT_ID);
    EXPECT_FALSE(c.CryptMsgGetParam(msg, csp::CMSG_SIGNER_CERT_ID_PARAM, 0, &id[0], &tooSmall));
    EXPECT_EQ(c.GetLastError(), csp::ERROR_MORE_DATA);
    EXPECT_EQ(tooSmall, idSize);

    DWORD len = 0;
    // The message has one signer and one certificate, both at index 0, so 1 is the first index out
    // of range. A missing signer and a missing certificate have different error codes, and asking
    // only for the size is refused too.
    EXPECT_FALSE(c.CryptMsgGetParam(msg, csp::CMSG_SIGNER_CERT_ID_PARAM, 1, nullptr, &len));
    EXPECT_EQ(c.GetLastError(), csp::CRYPT_E_SIGNER_NOT_FOUND);
    EXPECT_FALSE(c.CryptMsgGetParam(msg, csp::CMSG_CERT_PARAM, 1, nullptr, &len));
    EXPECT_EQ(c.GetLastError(), csp::CRYPT_E_NOT_FOUND);
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, 1, csp::CMSG_VERIFY_SIGNER_CERT,
                                          const_cast<CERT_CONTEXT*>(s.cert)};
    EXPECT_FALSE(c.CryptMsgControl(msg, 0, csp::CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp));
    EXPECT_EQ(c.GetLastError(), csp::CRYPT_E_SIGNER_NOT_FOUND);
    c.CryptMsgClose(msg);
}

TEST(Messages, MessageInSeveralUpdatesDecodes) {
    Signer s("bob", "");
    const std::string message = sign(s, "split me", false);
    const Csp& c = api();
    HCRYPTMSG msg = c.CryptMsgOpenToDecode(csp::kEncoding, 0, 0, 0, nullptr, nullptr);
    const size_t half = message.size() / 2;
    // The final flag is 0, so an incomplete encoding is accepted for now. The same half given as
    // final input is an error, as MalformedInputIsRefusedWithAsn1Codes shows.
    ASSERT_TRUE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(half), 0));
    ASSERT_TRUE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(message.data() + half),
                                 static_cast<DWORD>(message.size() - half), 1));
    std::string inner;
    EXPECT_TRUE(getParam(msg, csp::CMSG_CONTENT_PARAM, 0, &inner));
    EXPECT_EQ(inner, "split me");
    c.CryptMsgClose(msg);
}

TEST(Messages, DetachedContentInSeveralUpdates) {
    const Csp& c = api();
    Signer s("alice", "1111");
    const std::string content = randomText(999);
    const std::string message = sign(s, content, true);
    HCRYPTMSG msg = c.CryptMsgOpenToDecode(csp::kEncoding, csp::CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(
        c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()), 1));
    // 999 bytes go as 400, 400 and 199. The final flag is set when pos + n reaches 999, so only
    // the last piece completes the hash.
    for (size_t pos = 0; pos < content.size(); pos += 400) {
        const size_t n = std::min<size_t>(400, content.size() - pos);
        ASSERT_TRUE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(content.data() + pos), static_cast<DWORD>(n),
                                     pos + n == content.size()));
    }
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA vp{sizeof vp, 0, 0, csp::CMSG_VERIFY_SIGNER_CERT,
                                          const_cast<CERT_CONTEXT*>(s.cert)};
    EXPECT_TRUE(c.CryptMsgControl(msg, 0, csp::CMSG_CTRL_VERIFY_SIGNATURE_EX, &vp)) << std::hex << c.GetLastError();
    // The message is complete: a further update is refused.
    EXPECT_FALSE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>("x"), 1, 1));
    c.CryptMsgClose(msg);
}

TEST(Messages, MalformedInputIsRefusedWithAsn1Codes) {
    Signer s("bob", "");
    const std::string good = sign(s, "abc", false);
    struct Case {
        std::string bytes;
        DWORD code;
    };
    // Input that ends too soon gives EOD, and complete input of the wrong kind gives BADTAG. The
    // five-byte case is a well-formed SEQUENCE that starts with an INTEGER where a message has its
    // content type. The literal before "abc" is split because a hex escape would otherwise take in
    // the letters as further digits.
    const std::vector<Case> cases = {
        {"", csp::CRYPT_E_ASN1_EOD},
        {good.substr(0, good.size() / 2), csp::CRYPT_E_ASN1_EOD},
        {"\x04\x03"
         "abc",
         csp::CRYPT_E_ASN1_BADTAG},
        {std::string("\x30\x03\x02\x01\x01", 5), csp::CRYPT_E_ASN1_BADTAG},
        {readFile(home().dir() + "/alice.der"), csp::CRYPT_E_ASN1_BADTAG},  // DER, but not a message
    };
    const Csp& c = api();
    for (const Case& tc : cases) {
        // A new handle for each case, so that a failed update cannot affect the next one.
        HCRYPTMSG msg = c.CryptMsgOpenToDecode(csp::kEncoding, 0, 0, 0, nullptr, nullptr);
        EXPECT_FALSE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(tc.bytes.data()),
                                      static_cast<DWORD>(tc.bytes.size()), 1));
        EXPECT_EQ(c.GetLastError(), tc.code) << tc.bytes.size();
        c.CryptMsgClose(msg);
    }
}

TEST(Handles, ReleasedAndForeignHandlesAreRefused) {
    const Csp& c = api();
    HCRYPTMSG msg = c.CryptMsgOpenToDecode(csp::kEncoding, 0, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(c.CryptMsgClose(msg));
    // A closed handle must be recognized and refused with an error, not followed into released
    // memory. The later calls on it check the same for reading and feeding.
    EXPECT_FALSE(c.CryptMsgClose(msg));
    EXPECT_EQ(c.GetLastError(), csp::E_INVALIDARG);
    DWORD len = 4, v = 0;
    EXPECT_FALSE(c.CryptMsgGetParam(msg, csp::CMSG_SIGNER_COUNT_PARAM, 0, &v, &len));
    EXPECT_FALSE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>("x"), 1, 1));

    std::string der = readFile(home().dir() + "/alice.der");
    PCCERT_CONTEXT cert = c.CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                                         static_cast<DWORD>(der.size()));
    ASSERT_TRUE(c.CertFreeCertificateContext(cert));
    EXPECT_FALSE(c.CertFreeCertificateContext(cert));
    EXPECT_EQ(c.GetLastError(), csp::E_INVALIDARG);
    // A context on the stack that the library never handed out must be refused just like one
    // already freed.
    CERT_CONTEXT foreign{};
    EXPECT_FALSE(c.CertFreeCertificateContext(&foreign));
    EXPECT_EQ(c.GetLastError(), csp::E_INVALIDARG);

    HCERTSTORE store = c.CertOpenStore(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr);
    ASSERT_TRUE(c.CertCloseStore(store, 0));
    EXPECT_FALSE(c.CertCloseStore(store, 0));
    EXPECT_EQ(c.CertFindCertificateInStore(store, csp::kEncoding, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(c.GetLastError(), csp::E_INVALIDARG);
}

TEST(Faults, EntryPointsFailAsInjected) {
    const Csp& c = api();
    ::setenv("SOFTCSP_FAULT", "CertOpenStore:0x80090005,CryptMsgUpdate:0x80090006:2", 1);
    // Each entry of SOFTCSP_FAULT names a function and the error code it fails with. The libraries
    // are loaded by then, so the variable has to take effect without a reload.
    EXPECT_EQ(c.CertOpenStore(reinterpret_cast<const char*>(csp::CERT_STORE_PROV_MEMORY), 0, 0, 0, nullptr), nullptr);
    EXPECT_EQ(c.GetLastError(), 0x80090005u);
    HCRYPTMSG msg = c.CryptMsgOpenToDecode(csp::kEncoding, 0, 0, 0, nullptr, nullptr);
    // The third field of this entry is 2: the first update passes and the second fails with the
    // given code. The final flag stays 0 so that a lone byte is not refused as a truncated
    // message.
    EXPECT_TRUE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>("\x30"), 1, 0));
    EXPECT_FALSE(c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>("\x30"), 1, 0));
    EXPECT_EQ(c.GetLastError(), 0x80090006u);
    ::unsetenv("SOFTCSP_FAULT");
    // Closed after the variable is removed; the environment belongs to the whole process, and a
    // fault left in it would reach the tests that follow.
    c.CryptMsgClose(msg);
}

}  // namespace
