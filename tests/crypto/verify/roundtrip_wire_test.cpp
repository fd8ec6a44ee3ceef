// What the host's signing requests make, its verification requests accept; one byte changed
// in the data or the signature is refused. Keys live in containers made by the softcsp tool.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>

#include "softcsp_home.h"
#include "verify_support.h"

namespace {

using nlohmann::json;
using verifytest::b64;

class RoundTrip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new testsupport::SoftCspHome;
        alice = home->createContainer("alice", {"--pin", "1234"});
        bob = home->createContainer("bob", {"--alg", "gost2012-512"});
        aliceCert = home->certificate("alice");
        bobCert = home->certificate("bob");
        for (int i = 0; i < 70000; ++i) content += static_cast<char>(i % 251);
    }
    static void TearDownTestSuite() { delete home; }

    void SetUp() override {
        host = std::make_unique<testsupport::HostProcess>(testsupport::softcspHostPath(), home->options());
    }
    void TearDown() override {
        std::string err;
        EXPECT_EQ(host->finish(nullptr, &err), 0) << err;
    }

    // A signing request's result.
    json signedData(const std::string& type, const std::string& container, const std::string& pin,
                    const std::string& data, const std::string& signature = "") {
        json request = {{"type", type}, {"container", container}, {"pin", pin}, {"data", data}};
        if (!signature.empty()) request["signature"] = signature;
        json reply = host->request(request);
        EXPECT_EQ(reply.value("success", false), true) << type << ": " << reply.dump();
        return reply.value("data", json());
    }
    std::string signed_(const std::string& type, const std::string& container, const std::string& pin,
                        const std::string& data, const std::string& signature = "") {
        json result = signedData(type, container, pin, data, signature);
        return result.is_string() ? result.get<std::string>() : "";
    }
    json ask(const json& request) { return host->request(request); }

    static testsupport::SoftCspHome* home;
    static std::string alice, bob, aliceCert, bobCert, content;
    std::unique_ptr<testsupport::HostProcess> host;
};
testsupport::SoftCspHome* RoundTrip::home;
std::string RoundTrip::alice, RoundTrip::bob, RoundTrip::aliceCert, RoundTrip::bobCert, RoundTrip::content;

std::string bytesOf(const std::string& base64) {
    std::string out;
    verifytest::sh("printf %s '" + base64 + "' | base64 -d", &out);
    return out;
}

// Every signer valid, with these certificates, in this order.
void expectValid(const json& reply, const std::vector<std::string>& certs) {
    json expected = json::array();
    for (size_t i = 0; i < certs.size(); ++i) expected.push_back(verifytest::good(certs[i], static_cast<unsigned>(i)));
    EXPECT_EQ(reply.dump(), (json{{"data", expected}, {"success", true}}).dump());
}

void expectRefused(const json& reply, size_t signer) {
    ASSERT_TRUE(reply.value("success", false)) << reply.dump();
    const json& s = reply["data"].at(signer);
    EXPECT_EQ(s["valid"], false) << s.dump();
    EXPECT_EQ(s["error"], "ERR_VERIFY_SIGNATURE") << s.dump();
    EXPECT_TRUE(s.contains("cert") && s.contains("message")) << s.dump();
}

TEST_F(RoundTrip, DetachedAndCoSigned) {
    std::string data = b64(content);
    std::string sig = signed_("sign", alice, "1234", data);
    auto verify = [&](const std::string& d, const std::string& s) {
        return ask({{"type", "verify-sign"}, {"data", d}, {"signature", s}});
    };
    expectValid(verify(data, sig), {aliceCert});
    expectRefused(verify(b64(verifytest::flipByte(content, 1000)), sig), 0);
    expectRefused(verify(data, b64(verifytest::flipByte(bytesOf(sig), 5))), 0);

    std::string both = signed_("add-sign", bob, "", data, sig);
    expectValid(verify(data, both), {aliceCert, bobCert});
    json changed = verify(b64(content + "!"), both);
    expectRefused(changed, 0);
    expectRefused(changed, 1);
}

TEST_F(RoundTrip, AttachedAndCoSigned) {
    std::string message = signed_("attached-sign", alice, "1234", b64(content));
    auto verify = [&](const std::string& m) { return ask({{"type", "verify-attached-sign"}, {"data", m}}); };
    expectValid(verify(message), {aliceCert});
    std::string der = bytesOf(message);
    std::string changed = der;
    changed[der.find(content.substr(0, 300)) + 123] ^= 0x04;
    expectRefused(verify(b64(changed)), 0);
    expectRefused(verify(b64(verifytest::flipByte(der, 5))), 0);

    std::string both = signed_("add-attached-sign", bob, "", message);
    expectValid(verify(both), {aliceCert, bobCert});
}

TEST_F(RoundTrip, RawSignature) {
    for (const auto& [container, pin, cert] : {std::tuple{alice, "1234", aliceCert}, std::tuple{bob, "", bobCert}}) {
        std::string raw = signedData("simple-sign", container, pin, b64(content)).value("sign", "");
        auto verify = [&](const std::string& data, const std::string& sig) {
            return ask({{"type", "verify-simple-sign"}, {"certificate", b64(cert)}, {"data", data}, {"signature", sig}})
                .dump();
        };
        const std::string refused = json{
            {"error", "ERR_VERIFY_SIGNATURE"},
            {"message", verifytest::cspText(csp::NTE_BAD_SIGNATURE)},
            {"success", false}}.dump();
        EXPECT_EQ(verify(b64(content), raw), R"({"data":{},"success":true})");
        EXPECT_EQ(verify(b64(content), b64(verifytest::reversed(bytesOf(raw)))), refused) << "reversed";
        EXPECT_EQ(verify(b64(verifytest::flipByte(content, 3)), raw), refused) << "data changed";
        EXPECT_EQ(verify(b64(content), b64(verifytest::flipByte(bytesOf(raw), 3))), refused) << "signature changed";
    }
}

TEST_F(RoundTrip, HashSignatureWithItsTime) {
    verifytest::ScratchDir dir;
    std::string hash = verifytest::hexLower(verifytest::digest(dir, "md_gost12_256", content));
    time_t before = time(nullptr);
    std::string sig = signed_("sign-hash", alice, "1234", hash);
    time_t after = time(nullptr);

    json reply = ask({{"type", "verify-hash"}, {"data", hash}, {"signature", sig}});
    ASSERT_TRUE(reply.value("success", false)) << reply.dump();
    ASSERT_EQ(reply["data"].size(), 1u) << reply.dump();
    json signer = reply["data"][0];
    std::string text = signer.value("time", "");
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    ASSERT_TRUE(end && *end == '\0' && text.size() == 19) << text;
    time_t signedAt = timegm(&tm);
    EXPECT_GE(signedAt, before - 1);
    EXPECT_LE(signedAt, after + 1);
    signer.erase("time");
    EXPECT_EQ(signer.dump(), verifytest::good(aliceCert, 0).dump());

    std::string otherHash = hash;
    otherHash[0] = otherHash[0] == '0' ? '1' : '0';
    json refused = ask({{"type", "verify-hash"}, {"data", otherHash}, {"signature", sig}});
    ASSERT_TRUE(refused.value("success", false)) << refused.dump();
    EXPECT_EQ(refused["data"][0]["valid"], false);
    EXPECT_EQ(refused["data"][0]["error"], "BAD_SIGNATURE");
}

}  // namespace
