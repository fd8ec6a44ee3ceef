// Every error row of the container, signing and hashing operations, reached through the
// soft CSP's fault injection at the wire: the code, and the system message exactly when the
// operation reports one (the text of the injected code, read right after the failing call).
#include <string>

#include <gtest/gtest.h>

#include "expected_reply.h"
#include "crypto.h"
#include "host_version.h"
#include "sign_support.h"

using namespace kelvra;

using testsupport::errorObject;

namespace {

using nlohmann::json;

constexpr const char* kCode = "0x80090005";  // NTE_BAD_DATA
constexpr uint32_t kCodeValue = 0x80090005;

struct FaultCase {
    const char* name;
    const char* type;
    const char* container;
    const char* fault;  // entry point[:n]; the code is kCode
    const char* error;
    bool message;
};

const FaultCase kFaults[] = {
    {"sign_open_container", "sign", "alice", "CryptAcquireContextA", "ERR_INIT_CONTAINER", false},
    {"sign_pin", "sign", "alice", "CryptSetProvParam", "ERR_INVALID_PIN", false},
    {"sign_key", "sign", "alice", "CryptGetUserKey", "ERR_GET_KEY", true},
    {"sign_cert_size", "sign", "alice", "CryptGetKeyParam:1", "ERR_GET_CERT", false},
    {"sign_cert_bytes", "sign", "alice", "CryptGetKeyParam:2", "ERR_GET_CERT", false},
    {"sign_cert_parse", "sign", "alice", "CertCreateCertificateContext", "ERR_CREATE_CERT", false},
    {"sign_open", "sign", "alice", "CryptMsgOpenToEncode", "ERR_MSG_OPEN", true},
    {"sign_update", "sign", "alice", "CryptMsgUpdate", "ERR_MSG_UPDATE", true},
    {"sign_result_size", "sign", "alice", "CryptMsgGetParam:1", "ERR_GET_PARAM", true},
    {"sign_result_bytes", "sign", "alice", "CryptMsgGetParam:2", "ERR_GET_PARAM", true},
    {"attached_open", "attached-sign", "alice", "CryptMsgOpenToEncode", "ERR_MSG_OPEN", true},
    {"attached_cert_parse", "attached-sign", "alice", "CertCreateCertificateContext", "ERR_CREATE_CERT", false},
    {"add_open", "add-sign", "alice", "CryptMsgOpenToDecode", "ERR_MSG_OPEN", true},
    {"add_signature_update", "add-sign", "alice", "CryptMsgUpdate:1", "ERR_MSG_UPDATE", true},
    {"add_content_update", "add-sign", "alice", "CryptMsgUpdate:2", "ERR_MSG_UPDATE", true},
    {"add_signer", "add-sign", "alice", "CryptMsgControl:1", "ERR_ADD_SIGNER", true},
    {"add_cert", "add-sign", "alice", "CryptMsgControl:2", "ERR_ADD_CERT", true},
    {"add_result", "add-sign", "alice", "CryptMsgGetParam:1", "ERR_GET_PARAM", true},
    {"add_cert_parse", "add-sign", "alice", "CertCreateCertificateContext", "ERR_CREATE_CERT", false},
    {"add_attached_cert_parse", "add-attached-sign", "alice", "CertCreateCertificateContext", "ERR_CREATE_CERT", true},
    {"add_attached_open", "add-attached-sign", "alice", "CryptMsgOpenToDecode", "ERR_MSG_OPEN", true},
    {"add_attached_signer", "add-attached-sign", "alice", "CryptMsgControl:1", "ERR_ADD_SIGNER", true},
    {"add_attached_cert", "add-attached-sign", "alice", "CryptMsgControl:2", "ERR_ADD_CERT", true},
    {"add_attached_result", "add-attached-sign", "alice", "CryptMsgGetParam:2", "ERR_GET_PARAM", true},
    {"simple_pin", "simple-sign", "alice", "CryptSetProvParam", "ERR_INVALID_PIN", false},
    {"simple_key_info_size", "simple-sign", "alice", "CryptExportPublicKeyInfo:1", "ERR_GET_PUBLIC_KEY_INFO", true},
    {"simple_key_info", "simple-sign", "alice", "CryptExportPublicKeyInfo:2", "ERR_GET_PUBLIC_KEY_INFO", true},
    {"simple_create_hash", "simple-sign", "alice", "CryptCreateHash", "ERR_CREATE_HASH", true},
    {"simple_hash_param", "simple-sign", "old", "CryptSetHashParam", "ERR_SET_HASH_PARAM", true},
    {"simple_hash_data", "simple-sign", "alice", "CryptHashData", "ERR_HASH_DATA", true},
    {"simple_hash_size", "simple-sign", "alice", "CryptGetHashParam:1", "ERR_GET_HASH", true},
    {"simple_hash_value", "simple-sign", "alice", "CryptGetHashParam:2", "ERR_GET_HASH", true},
    {"simple_sign_size", "simple-sign", "alice", "CryptSignHashA:1", "ERR_SIGN_HASH", true},
    {"simple_sign_value", "simple-sign", "alice", "CryptSignHashA:2", "ERR_SIGN_HASH", true},
    {"hash_context", "hash", "", "CryptAcquireContextA", "ERR_CSP_INIT", true},
    {"hash_create", "hash", "", "CryptCreateHash", "ERR_CREATE_HASH", true},
    {"hash_data", "hash", "", "CryptHashData", "ERR_HASH_DATA", true},
    {"hash_value_size", "hash", "", "CryptGetHashParam:1", "ERR_GET_HASH_VALUE", true},
    {"hash_value", "hash", "", "CryptGetHashParam:2", "ERR_GET_HASH_VALUE", true},
    {"sign_hash_open_container", "sign-hash", "alice", "CryptAcquireContextA", "ERR_INIT_CONTAINER", false},
    {"sign_hash_store", "sign-hash", "alice", "CertOpenSystemStoreA", "ERR_OPEN_STORE", true},
    {"sign_hash_key", "sign-hash", "alice", "CryptGetUserKey", "ERR_GET_KEY", true},
    {"sign_hash_cert", "sign-hash", "alice", "CryptGetKeyParam", "ERR_GET_CERT", false},
    {"sign_hash_cert_parse", "sign-hash", "alice", "CertCreateCertificateContext", "ERR_CREATE_CERT", false},
    {"sign_hash_find", "sign-hash", "alice", "CertFindCertificateInStore", "ERR_CERT_NOT_FOUND", true},
    {"sign_hash_private_key", "sign-hash", "alice", "CryptAcquireCertificatePrivateKey", "ERR_CERT_PRIVATE_KEY", true},
    {"sign_hash_cades", "sign-hash", "alice", "CadesSignHash", "ERR_SIGN_HASH", true},
    {"containers_context", "containers", "", "CryptAcquireContextA:1", "ERR_CSP_INIT", false},
    {"containers_enum", "containers", "", "CryptGetProvParam:1", "ERR_ENUM_CONTAINERS", false},
    {"containers_enum_later", "containers", "", "CryptGetProvParam:3", "ERR_ENUM_CONTAINERS", false},
};

const std::string kContent = "Счёт № 5 на оплату";

class SignFaults : public ::testing::TestWithParam<FaultCase> {
protected:
    static void SetUpTestSuite() {
        home = new testsupport::SoftCspHome;
        home->createContainer("alice", {"--pin", "1234"});
        home->createContainer("old", {"--alg", "gost2001"});
        detached = signtest::ask(*home, request("sign", "alice"))["data"].get<std::string>();
        attached = signtest::ask(*home, request("attached-sign", "alice"))["data"].get<std::string>();
        ASSERT_TRUE(cryptoApi()->cspAvailable());
        expectedMessage = GetLastErrorMessage(kCodeValue);
    }
    static void TearDownTestSuite() {
        delete home;
        home = nullptr;
    }

    static json request(const std::string& type, const std::string& container) {
        json r = {{"type", type}};
        if (type == "containers") return r;
        r["data"] = signtest::b64(kContent);
        if (type == "hash") return r;
        r["container"] = container;
        r["pin"] = container == "alice" ? "1234" : "";
        if (type == "add-sign") r["signature"] = detached;
        if (type == "add-attached-sign") r["data"] = attached;
        if (type == "sign-hash") r["data"] = std::string(64, '7');
        return r;
    }

    static testsupport::SoftCspHome* home;
    static std::string detached;
    static std::string attached;
    static std::string expectedMessage;
};

testsupport::SoftCspHome* SignFaults::home = nullptr;
std::string SignFaults::detached;
std::string SignFaults::attached;
std::string SignFaults::expectedMessage;

TEST_P(SignFaults, AnswersItsCodeAndMessage) {
    const FaultCase& c = GetParam();
    std::string fault = c.fault;
    const size_t colon = fault.find(':');
    fault =
        colon == std::string::npos ? fault + ":" + kCode : fault.substr(0, colon) + ":" + kCode + fault.substr(colon);
    json req = request(c.type, c.container);
    ASSERT_EQ(signtest::ask(*home, req).value("success", false), true) << "without the fault: " << c.name;

    json reply = signtest::askWithFault(*home, req, fault);
    const json expected = errorObject(c.error, c.message ? expectedMessage : "");
    EXPECT_EQ(reply.dump(), expected.dump()) << fault;
}

INSTANTIATE_TEST_SUITE_P(Rows, SignFaults, ::testing::ValuesIn(kFaults), [](const auto& p) { return p.param.name; });

TEST(SystemMessage, UnknownCodeIsErrorAndKnownCodeIsUtf8) {
    ASSERT_TRUE(cryptoApi()->cspAvailable());
    EXPECT_EQ(GetLastErrorMessage(0x0BADC0DE), "Error");
    // The soft CSP hands its texts out in Windows-1251; they come back as UTF-8 with the
    // trailing line break kept.
    const std::string text = GetLastErrorMessage(0x80090002);
    EXPECT_EQ(text, "Неправильный хеш.\r\n");
}

class ContainerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        home.createContainer("alice");
        home.createContainer("bob");
    }
    json list(const std::string& fault) {
        json reply = signtest::askWithFault(home, {{"type", "containers"}}, fault);
        EXPECT_EQ(reply.value("success", false), true) << reply.dump();
        return reply.value("data", json::array());
    }
    testsupport::SoftCspHome home;
};

TEST_F(ContainerFaults, ContainerThatCannotBeReadIsLeftOut) {
    EXPECT_EQ(list("").size(), 2u);
    EXPECT_EQ(list("CryptAcquireContextA:0x80090016:2").size(), 1u);  // opening the first one
    EXPECT_EQ(list("CryptGetProvParam:0x000000EA:2").size(), 1u);     // its unique name
    EXPECT_EQ(list("CryptGetProvParam:0x103:1").size(), 0u);          // the end, at once
    json noKey = list("CryptGetUserKey:0x8009000D:1");
    ASSERT_EQ(noKey.size(), 2u);
    EXPECT_NE(noKey[0].contains("cert"), noKey[1].contains("cert"));
}

TEST(InfoFaults, MissingExtendedVersionLeavesBuildsZero) {
    testsupport::SoftCspHome home;
    json info = signtest::askWithFault(home, {{"type", "info"}}, "CryptGetProvParam:0x80090005:2");
    ASSERT_EQ(info.value("success", false), true);
    EXPECT_NE(info["data"]["prov_version"], 0);
    EXPECT_EQ(info["data"]["pkzi_build"], 0);
    EXPECT_EQ(info["data"]["skzi_build"], 0);
    info = signtest::askWithFault(home, {{"type", "info"}}, "CryptAcquireContextA:0x80090005");
    EXPECT_EQ(info.dump(), R"({"data":{"host_version":")" KELVRA_HOST_VERSION
                           R"(","pkzi_build":0,"prov_version":0,"skzi_build":0},"success":true})");
}

}  // namespace
