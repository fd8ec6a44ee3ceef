// "verify-hash" (CAdES over a given hash) and "verify-simple-sign" (a bare signature value)
// through kelvra-host-softcsp, against signatures that the openssl command line makes.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>

#include "expected_reply.h"
#include "verify_support.h"

using testsupport::errorText;

namespace {

using nlohmann::json;
using verifytest::b64;
using verifytest::by;

class OpensslSignatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new verifytest::ScratchDir;
        a = verifytest::makeOsslSigner(*dir, "Hash Signer");
        b = verifytest::makeOsslSigner(*dir, "Second Signer");
        for (int i = 0; i < 5000; ++i) content += static_cast<char>(i * 13 + 1);
        verifytest::writeFile(dir->file("content"), content);
        hash = verifytest::digest(*dir, "md_gost12_256", content);
        cades = cms("-cades " + by(a));
    }
    static void TearDownTestSuite() { delete dir; }

    static std::string cms(const std::string& options) { return verifytest::opensslCms(*dir, options); }
    // The signing-time attributes of a message as the host prints them, in signer order.
    static std::vector<std::string> signingTimes(const std::string& message) {
        std::string in = dir->file("print.der"), printed;
        verifytest::writeFile(in, message);
        verifytest::sh("openssl cms -cmsout -print -inform DER -in " + in, &printed);
        std::vector<std::string> times;
        for (size_t pos = 0; (pos = printed.find("UTCTIME:", pos)) != std::string::npos; pos += 8) {
            std::tm tm{};
            if (!strptime(printed.c_str() + pos + 8, "%b %d %H:%M:%S %Y GMT", &tm)) continue;
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
            times.push_back(text);
        }
        return times;
    }
    static json verifyHash(const std::string& hashHex, const std::string& sig) {
        return {{"type", "verify-hash"}, {"data", hashHex}, {"signature", b64(sig)}};
    }

    static verifytest::ScratchDir* dir;
    static verifytest::OsslSigner a, b;
    static std::string content, hash, cades;
};
verifytest::ScratchDir* OpensslSignatures::dir;
verifytest::OsslSigner OpensslSignatures::a, OpensslSignatures::b;
std::string OpensslSignatures::content, OpensslSignatures::hash, OpensslSignatures::cades;

std::string success(const json& data) { return json{{"data", data}, {"success", true}}.dump(); }
std::string successSigners(std::vector<json> signers) { return success(json(std::move(signers))); }

TEST_F(OpensslSignatures, HashSignatureObjects) {
    const std::string time = signingTimes(cades).at(0);
    json goodA = {{"cert", b64(a.certDer)}, {"index", 0}, {"time", time}, {"valid", true}};
    json badA = {{"cert", b64(a.certDer)}, {"error", "BAD_SIGNATURE"}, {"index", 0}, {"time", time}, {"valid", false}};
    std::string otherHash = verifytest::flipByte(hash, 1);
    std::string upperSpaced = verifytest::hexLower(hash);
    for (char& c : upperSpaced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upperSpaced.insert(8, " \t");
    std::string two = cms("-cades " + by(a) + by(b));
    std::vector<std::string> twoTimes = signingTimes(two);
    ASSERT_EQ(twoTimes.size(), 2u);

    struct Case {
        const char* name;
        json request;
        testsupport::EnvChanges env;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"good", verifyHash(verifytest::hexLower(hash), cades), {}, successSigners({goodA})},
        {"hash in upper case with blanks", verifyHash(upperSpaced, cades), {}, successSigners({goodA})},
        {"another hash", verifyHash(verifytest::hexLower(otherHash), cades), {}, successSigners({badA})},
        {"two signers",
         verifyHash(verifytest::hexLower(hash), two),
         {},
         successSigners({{{"cert", b64(a.certDer)}, {"index", 0}, {"time", twoTimes[0]}, {"valid", true}},
                         {{"cert", b64(b.certDer)}, {"index", 1}, {"time", twoTimes[1]}, {"valid", true}}})},
        {"status outside the named ones",
         verifyHash(verifytest::hexLower(hash), cades),
         {{"SOFTCSP_CADES_STATUS", "99"}},
         successSigners(
             {{{"cert", b64(a.certDer)}, {"error", "UNKNOWN_ERROR"}, {"index", 0}, {"time", time}, {"valid", false}}})},
        {"status 5",
         verifyHash(verifytest::hexLower(hash), cades),
         {{"SOFTCSP_CADES_STATUS", "5"}},
         successSigners(
             {{{"cert", b64(a.certDer)}, {"error", "NO_CHAIN"}, {"index", 0}, {"time", time}, {"valid", false}}})},
        {"no signer certificate reported",
         verifyHash(verifytest::hexLower(hash), cades),
         {{"SOFTCSP_CADES_OMIT", "cert"}},
         successSigners({{{"index", 0}, {"time", time}, {"valid", true}}})},
        {"no signing time reported",
         verifyHash(verifytest::hexLower(hash), cades),
         {{"SOFTCSP_CADES_OMIT", "time"}},
         successSigners({{{"cert", b64(a.certDer)}, {"index", 0}, {"valid", true}}})},
        {"signing time the CSP cannot convert",
         verifyHash(verifytest::hexLower(hash), cades),
         {{"SOFTCSP_FAULT", "FileTimeToSystemTime:0x80070057"}},
         successSigners({{{"cert", b64(a.certDer)}, {"index", 0}, {"valid", true}}})},
        {"no verification information",
         verifyHash(verifytest::hexLower(hash), cades),
         {{"SOFTCSP_FAULT", "CadesVerifyHash:0x80090005"}},
         successSigners({{{"index", 0}, {"valid", false}}})},
        {"not a message", verifyHash(verifytest::hexLower(hash), "not DER"), {}, errorText("ERR_MSG_UPDATE")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verifytest::ask(c.request, c.env).body, c.expected);
    }
}

TEST_F(OpensslSignatures, HashSignatureWithoutSigners) {
    std::string out = dir->file("degenerate.der");
    ASSERT_TRUE(verifytest::sh("openssl crl2pkcs7 -nocrl -certfile '" + a.certPem + "' -outform DER -out " + out));
    EXPECT_EQ(verifytest::ask(verifyHash(verifytest::hexLower(hash), verifytest::readFile(out))).body,
              success(json::array()));
}

struct RawCase {
    const char* alg;
    const char* md;
};

TEST_F(OpensslSignatures, RawSignatureOfEachKeyKind) {
    for (const RawCase& k : {RawCase{"gost2012_256", "md_gost12_256"}, RawCase{"gost2012_512", "md_gost12_512"},
                             RawCase{"gost2001", "md_gost94"}}) {
        SCOPED_TRACE(k.alg);
        verifytest::OsslSigner s = verifytest::makeOsslSigner(*dir, std::string("raw ") + k.alg, k.alg);
        std::string opensslForm;
        ASSERT_TRUE(verifytest::sh("openssl dgst -engine gost -" + std::string(k.md) + " -sign '" + s.key +
                                       "' -binary " + dir->file("content"),
                                   &opensslForm));
        // The CSP's byte order is the reverse of what openssl (and a CMS SignerInfo) carries.
        std::string raw = verifytest::reversed(opensslForm);
        auto request = [&](const std::string& data, const std::string& sig) {
            return json{{"type", "verify-simple-sign"},
                        {"certificate", b64(s.certDer)},
                        {"data", b64(data)},
                        {"signature", b64(sig)}};
        };
        const std::string badSignature = errorText("ERR_VERIFY_SIGNATURE", verifytest::cspText(csp::NTE_BAD_SIGNATURE));
        EXPECT_EQ(verifytest::ask(request(content, raw)).body, R"({"data":{},"success":true})");
        EXPECT_EQ(verifytest::ask(request(content, opensslForm)).body, badSignature) << "reversed";
        EXPECT_EQ(verifytest::ask(request(content, verifytest::flipByte(raw, 7))).body, badSignature)
            << "signature changed";
        EXPECT_EQ(verifytest::ask(request(verifytest::flipByte(content, 9), raw)).body, badSignature) << "data changed";
    }
}

TEST_F(OpensslSignatures, RawSignatureCertificateErrors) {
    auto request = [&](const std::string& cert) {
        return json{
            {"type", "verify-simple-sign"}, {"certificate", cert}, {"data", b64(content)}, {"signature", "AAAA"}};
    };
    verifytest::Reply notCert = verifytest::ask(request(b64("this is not DER")));
    ASSERT_TRUE(notCert.value.is_object()) << notCert.body;
    EXPECT_EQ(notCert.value["error"], "ERR_INVALID_CERTIFICATE");
    EXPECT_FALSE(notCert.value.value("message", "").empty()) << notCert.body;

    // A certificate whose key is not GOST: no hash algorithm to go with it.
    std::string key = dir->file("ec.key"), cert = dir->file("ec.der");
    ASSERT_TRUE(verifytest::sh("openssl ecparam -name prime256v1 -genkey -out " + key +
                               " && openssl req -x509 -new -key " + key + " -subj /CN=ec -days 3 -outform DER -out " +
                               cert));
    verifytest::Reply ec = verifytest::ask(request(b64(verifytest::readFile(cert))));
    ASSERT_TRUE(ec.value.is_object()) << ec.body;
    EXPECT_EQ(ec.value["error"], "ERR_CREATE_HASH") << ec.body;
    EXPECT_FALSE(ec.value.value("message", "").empty()) << ec.body;
}

}  // namespace
