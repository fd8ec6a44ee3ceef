// Signing, hashing and container listing through kelvra-host-softcsp, each result checked
// with the openssl command line and the GOST engine.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "expected_reply.h"
#include "sign_support.h"

using testsupport::errorObject;

namespace {

using nlohmann::json;
using signtest::ask;

const std::string kContent = "Договор № 17: поставка 40 т зерна до 01.03.2027, подпись сторон.";
const std::string kSigningTimeOid = signtest::derOid("1.2.840.113549.1.9.5");

class SoftCspSign : public ::testing::Test {
protected:
    void SetUp() override { home.createContainer("alice", {"--pin", "1234"}); }

    json signRequest(const char* type, const std::string& container, const std::string& pin,
                     const std::string& data) const {
        return json{{"type", type}, {"container", container}, {"pin", pin}, {"data", data}};
    }
    // The DER result of a successful CMS operation.
    std::string cms(const json& request) const {
        json reply = ask(home, request);
        EXPECT_EQ(reply.value("success", false), true) << reply.dump();
        return reply.contains("data") ? signtest::unb64(reply["data"].get<std::string>()) : std::string();
    }

    testsupport::SoftCspHome home;
};

TEST_F(SoftCspSign, DetachedSignatureVerifiesAndHoldsNoContent) {
    std::string sig = cms(signRequest("sign", "alice", "1234", signtest::b64(kContent)));
    EXPECT_TRUE(signtest::cmsVerify(home, sig, &kContent));
    EXPECT_EQ(signtest::countOf(sig, kContent), 0u);
    EXPECT_EQ(signtest::countOf(sig, kSigningTimeOid), 0u);
    const std::string other = kContent + ".";
    EXPECT_FALSE(signtest::cmsVerify(home, sig, &other));
}

TEST_F(SoftCspSign, AttachedSignatureVerifiesAndCarriesTheContent) {
    std::string sig = cms(signRequest("attached-sign", "alice", "1234", signtest::b64(kContent)));
    std::string content;
    EXPECT_TRUE(signtest::cmsVerify(home, sig, nullptr, &content));
    EXPECT_EQ(content, kContent);
    EXPECT_EQ(signtest::countOf(sig, kContent), 1u);
    EXPECT_EQ(signtest::countOf(sig, kSigningTimeOid), 0u);
}

TEST_F(SoftCspSign, CoSignaturesHoldBothSignersAndBothCertificates) {
    home.createContainer("bob");
    const std::string data = signtest::b64(kContent);

    std::string detached = cms(signRequest("sign", "alice", "1234", data));
    json add = {{"type", "add-sign"}, {"container", "bob"}, {"data", data}, {"signature", signtest::b64(detached)}};
    std::string both = cms(add);
    EXPECT_TRUE(signtest::cmsVerify(home, both, &kContent));
    std::string print = signtest::cmsPrint(home, both);
    EXPECT_EQ(signtest::countOf(print, "d.issuerAndSerialNumber"), 2u) << print;
    EXPECT_EQ(signtest::countOf(print, "cert_info:"), 2u);
    EXPECT_NE(print.find("eContent: <ABSENT>"), std::string::npos);
    EXPECT_EQ(signtest::countOf(both, kContent), 0u);
    EXPECT_EQ(signtest::countOf(both, kSigningTimeOid), 0u);

    std::string attached = cms(signRequest("attached-sign", "alice", "1234", data));
    std::string bothAttached =
        cms({{"type", "add-attached-sign"}, {"container", "bob"}, {"data", signtest::b64(attached)}});
    std::string content;
    EXPECT_TRUE(signtest::cmsVerify(home, bothAttached, nullptr, &content));
    EXPECT_EQ(content, kContent);
    print = signtest::cmsPrint(home, bothAttached);
    EXPECT_EQ(signtest::countOf(print, "d.issuerAndSerialNumber"), 2u) << print;
    EXPECT_EQ(signtest::countOf(print, "cert_info:"), 2u);
    EXPECT_EQ(signtest::countOf(bothAttached, kContent), 1u);
}

TEST_F(SoftCspSign, AddSignOverOtherContentKeepsTheFormerSignerUnchecked) {
    home.createContainer("bob");
    std::string detached = cms(signRequest("sign", "alice", "1234", signtest::b64(kContent)));
    const std::string other = "другой текст";
    std::string both = cms({{"type", "add-sign"},
                            {"container", "bob"},
                            {"data", signtest::b64(other)},
                            {"signature", signtest::b64(detached)}});
    EXPECT_EQ(signtest::countOf(signtest::cmsPrint(home, both), "d.issuerAndSerialNumber"), 2u);
    EXPECT_FALSE(signtest::cmsVerify(home, both, &other));  // alice signed something else
}

struct AlgCase {
    const char* alg;
    const char* digestOid;
    const char* dgst;  // openssl digest name
    size_t hashBytes;
};

class SoftCspAlg : public SoftCspSign, public ::testing::WithParamInterface<AlgCase> {};

TEST_P(SoftCspAlg, HashFollowsTheKeyAlgorithm) {
    const AlgCase& c = GetParam();
    home.createContainer("k", {"--alg", c.alg});
    const std::string data = signtest::b64(kContent);

    std::string sig = cms(signRequest("sign", "k", "", data));
    EXPECT_EQ(signtest::signerDigestOids(signtest::cmsPrint(home, sig)), std::vector<std::string>{c.digestOid});
    EXPECT_TRUE(signtest::cmsVerify(home, sig, &kContent));

    json simple = ask(home, signRequest("simple-sign", "k", "", data));
    ASSERT_EQ(simple.value("success", false), true) << simple.dump();
    std::string hash = signtest::unb64(simple["data"]["hash"].get<std::string>());
    std::string value = signtest::unb64(simple["data"]["sign"].get<std::string>());
    EXPECT_EQ(hash.size(), c.hashBytes);
    EXPECT_EQ(value.size(), 2 * c.hashBytes);

    std::string contentPath = home.writeFile("content.bin", kContent);
    testsupport::RunResult dgst =
        signtest::openssl({"dgst", "-engine", "gost", std::string("-") + c.dgst, "-r", contentPath});
    ASSERT_EQ(dgst.exitStatus, 0) << dgst.err;
    EXPECT_EQ(dgst.out.substr(0, 2 * hash.size()), [&] {
        std::string hex = signtest::upperHex(hash);
        std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
        return hex;
    }());

    // The CSP's value is the byte-reversed form of what openssl takes.
    std::reverse(value.begin(), value.end());
    std::string certPath = home.writeFile("cert.der", home.certificate("k"));
    testsupport::RunResult pub =
        signtest::openssl({"x509", "-engine", "gost", "-inform", "DER", "-in", certPath, "-pubkey", "-noout"});
    ASSERT_EQ(pub.exitStatus, 0) << pub.err;
    std::string pubPath = home.writeFile("pub.pem", pub.out);
    std::string hashPath = home.writeFile("hash.bin", hash);
    std::string sigPath = home.writeFile("sig.bin", value);
    testsupport::RunResult verify = signtest::openssl(
        {"pkeyutl", "-verify", "-engine", "gost", "-pubin", "-inkey", pubPath, "-in", hashPath, "-sigfile", sigPath});
    EXPECT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
}

INSTANTIATE_TEST_SUITE_P(Keys, SoftCspAlg,
                         ::testing::Values(AlgCase{"gost2012-256", "1.2.643.7.1.1.2.2", "md_gost12_256", 32},
                                           AlgCase{"gost2012-512", "1.2.643.7.1.1.2.3", "md_gost12_512", 64},
                                           AlgCase{"gost2001", "1.2.643.2.2.9", "md_gost94", 32}),
                         [](const auto& p) {
                             std::string n = p.param.alg;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST_F(SoftCspSign, HashIsGost2012_256InUpperCaseHexAndMatchesSimpleSign) {
    json reply = ask(home, {{"type", "hash"}, {"data", signtest::b64(kContent)}});
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
    std::string hex = reply["data"].get<std::string>();
    ASSERT_EQ(hex.size(), 64u);

    testsupport::RunResult dgst =
        signtest::openssl({"dgst", "-engine", "gost", "-md_gost12_256", "-r", home.writeFile("content.bin", kContent)});
    ASSERT_EQ(dgst.exitStatus, 0) << dgst.err;
    std::string expected = dgst.out.substr(0, 64);
    std::transform(expected.begin(), expected.end(), expected.begin(), ::toupper);
    EXPECT_EQ(hex, expected);

    json simple = ask(home, signRequest("simple-sign", "alice", "1234", signtest::b64(kContent)));
    EXPECT_EQ(signtest::upperHex(signtest::unb64(simple["data"]["hash"].get<std::string>())), hex);
}

// A content of several decoding pieces, sent in the common shape, in a shape only the
// plain parse takes and wrapped in lines as MIME does, and one with a stray character that
// a decoder stopping there would hash the head of: each digest is openssl's of the same
// bytes, and the stray character is refused.
TEST_F(SoftCspSign, HashOfLargeContentIsThatOfItsBytesWhicheverWayItIsParsed) {
    std::string content(1300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string text = signtest::b64(content);
    auto digest = [&](const std::string& bytes) {
        testsupport::RunResult dgst =
            signtest::openssl({"dgst", "-engine", "gost", "-md_gost12_256", "-r", home.writeFile("large.bin", bytes)});
        EXPECT_EQ(dgst.exitStatus, 0) << dgst.err;
        std::string hex = dgst.out.substr(0, 64);
        std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
        return hex;
    };
    const json whole{{"success", true}, {"data", digest(content)}};
    const std::string stopped = text.substr(0, 700002) + "!" + text.substr(700002);
    std::string wrapped;
    for (size_t at = 0; at < text.size(); at += 76) wrapped += text.substr(at, 76) + "\r\n";
    struct Case {
        const char* name;
        std::string body;
        json reply;
    };
    const Case cases[] = {
        {"common_shape", json{{"type", "hash"}, {"data", text}}.dump(), whole},
        {"escaped_member", R"({"ty\u0070e":"hash","data":")" + text + R"("})", whole},
        {"mime_lines", json{{"type", "hash"}, {"data", wrapped}}.dump(), whole},
        {"stray_character", json{{"type", "hash"}, {"data", stopped}}.dump(), errorObject("ERR_INVALID_DATA_FORMAT")},
    };
    std::string input;
    for (const Case& c : cases) input += testsupport::frame(c.body);
    testsupport::RunResult r = testsupport::run(testsupport::softcspHostPath(), input, home.options());
    ASSERT_TRUE(r.framesOk);
    ASSERT_EQ(r.replies.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r.replies[i], cases[i].reply) << cases[i].name;
}

// Large attached messages, whose text is written over the request's own: signed one-shot
// (every length of the last group, and MIME lines, which the parser unescapes), their pieces
// fetched over the same pipe, then co-signed and verified through the host the same way.
TEST_F(SoftCspSign, LargeAttachedSignaturesCarryExactlyTheirContent) {
    home.createContainer("bob");
    testsupport::HostProcess host(testsupport::softcspHostPath(), home.options());
    // The reply, its pieces joined when it came in pieces.
    auto whole = [&](const json& request) {
        json first = host.request(request);
        if (!first.value("chunked_response", false)) return first;
        std::string joined = first["data"];
        for (uint64_t i = 1; i < first["total_chunks"].get<uint64_t>(); ++i)
            joined += host.request({{"type", "get-chunk"},
                                    {"response_session_id", first["response_session_id"]},
                                    {"chunk_index", i}})["data"]
                          .get<std::string>();
        return json::parse(joined);
    };
    auto message = [&](const json& request) {
        json reply = whole(request);
        EXPECT_EQ(reply.value("success", false), true) << reply.dump().substr(0, 300);
        return reply.contains("data") ? signtest::unb64(reply["data"].get<std::string>()) : std::string();
    };
    for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{1} << 20) + 2}) {
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 2654435761u + size) >> 11);
        std::string text = signtest::b64(content);
        if (size % 3 == 2)
            for (size_t at = text.size() / 76 * 76; at > 0; at -= 76) text.insert(at, "\r\n");
        SCOPED_TRACE(size);
        const std::string sig = message(signRequest("attached-sign", "alice", "1234", text));
        std::string carried;
        EXPECT_TRUE(signtest::cmsVerify(home, sig, nullptr, &carried));
        EXPECT_TRUE(carried == content);

        const std::string both =
            message({{"type", "add-attached-sign"}, {"container", "bob"}, {"data", signtest::b64(sig)}});
        carried.clear();
        EXPECT_TRUE(signtest::cmsVerify(home, both, nullptr, &carried));
        EXPECT_TRUE(carried == content);
        EXPECT_EQ(signtest::countOf(signtest::cmsPrint(home, both), "d.issuerAndSerialNumber"), 2u);

        json verified = whole({{"type", "verify-attached-sign"}, {"data", signtest::b64(both)}});
        ASSERT_EQ(verified.value("success", false), true) << verified.dump().substr(0, 300);
        ASSERT_EQ(verified["data"].size(), 2u);
        for (const json& signer : verified["data"]) EXPECT_EQ(signer["valid"], true) << signer.dump();
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(SoftCspSign, SignHashVerifiesAgainstTheFile) {
    std::string path = home.writeFile("document.txt", kContent);
    testsupport::RunResult dgst = signtest::openssl({"dgst", "-engine", "gost", "-md_gost12_256", "-r", path});
    ASSERT_EQ(dgst.exitStatus, 0) << dgst.err;
    std::string lowerHex = dgst.out.substr(0, 64);
    // Lower case and white space are accepted.
    std::string spaced = lowerHex.substr(0, 32) + " \n" + lowerHex.substr(32);
    for (const std::string& hex : {lowerHex, spaced}) {
        std::string sig = cms(signRequest("sign-hash", "alice", "1234", hex));
        EXPECT_TRUE(signtest::cmsVerify(home, sig, &kContent)) << hex;
        // The signed attributes are the CAdES library's own; the host adds none.
        EXPECT_EQ(signtest::countOf(signtest::cmsPrint(home, sig), "cert_info:"), 1u);
    }
}

TEST_F(SoftCspSign, ContainersListNamesAndCertificates) {
    std::string bare = home.createContainer("bare", {"--no-cert"});
    json reply = ask(home, {{"type", "containers"}});
    ASSERT_EQ(reply.value("success", false), true) << reply.dump();
    ASSERT_EQ(reply["data"].size(), 2u);
    for (const json& entry : reply["data"]) {
        if (entry["name"] == bare) {
            EXPECT_FALSE(entry.contains("cert"));
        } else {
            EXPECT_EQ(signtest::unb64(entry["cert"].get<std::string>()), home.certificate("alice"));
        }
    }
}

TEST(SoftCspContainers, EmptyCspListsNothing) {
    testsupport::SoftCspHome home;
    EXPECT_EQ(ask(home, {{"type", "containers"}}).dump(), R"({"data":[],"success":true})");
}

TEST_F(SoftCspSign, CyrillicNameAndPinRoundTrip) {
    const std::string unique = home.createContainer("Иван Петров", {"--pin", "пароль"});
    json listed = ask(home, {{"type", "containers"}});
    bool found = false;
    for (const json& entry : listed["data"]) found = found || entry["name"] == unique;
    ASSERT_TRUE(found) << listed.dump() << " lacks " << unique;
    for (const std::string& name : {unique, std::string("Иван Петров")}) {
        std::string sig = cms(signRequest("sign", name, "пароль", signtest::b64(kContent)));
        EXPECT_TRUE(signtest::cmsVerify(home, sig, &kContent)) << name;
    }
    EXPECT_EQ(ask(home, signRequest("sign", unique, "парол", signtest::b64(kContent))).dump(),
              R"({"error":"ERR_INVALID_PIN","success":false})");
}

TEST_F(SoftCspSign, AbsentAndEmptyPinAreTheSame) {
    home.createContainer("open");
    json absent = {{"type", "simple-sign"}, {"container", "open"}, {"data", signtest::b64(kContent)}};
    json empty = absent;
    empty["pin"] = "";
    EXPECT_EQ(ask(home, absent).value("success", false), true);
    EXPECT_EQ(ask(home, empty).value("success", false), true);
    // A PIN-protected container refuses both the same way.
    absent["container"] = empty["container"] = "alice";
    EXPECT_EQ(ask(home, absent).dump(), R"({"error":"ERR_INVALID_PIN","success":false})");
    EXPECT_EQ(ask(home, empty).dump(), R"({"error":"ERR_INVALID_PIN","success":false})");
}

TEST_F(SoftCspSign, ContainerFailuresWithoutMessage) {
    home.createContainer("nocert", {"--no-cert"});
    const std::string data = signtest::b64(kContent);
    struct Case {
        json request;
        const char* reply;
    } cases[] = {
        {signRequest("sign", "nobody", "", data), R"({"error":"ERR_INIT_CONTAINER","success":false})"},
        {signRequest("attached-sign", "alice", "4321", data), R"({"error":"ERR_INVALID_PIN","success":false})"},
        {signRequest("sign", "nocert", "", data), R"({"error":"ERR_GET_CERT","success":false})"},
        {signRequest("add-attached-sign", "nocert", "", data), R"({"error":"ERR_GET_CERT","success":false})"},
        {signRequest("sign-hash", "nocert", "", "00"), R"({"error":"ERR_GET_CERT","success":false})"},
        {signRequest("simple-sign", "nobody", "", data), R"({"error":"ERR_INIT_CONTAINER","success":false})"},
        // A zero inside a name or PIN is not cut off at the CSP boundary.
        {signRequest("sign", std::string("alice\0x", 7), "1234", data),
         R"({"error":"ERR_INIT_CONTAINER","success":false})"},
        {signRequest("sign", "alice", std::string("1234\0x", 6), data),
         R"({"error":"ERR_INVALID_PIN","success":false})"},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(home, c.request).dump(), c.reply) << c.request.dump();
}

TEST_F(SoftCspSign, SignHashNeedsTheCertificateInTheStoreWithItsKey) {
    home.createContainer("unstored", {"--no-store"});
    json reply = ask(home, signRequest("sign-hash", "unstored", "", std::string(64, 'a')));
    EXPECT_EQ(reply.value("error", ""), "ERR_CERT_NOT_FOUND") << reply.dump();
    EXPECT_TRUE(reply.contains("message"));

    home.mustTool({"import-cert", home.writeFile("unstored.der", home.certificate("unstored"))});
    reply = ask(home, signRequest("sign-hash", "unstored", "", std::string(64, 'a')));
    EXPECT_EQ(reply.value("error", ""), "ERR_CERT_PRIVATE_KEY") << reply.dump();
    EXPECT_TRUE(reply.contains("message"));
}

}  // namespace
