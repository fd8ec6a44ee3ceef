// "verify-certificate" over chains that the softcsp tool builds in a home of their own:
// trusted root, intermediate and end certificates with their CRLs published.
#include <gtest/gtest.h>

#include "expected_reply.h"
#include "softcsp_home.h"
#include "verify_support.h"

using testsupport::errorText;

namespace {

using nlohmann::json;

class Chains : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new testsupport::SoftCspHome;
        home->createContainer("root", {"--ca", "--subject", "CN=Test Root"});
        home->mustTool({"trust", home->writeFile("root.der", home->certificate("root"))});
        home->createContainer("inter", {"--ca", "--issuer", "root", "--subject", "CN=Test Intermediate"});
        home->mustTool({"add-ca", home->writeFile("inter.der", home->certificate("inter"))});
        home->createContainer("end", {"--issuer", "inter", "--subject", "CN=End"});
        home->createContainer("expired", {"--issuer", "inter", "--not-before", "2020-01-01", "--days", "30"});
        home->createContainer("revoked", {"--issuer", "inter"});
        home->createContainer("lonely", {"--subject", "CN=Self-signed and not trusted"});
        // An intermediate that never publishes a CRL.
        home->createContainer("silent", {"--ca", "--issuer", "root"});
        home->mustTool({"add-ca", home->writeFile("silent.der", home->certificate("silent"))});
        home->createContainer("unchecked", {"--issuer", "silent"});
        home->mustTool({"crl", "root"});
        home->mustTool({"revoke", "revoked"});
        home->mustTool({"crl", "inter"});
    }
    static void TearDownTestSuite() { delete home; }

    static std::string verify(const std::string& data) {
        return verifytest::ask({{"type", "verify-certificate"}, {"data", data}}, home->env()).body;
    }
    static std::string verifyContainer(const std::string& name) {
        return verify(verifytest::b64(home->certificate(name)));
    }
    static testsupport::SoftCspHome* home;
};
testsupport::SoftCspHome* Chains::home;


TEST_F(Chains, TrustStatusByCase) {
    struct Case {
        const char* container;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"end", R"({"data":{},"success":true})"},
        {"inter", R"({"data":{},"success":true})"},
        {"expired", errorText("IS_NOT_TIME_VALID")},
        {"revoked", errorText("IS_REVOKED")},
        // Several causes: one "error" for the whole mask, each cause in "errors".
        {"lonely", R"({"error":"UNKNOWN_ERROR","errors":["IS_UNTRUSTED_ROOT","REVOCATION_STATUS_UNKNOWN",)"
                   R"("IS_OFFLINE_REVOCATION"],"success":false})"},
        {"unchecked",
         R"({"error":"UNKNOWN_ERROR","errors":["REVOCATION_STATUS_UNKNOWN","IS_OFFLINE_REVOCATION"],"success":false})"},
    };
    for (const Case& c : cases) EXPECT_EQ(verifyContainer(c.container), c.expected) << c.container;
}

TEST_F(Chains, TextThatIsNotACertificate) {
    const std::string expected = R"({"error":"ERR_INVALID_CERTIFICATE","success":false})";
    EXPECT_EQ(verify(verifytest::b64("not a certificate")), expected);
    // Not Base64 at all: refused before the CSP sees it.
    EXPECT_EQ(verify("!!!"), R"({"error":"ERR_INVALID_CERTIFICATE_FORMAT","success":false})");
    EXPECT_EQ(verify(verifytest::b64(home->certificate("end").substr(0, 100))), expected);
}

}  // namespace
