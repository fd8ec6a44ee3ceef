// The error replies of "encrypt" and "decrypt": what the input alone decides, what the CSP
// answers, its faults, and a CSP without the message encryption functions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encrypt_support.h"
#include "expected_reply.h"

namespace {

using encrypttest::b64;
using encrypttest::Host;
using encrypttest::Recipient;
using nlohmann::json;
using testsupport::errorObject;

class EncryptionErrors : public ::testing::Test {
protected:
    void SetUp() override {
        alice = encrypttest::makeRecipient(home, "alice", "gost2012-256", "1234");
        bob = encrypttest::makeRecipient(home, "bob", "gost2012-512", "");
    }
    json encryptFor(const json& recipients, const json& algorithm = nullptr) const {
        json request = {{"type", "encrypt"}, {"data", b64("secret")}, {"recipients", recipients}};
        if (!algorithm.is_null()) request["algorithm"] = algorithm;
        return request;
    }
    json decrypt(const std::string& container, const std::string& pin, const std::string& data) const {
        return {{"type", "decrypt"}, {"container", container}, {"pin", pin}, {"data", data}};
    }
    // A certificate with an RSA key, which no GOST key transport can take.
    std::string rsaCertificate() const {
        const std::string der = home.dir() + "/rsa.der";
        testsupport::RunResult r =
            encrypttest::openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", home.dir() + "/rsa.key",
                                  "-subj", "/CN=rsa", "-outform", "DER", "-out", der});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return testsupport::readFile(der);
    }

    testsupport::SoftCspHome home;
    Recipient alice, bob;
};

TEST_F(EncryptionErrors, InputAloneDecides) {
    const json cert = b64(alice.certDer);
    json tooMany = json::array();
    for (int i = 0; i < 65; ++i) tooMany.push_back(cert);
    json sixtyFour = json::array();
    for (int i = 0; i < 64; ++i) sixtyFour.push_back(i % 2 ? cert : json(b64(bob.certDer)));
    struct Case {
        const char* what;
        json request;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {"nothing", {{"type", "encrypt"}}, "ERR_MISSING_DATA"},
        {"no recipients, empty data", {{"type", "encrypt"}, {"data", ""}}, "ERR_MISSING_RECIPIENTS"},
        {"empty data", {{"type", "encrypt"}, {"data", ""}, {"recipients", json::array({cert})}}, "ERR_EMPTY_DATA"},
        {"data not Base64",
         {{"type", "encrypt"}, {"data", "c2Vj@"}, {"recipients", json::array({cert})}},
         "ERR_INVALID_DATA_FORMAT"},
        {"empty list", encryptFor(json::array()), "ERR_MISSING_RECIPIENTS"},
        {"not a list", encryptFor(cert), "ERR_INVALID_RECIPIENT"},
        {"null", encryptFor(json()), "ERR_INVALID_RECIPIENT"},
        {"a number", encryptFor(json::array({5})), "ERR_INVALID_RECIPIENT"},
        {"empty text", encryptFor(json::array({""})), "ERR_INVALID_RECIPIENT"},
        {"not Base64", encryptFor(json::array({"MII@"})), "ERR_INVALID_RECIPIENT"},
        {"not a certificate", encryptFor(json::array({b64("no certificate here")})), "ERR_INVALID_RECIPIENT"},
        {"RSA key", encryptFor(json::array({b64(rsaCertificate())})), "ERR_INVALID_RECIPIENT"},
        {"one bad of two", encryptFor(json::array({cert, b64("x")})), "ERR_INVALID_RECIPIENT"},
        {"65 recipients", encryptFor(tooMany), "ERR_INVALID_RECIPIENT"},
        {"64 recipients", encryptFor(sixtyFour), nullptr},
        {"unknown algorithm", encryptFor(json::array({cert}), "aes"), "ERR_INVALID_ALGORITHM"},
        {"algorithm in capitals", encryptFor(json::array({cert}), "Kuznyechik"), "ERR_INVALID_ALGORITHM"},
        {"algorithm a number", encryptFor(json::array({cert}), 1), "ERR_INVALID_ALGORITHM"},
        {"decrypt without container", {{"type", "decrypt"}, {"data", "MIIB"}}, "ERR_MISSING_CONTAINER"},
        {"decrypt without data", {{"type", "decrypt"}, {"container", "alice"}}, "ERR_MISSING_DATA"},
        {"decrypt empty data", decrypt("alice", "1234", ""), "ERR_EMPTY_DATA"},
        {"decrypt not Base64", decrypt("alice", "1234", "MII@"), "ERR_INVALID_DATA_FORMAT"},
        {"decrypt not CMS", decrypt("alice", "1234", b64("hello")), "ERR_INVALID_DATA_FORMAT"},
    };
    Host host(home);
    for (const Case& c : cases) {
        json reply = host.whole(c.request);
        if (c.error) {
            EXPECT_EQ(reply, errorObject(c.error)) << c.what;
        } else {
            EXPECT_EQ(reply.value("success", false), true) << c.what << ": " << reply.dump();
        }
    }
}

TEST_F(EncryptionErrors, WhatTheContainerAndMessageDecide) {
    Host host(home);
    json forBob = host.whole(encryptFor(json::array({b64(bob.certDer)})));
    ASSERT_EQ(forBob.value("success", false), true) << forBob.dump();
    const std::string message = forBob["data"];
    json signedReply =
        host.whole({{"type", "attached-sign"}, {"container", "alice"}, {"pin", "1234"}, {"data", b64("x")}});
    const std::string cut = b64(encrypttest::unb64(message).substr(0, 60));
    struct Case {
        const char* what;
        json request;
        const char* error;
    };
    const Case cases[] = {
        {"not a recipient", decrypt("alice", "1234", message), "ERR_NOT_A_RECIPIENT"},
        {"wrong PIN", decrypt("alice", "4321", message), "ERR_INVALID_PIN"},
        {"no such container", decrypt("carol", "", message), "ERR_INIT_CONTAINER"},
        {"signed, not enveloped", decrypt("bob", "", signedReply["data"]), "ERR_INVALID_DATA_FORMAT"},
        {"cut short", decrypt("bob", "", cut), "ERR_INVALID_DATA_FORMAT"},
    };
    for (const Case& c : cases) EXPECT_EQ(host.whole(c.request), errorObject(c.error)) << c.what;
    EXPECT_EQ(host.whole(decrypt("bob", "", message))["data"], b64("secret"));
}

// GOST R 34.10-2001 keys take GOST 28147-89; the Kuznyechik key export is for 2012 keys only.
TEST_F(EncryptionErrors, KeysOf2001TakeGost28147Only) {
    const Recipient old = encrypttest::makeRecipient(home, "old", "gost2001", "");
    Host host(home);
    json message = host.whole(encryptFor(json::array({b64(old.certDer)})));
    ASSERT_EQ(message.value("success", false), true) << message.dump();
    EXPECT_EQ(host.whole(decrypt("old", "", message["data"]))["data"], b64("secret"));
    json refused = host.whole(encryptFor(json::array({b64(old.certDer)}), "kuznyechik"));
    EXPECT_EQ(refused.value("error", ""), "ERR_ENCRYPT_FAILED") << refused.dump();
}

// A chunk session carries "recipients" and "algorithm" from its first chunk to the handler.
TEST_F(EncryptionErrors, ChunkSessionsCarryRecipientsAndAlgorithm) {
    Host host(home);
    json bad = encryptFor(json::array({b64(alice.certDer)}), "rc4");
    json reply = host.chunked(bad, 3);
    EXPECT_EQ(reply.value("error", ""), "ERR_INVALID_ALGORITHM") << reply.dump();
    EXPECT_EQ(reply.value("chunks_processed", false), true);
    json none = {{"type", "encrypt"}, {"data", b64("secret")}};
    EXPECT_EQ(host.chunked(none, 3).value("error", ""), "ERR_MISSING_RECIPIENTS");
}

// Failures of the CSP itself: the code, with the CSP's message.
TEST_F(EncryptionErrors, CspFailuresCarryTheSystemMessage) {
    struct Case {
        const char* fault;
        bool encrypt;
        const char* error;
    };
    const Case cases[] = {
        {"CryptEncryptMessage:0x80090005", true, "ERR_ENCRYPT_FAILED"},
        {"CryptEncryptMessage:0x80090005:2", true, "ERR_ENCRYPT_FAILED"},
        {"CryptDecryptMessage:0x80090005", false, "ERR_DECRYPT_FAILED"},
        {"CryptDecryptMessage:0x80090005:2", false, "ERR_DECRYPT_FAILED"},
        {"CertSetCertificateContextProperty:0x80090005", false, "ERR_DECRYPT_FAILED"},
        {"CertOpenStore:0x80090005", false, "ERR_DECRYPT_FAILED"},
        {"CertCreateCertificateContext:0x8009310B", true, "ERR_INVALID_RECIPIENT"},
    };
    std::string message;
    {
        Host host(home);
        message = host.whole(encryptFor(json::array({b64(alice.certDer)})))["data"];
    }
    for (const Case& c : cases) {
        Host host(home, {{"SOFTCSP_FAULT", c.fault}});
        json reply =
            host.whole(c.encrypt ? encryptFor(json::array({b64(alice.certDer)})) : decrypt("alice", "1234", message));
        EXPECT_EQ(reply.value("error", ""), c.error) << c.fault << ": " << reply.dump();
        EXPECT_FALSE(reply.contains("data")) << c.fault;
        if (std::string(c.error) != "ERR_INVALID_RECIPIENT") {
            EXPECT_FALSE(reply.value("message", "").empty()) << c.fault;
        }
    }
}

// Without the message encryption functions only these two requests are refused.
TEST_F(EncryptionErrors, CspWithoutThemAnswersNotSupported) {
    Host host(home, {}, testsupport::binPath("kelvra-host-noenvelope"));
    EXPECT_EQ(host.whole(encryptFor(json::array({b64(alice.certDer)}))), errorObject("ERR_NOT_SUPPORTED"));
    EXPECT_EQ(host.whole(decrypt("alice", "1234",
                                 b64(std::string("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x03", 13)))),
              errorObject("ERR_NOT_SUPPORTED"));
    EXPECT_EQ(host.whole({{"type", "sign"}, {"container", "alice"}, {"pin", "1234"}, {"data", b64("x")}})
                  .value("success", false),
              true);
    EXPECT_EQ(host.whole({{"type", "containers"}})["data"].size(), 2u);
}

}  // namespace
