// The host at the wire against the soft CSP in its strict test mode (SOFTCSP_STRICT=1). A
// failed call there leaves a poison value in its out-parameter, and releasing that value
// aborts the process: every reply below also shows that no guard of the host releases what
// a failed call left behind. The successful round trip shows the host still works where the
// soft CSP is now as strict as CryptoAPI (key link, issuer bytes, CAdES blocks, certificates
// appended by co-signing, issuance by CAs only).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base64.h"
#include "host_process.h"
#include "softcsp_home.h"

using namespace kelvra;

namespace testsupport {
namespace {

using nlohmann::json;

std::string b64(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

class StrictHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new SoftCspHome;
        home->createContainer("root", {"--ca", "--subject", "CN=Strict Root"});
        home->mustTool({"trust", home->writeFile("root.der", home->certificate("root"))});
        home->createContainer("alice", {"--pin", "1234", "--issuer", "root", "--subject", "CN=Alice,O=Kelvra,C=RU"});
        home->mustTool({"crl", "root"});
    }
    static void TearDownTestSuite() { delete home; }

    // `fault` is "EntryPoint" or "EntryPoint:n"; the code is NTE_BAD_DATA.
    static RunOptions strict(const std::string& fault = "") {
        RunOptions o = home->options();
        o.env["SOFTCSP_STRICT"] = "1";
        if (!fault.empty()) {
            const size_t colon = fault.find(':');
            o.env["SOFTCSP_FAULT"] = colon == std::string::npos
                                         ? fault + ":0x80090005"
                                         : fault.substr(0, colon) + ":0x80090005" + fault.substr(colon);
        }
        return o;
    }

    static SoftCspHome* home;
};

SoftCspHome* StrictHost::home = nullptr;

json signRequest(const char* type, const std::string& data) {
    return {{"type", type}, {"container", "alice"}, {"pin", "1234"}, {"data", data}};
}

struct FailedCallCase {
    const char* name;
    const char* fault;  // entry point[:n] that fails
    json request;
    const char* error;  // "" for a success reply
    bool message;
};

TEST_F(StrictHost, FailedCallsLeaveNothingForTheGuardsToRelease) {
    const std::string cert = b64(home->certificate("alice"));
    const std::string data = b64("strict data");
    // A good detached signature, for the verification that fails later on.
    RunResult made = run(softcspHostPath(), frame(signRequest("sign", data)), strict());
    ASSERT_EQ(made.replies.size(), 1u) << made.err;
    const std::string detached = made.replies[0].value("data", "");
    ASSERT_FALSE(detached.empty()) << made.out;

    const FailedCallCase cases[] = {
        {"hash_context", "CryptAcquireContextA", {{"type", "hash"}, {"data", data}}, "ERR_CSP_INIT", true},
        {"hash_object", "CryptCreateHash", {{"type", "hash"}, {"data", data}}, "ERR_CREATE_HASH", true},
        {"sign_key", "CryptGetUserKey", signRequest("sign", data), "ERR_GET_KEY", true},
        {"simple_sign_hash", "CryptCreateHash", signRequest("simple-sign", data), "ERR_CREATE_HASH", true},
        {"sign_hash_key", "CryptGetUserKey", signRequest("sign-hash", std::string(64, 'a')), "ERR_GET_KEY", true},
        {"sign_hash_private_key", "CryptAcquireCertificatePrivateKey", signRequest("sign-hash", std::string(64, 'a')),
         "ERR_CERT_PRIVATE_KEY", true},
        {"sign_hash_cades", "CadesSignHash", signRequest("sign-hash", std::string(64, 'a')), "ERR_SIGN_HASH", true},
        {"verify_hash_context",
         "CryptAcquireContextA",
         {{"type", "verify-hash"}, {"data", std::string(64, 'a')}, {"signature", detached}},
         "ERR_CSP_INIT",
         false},
        {"simple_verify_context",
         "CryptAcquireContextA",
         {{"type", "verify-simple-sign"}, {"certificate", cert}, {"data", data}, {"signature", "AQID"}},
         "ERR_CSP_INIT",
         true},
        {"simple_verify_import",
         "CryptImportPublicKeyInfo",
         {{"type", "verify-simple-sign"}, {"certificate", cert}, {"data", data}, {"signature", "AQID"}},
         "ERR_IMPORT_PUBLIC_KEY",
         true},
        {"simple_verify_hash",
         "CryptCreateHash",
         {{"type", "verify-simple-sign"}, {"certificate", cert}, {"data", data}, {"signature", "AQID"}},
         "ERR_CREATE_HASH",
         true},
        {"verify_sign_store",
         "CertAddCertificateContextToStore",
         {{"type", "verify-sign"}, {"data", data}, {"signature", detached}},
         "ERR_ADD_CERT_TO_STORE",
         true},
        {"certificate_chain",
         "CertGetCertificateChain",
         {{"type", "verify-certificate"}, {"data", cert}},
         "ERR_CERT_CHAIN_ENGINE",
         false},
        {"containers_context", "CryptAcquireContextA:1", {{"type", "containers"}}, "ERR_CSP_INIT", false},
        // A container that cannot be opened, or whose key cannot be had, is listed without it.
        {"containers_open", "CryptAcquireContextA:2", {{"type", "containers"}}, "", false},
        {"containers_key", "CryptGetUserKey", {{"type", "containers"}}, "", false},
        {"info_context", "CryptAcquireContextA", {{"type", "info"}}, "", false},
    };
    for (const FailedCallCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        RunResult r = run(softcspHostPath(), frame(tc.request) + frame(json{{"type", "ping"}}), strict(tc.fault));
        EXPECT_EQ(r.exitStatus, 0) << tc.name << "\n" << r.err;
        EXPECT_EQ(r.err.find("softcsp:"), std::string::npos) << tc.name << "\n" << r.err;
        ASSERT_EQ(r.replies.size(), 2u) << tc.name << "\n" << r.out;
        const json& reply = r.replies[0];
        if (*tc.error) {
            EXPECT_EQ(reply.value("success", true), false) << tc.name << " " << reply.dump();
            EXPECT_EQ(reply.value("error", ""), tc.error) << tc.name << " " << reply.dump();
            EXPECT_EQ(reply.contains("message"), tc.message) << tc.name << " " << reply.dump();
        } else {
            EXPECT_EQ(reply.value("success", false), true) << tc.name << " " << reply.dump();
        }
        EXPECT_EQ(r.replies[1].value("success", false), true) << tc.name;
    }
}

// A code without a system text: FormatMessageA fails, and what it left is neither read nor
// released; the message is "Error".
TEST_F(StrictHost, CodeWithoutTextGivesTheMessageError) {
    RunOptions o = strict();
    o.env["SOFTCSP_FAULT"] = "CryptCreateHash:0x12345678";
    RunResult r = run(softcspHostPath(), frame(json{{"type", "hash"}, {"data", "AQID"}}), o);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    ASSERT_EQ(r.frames.size(), 1u) << r.err;
    EXPECT_EQ(r.frames[0], R"({"error":"ERR_CREATE_HASH","message":"Error","success":false})");
}

// Where the listing leaves out what a failed call did not give.
TEST_F(StrictHost, ListingWithoutWhatFailed) {
    struct Case {
        const char* fault;
        size_t entries;
        bool certs;
    };
    for (const Case& tc : {Case{"CryptAcquireContextA:2", 1, true}, Case{"CryptGetUserKey", 2, false},
                           Case{"CryptAcquireContextA", 0, false}}) {
        RunResult r = run(softcspHostPath(), frame(json{{"type", "containers"}}), strict(tc.fault));
        ASSERT_EQ(r.replies.size(), 1u) << tc.fault << "\n" << r.err;
        const json& data = r.replies[0]["data"];
        EXPECT_EQ(data.size(), tc.entries) << tc.fault << " " << r.replies[0].dump();
        for (const json& entry : data) EXPECT_EQ(entry.contains("cert"), tc.certs) << tc.fault;
    }
}

TEST_F(StrictHost, SigningAndVerifyingStillWork) {
    HostProcess host(softcspHostPath(), strict());
    const std::string content = "content signed twice by one signer";
    const std::string data = b64(content);

    // Co-signing with the same container: its certificate is appended a second time.
    json first = host.request(signRequest("sign", data));
    ASSERT_EQ(first.value("success", false), true) << first.dump();
    json twice = host.request(
        {{"type", "add-sign"}, {"container", "alice"}, {"pin", "1234"}, {"data", data}, {"signature", first["data"]}});
    ASSERT_EQ(twice.value("success", false), true) << twice.dump();
    const std::string message = base64_decode(twice["data"].get<std::string>());
    const std::string certDer = home->certificate("alice");
    size_t copies = 0;
    for (size_t at = message.find(certDer); at != std::string::npos; at = message.find(certDer, at + 1)) ++copies;
    EXPECT_EQ(copies, 2u);
    json verified = host.request({{"type", "verify-sign"}, {"data", data}, {"signature", twice["data"]}});
    ASSERT_EQ(verified.value("success", false), true) << verified.dump();
    ASSERT_EQ(verified["data"].size(), 2u) << verified.dump();
    for (const json& signer : verified["data"]) EXPECT_EQ(signer["valid"], true) << verified.dump();

    // Over a hash: the certificate is found in "MY" by its issuer's bytes, its key through the
    // key link, and both CAdES calls accept the host's parameter blocks.
    const std::string hashHex(64, 'c');
    json cades = host.request(signRequest("sign-hash", hashHex));
    ASSERT_EQ(cades.value("success", false), true) << cades.dump();
    json checked = host.request({{"type", "verify-hash"}, {"data", hashHex}, {"signature", cades["data"]}});
    ASSERT_EQ(checked.value("success", false), true) << checked.dump();
    ASSERT_EQ(checked["data"].size(), 1u) << checked.dump();
    EXPECT_EQ(checked["data"][0]["valid"], true) << checked.dump();
    EXPECT_EQ(checked["data"][0]["cert"], b64(certDer)) << checked.dump();

    // Issued by a CA container, the certificate's chain is trusted.
    json chain = host.request({{"type", "verify-certificate"}, {"data", b64(certDer)}});
    EXPECT_EQ(chain.dump(), R"({"data":{},"success":true})");
    std::string err;
    EXPECT_EQ(host.finish(nullptr, &err), 0);
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace testsupport
