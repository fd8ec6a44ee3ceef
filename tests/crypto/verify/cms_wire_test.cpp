// "verify-sign" and "verify-attached-sign" of CMS messages that the openssl command line
// signs, through kelvra-host-softcsp: the exact per-signer objects, in signer order.
#include <gtest/gtest.h>

#include "verify_support.h"

namespace {

using nlohmann::json;
using verifytest::b64;
using verifytest::by;

class OpensslCms : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new verifytest::ScratchDir;
        a = verifytest::makeOsslSigner(*dir, "Signer A");
        b = verifytest::makeOsslSigner(*dir, "Signer B 512", "gost2012_512");
        stranger = verifytest::makeOsslSigner(*dir, "Stranger");
        for (int i = 0; i < 3000; ++i) content += static_cast<char>(i * 7);
        other = content;
        other[100] ^= 0x20;
        verifytest::writeFile(dir->file("content"), content);
        verifytest::writeFile(dir->file("other"), other);
    }
    static void TearDownTestSuite() { delete dir; }

    static std::string sign(const std::string& options, const std::string& file = "content") {
        return verifytest::opensslCms(*dir, options, file);
    }

    static json verifySign(const std::string& sig, const std::string& data = content) {
        return {{"type", "verify-sign"}, {"data", b64(data)}, {"signature", b64(sig)}};
    }
    static json verifyAttached(const std::string& msg) {
        return {{"type", "verify-attached-sign"}, {"data", b64(msg)}};
    }

    static verifytest::ScratchDir* dir;
    static verifytest::OsslSigner a, b, stranger;
    static std::string content, other;
};
verifytest::ScratchDir* OpensslCms::dir;
verifytest::OsslSigner OpensslCms::a, OpensslCms::b, OpensslCms::stranger;
std::string OpensslCms::content, OpensslCms::other;

json bad(const std::string& certDer, unsigned index) {
    json o = {{"index", index}, {"valid", false}, {"error", "ERR_VERIFY_SIGNATURE"}, {"message", "*"}};
    if (!certDer.empty()) o["cert"] = b64(certDer);
    return o;
}

// Compares the reply bytes with {"data":signers,"success":true}. A "message" of "*" in the
// expectation stands for the CSP's text of one of `codes`.
void expectSigners(const verifytest::Reply& reply, json signers, std::vector<uint32_t> codes = {}) {
    ASSERT_TRUE(reply.value.is_object()) << reply.body;
    json actual = reply.value;
    EXPECT_EQ(reply.body, actual.dump()) << "not compact, sorted JSON";
    if (actual.contains("data") && actual["data"].is_array()) {
        for (json& s : actual["data"]) {
            if (!s.contains("message")) continue;
            std::string text = s["message"];
            bool known = false;
            for (uint32_t c : codes) known = known || text == verifytest::cspText(c);
            EXPECT_TRUE(known) << "message: " << text;
            s["message"] = "*";
        }
    }
    EXPECT_EQ(actual.dump(), (json{{"data", signers}, {"success", true}}).dump());
}

const std::vector<uint32_t> kBadSignature = {csp::NTE_BAD_SIGNATURE, csp::CRYPT_E_HASH_VALUE};

TEST_F(OpensslCms, DetachedSignersVerifyInOrder) {
    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        json signers;
    };
    std::string two = sign(by(a) + by(b));
    const std::vector<Case> cases = {
        {"signed attributes", sign(by(a)), content, json::array({verifytest::good(a.certDer, 0)})},
        {"no signed attributes", sign(by(a) + "-noattr"), content, json::array({verifytest::good(a.certDer, 0)})},
        {"CAdES-BES attributes", sign(by(a) + "-cades"), content, json::array({verifytest::good(a.certDer, 0)})},
        {"two signers, 256 and 512 bits", two, content,
         json::array({verifytest::good(a.certDer, 0), verifytest::good(b.certDer, 1)})},
        {"second signer over other content", verifytest::mergeSigners({sign(by(a)), sign(by(b), "other")}), content,
         json::array({verifytest::good(a.certDer, 0), bad(b.certDer, 1)})},
        {"second signature tampered", verifytest::flipByte(two, 5), content,
         json::array({verifytest::good(a.certDer, 0), bad(b.certDer, 1)})},
        {"other data, signed attributes", sign(by(a)), other, json::array({bad(a.certDer, 0)})},
        {"other data, no signed attributes", sign(by(a) + "-noattr"), other, json::array({bad(a.certDer, 0)})},
        {"one byte of data added", sign(by(a)), content + "x", json::array({bad(a.certDer, 0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSigners(verifytest::ask(verifySign(c.signature, c.data)), c.signers, kBadSignature);
    }
}

TEST_F(OpensslCms, AttachedSignersVerifyInOrder) {
    std::string two = sign("-nodetach " + by(a) + by(b));
    std::string attached = sign("-nodetach " + by(a));
    std::string changed = attached;
    changed[changed.find(content.substr(0, 64)) + 10] ^= 0x01;
    struct Case {
        const char* name;
        std::string message;
        json signers;
    };
    const std::vector<Case> cases = {
        {"signed attributes", attached, json::array({verifytest::good(a.certDer, 0)})},
        {"no signed attributes", sign("-nodetach -noattr " + by(a)), json::array({verifytest::good(a.certDer, 0)})},
        {"two signers", two, json::array({verifytest::good(a.certDer, 0), verifytest::good(b.certDer, 1)})},
        {"content changed", changed, json::array({bad(a.certDer, 0)})},
        {"second signature tampered", verifytest::flipByte(two, 5),
         json::array({verifytest::good(a.certDer, 0), bad(b.certDer, 1)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSigners(verifytest::ask(verifyAttached(c.message)), c.signers, kBadSignature);
    }
}

TEST_F(OpensslCms, AttachedIgnoresSignatureAndCertificateMembers) {
    json request = verifyAttached(sign("-nodetach " + by(a)));
    request["signature"] = "not base64 at all";
    request["certificate"] = "";
    expectSigners(verifytest::ask(request), json::array({verifytest::good(a.certDer, 0)}));
}

TEST_F(OpensslCms, SignerWithoutItsCertificateInTheMessage) {
    // The message carries only an unrelated certificate.
    std::string sig = sign(by(a) + "-nocerts -certfile '" + stranger.certPem + "'");
    json notFound = {{"index", 0}, {"valid", false}, {"error", "ERR_CERT_NOT_FOUND"}, {"message", "*"}};
    expectSigners(verifytest::ask(verifySign(sig)), json::array({notFound}), {csp::CRYPT_E_NOT_FOUND});

    // Two signers, only the second one's certificate present.
    std::string two = sign(by(a) + by(b) + "-nocerts -certfile '" + b.certPem + "'");
    expectSigners(verifytest::ask(verifySign(two)), json::array({notFound, verifytest::good(b.certDer, 1)}),
                  {csp::CRYPT_E_NOT_FOUND});
}

TEST_F(OpensslCms, MessageWithoutCertificatesIsRefusedWhole) {
    const std::string expected =
        R"({"error":"ERR_NO_CERTIFICATES","message":"No certificates found in signature","success":false})";
    EXPECT_EQ(verifytest::ask(verifySign(sign(by(a) + "-nocerts"))).body, expected);
    EXPECT_EQ(verifytest::ask(verifyAttached(sign("-nodetach -nocerts " + by(a)))).body, expected);
}

TEST_F(OpensslCms, CertificatesWithoutSignersGiveAnEmptyList) {
    std::string out = dir->file("degenerate.der");
    ASSERT_TRUE(verifytest::sh("openssl crl2pkcs7 -nocrl -certfile '" + a.certPem + "' -outform DER -out " + out));
    EXPECT_EQ(verifytest::ask(verifyAttached(verifytest::readFile(out))).body, R"({"data":[],"success":true})");
}

TEST_F(OpensslCms, NotAMessageIsAnUpdateError) {
    for (const json& request : {verifySign("definitely not DER"), verifyAttached("definitely not DER"),
                                verifySign(sign(by(a)).substr(0, 200))}) {
        verifytest::Reply r = verifytest::ask(request);
        ASSERT_TRUE(r.value.is_object()) << r.body;
        EXPECT_EQ(r.value["error"], "ERR_MSG_UPDATE") << r.body;
        EXPECT_FALSE(r.value.value("message", "").empty()) << r.body;
        EXPECT_EQ(r.value["success"], false);
    }
}

}  // namespace
