// "encrypt" and "decrypt" at the wire through kelvra-host-softcsp, judged by the openssl
// command line with the GOST engine in both directions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encrypt_support.h"
#include "expected_reply.h"

namespace {

using encrypttest::b64;
using encrypttest::Host;
using encrypttest::Recipient;
using encrypttest::unb64;
using nlohmann::json;
using testsupport::errorObject;

const char* const kKuznyechikOmacOid = "1.2.643.7.1.1.5.2.2";
const char* const kGost28147Oid = "1.2.643.2.2.21";

// DER of a dotted OBJECT IDENTIFIER short enough for one length byte.
std::string derOid(const std::string& dotted) {
    std::vector<unsigned> arcs;
    for (size_t at = 0; at < dotted.size();) {
        const size_t dot = dotted.find('.', at);
        arcs.push_back(static_cast<unsigned>(std::stoul(dotted.substr(at, dot - at))));
        at = dot == std::string::npos ? dotted.size() : dot + 1;
    }
    std::string body(1, static_cast<char>(arcs[0] * 40 + arcs[1]));
    for (size_t i = 2; i < arcs.size(); ++i) {
        std::string b(1, static_cast<char>(arcs[i] & 0x7F));
        for (unsigned v = arcs[i] >> 7; v; v >>= 7) b.insert(b.begin(), static_cast<char>(0x80 | (v & 0x7F)));
        body += b;
    }
    return std::string(1, '\x06') + static_cast<char>(body.size()) + body;
}

class Encryption : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new testsupport::SoftCspHome;
        alice_ = new Recipient(encrypttest::makeRecipient(*home_, "alice", "gost2012-256", "1234"));
        bob_ = new Recipient(encrypttest::makeRecipient(*home_, "bob", "gost2012-512", ""));
    }
    static void TearDownTestSuite() {
        delete bob_;
        delete alice_;
        delete home_;
    }

    static json encryptRequest(const std::string& plain, const std::vector<const Recipient*>& to,
                               const char* algorithm) {
        json request = {{"type", "encrypt"}, {"data", b64(plain)}, {"recipients", json::array()}};
        for (const Recipient* r : to) request["recipients"].push_back(b64(r->certDer));
        if (algorithm != nullptr) request["algorithm"] = algorithm;
        return request;
    }
    static json decryptRequest(const Recipient& by, const std::string& message) {
        return {{"type", "decrypt"}, {"container", by.name}, {"pin", by.pin}, {"data", b64(message)}};
    }
    // The DER message of a successful encryption.
    static std::string encrypted(Host& host, const json& request) {
        json reply = host.whole(request);
        EXPECT_EQ(reply.value("success", false), true) << reply.dump().substr(0, 300);
        return reply.contains("data") ? unb64(reply["data"].get<std::string>()) : std::string();
    }
    static std::string decrypted(Host& host, const Recipient& by, const std::string& message) {
        json reply = host.whole(decryptRequest(by, message));
        EXPECT_EQ(reply.value("success", false), true) << reply.dump().substr(0, 300);
        return reply.contains("data") ? unb64(reply["data"].get<std::string>()) : std::string();
    }

    static testsupport::SoftCspHome* home_;
    static Recipient* alice_;
    static Recipient* bob_;
};

testsupport::SoftCspHome* Encryption::home_ = nullptr;
Recipient* Encryption::alice_ = nullptr;
Recipient* Encryption::bob_ = nullptr;

// Sizes around the CTR-ACPKM sections (1 KiB and 8 KiB of Magma, 4 KiB and 256 KiB of
// Kuznyechik) and the GOST 28147-89 block.
const size_t kSizes[] = {1, 7, 8, 1023, 1024, 1025, 4095, 4096, 4097, 8193, 262143, 262144, 262145, 600001};

TEST_F(Encryption, EveryRecipientOpensEveryFormAtEverySize) {
    Host host(*home_);
    struct Form {
        const char* algorithm;
        const char* oid;
    };
    for (const Form& form :
         {Form{nullptr, kGost28147Oid}, Form{"gost28147", kGost28147Oid}, Form{"kuznyechik", kKuznyechikOmacOid}}) {
        for (size_t size : kSizes) {
            SCOPED_TRACE(std::string(form.algorithm ? form.algorithm : "default") + " " + std::to_string(size));
            const std::string plain = encrypttest::content(size);
            const std::string message = encrypted(host, encryptRequest(plain, {alice_, bob_}, form.algorithm));
            EXPECT_NE(message.find(derOid(form.oid)), std::string::npos);
            if (size >= 16) {
                EXPECT_EQ(message.find(plain.substr(0, 16)), std::string::npos);
            }
            EXPECT_TRUE(decrypted(host, *alice_, message) == plain);
            EXPECT_TRUE(decrypted(host, *bob_, message) == plain);
        }
    }
}

// What the host writes, `openssl cms -decrypt` opens with the key the tool exports. The
// engine's decryption of the CTR-ACPKM forms is right only within one section, and with OMAC
// only up to its last block (see the README), so Kuznyechik is judged there (4096 - 16 bytes);
// GOST 28147-89 at every size.
TEST_F(Encryption, OpensslOpensWhatTheHostWrites) {
    Host host(*home_);
    struct Case {
        const char* algorithm;
        size_t size;
    };
    for (const Case& c : {Case{"gost28147", 1}, Case{"gost28147", 4097}, Case{"gost28147", 600001},
                          Case{"kuznyechik", 1}, Case{"kuznyechik", 1000}, Case{"kuznyechik", 4080}}) {
        for (const Recipient* to : {alice_, bob_}) {
            SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.size) + " " + to->name);
            const std::string plain = encrypttest::content(c.size);
            const std::string message = encrypted(host, encryptRequest(plain, {to}, c.algorithm));
            std::string opened;
            EXPECT_TRUE(encrypttest::opensslDecrypt(*home_, *to, message, &opened));
            EXPECT_TRUE(opened == plain);
        }
    }
}

// What `openssl cms -encrypt` writes, the host opens, at sizes past every section.
TEST_F(Encryption, HostOpensWhatOpensslWrites) {
    Host host(*home_);
    for (const char* cipher : {"-gost89", "-kuznyechik-ctr-acpkm", "-kuznyechik-ctr-acpkm-omac",
                               "-magma-ctr-acpkm-omac", "-magma-ctr-acpkm"}) {
        for (const Recipient* by : {alice_, bob_}) {
            for (size_t size : {size_t{1}, size_t{600001}}) {
                SCOPED_TRACE(std::string(cipher) + " " + by->name + " " + std::to_string(size));
                const std::string plain = encrypttest::content(size);
                const std::string message = encrypttest::opensslEncrypt(*home_, *by, cipher, plain);
                EXPECT_TRUE(decrypted(host, *by, message) == plain);
            }
        }
    }
}

// Under OMAC a changed byte, of the content or of the tag, is refused and no plaintext leaves.
TEST_F(Encryption, ChangedByteUnderOmacIsRefused) {
    Host host(*home_);
    const std::string plain = encrypttest::content(20000);
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"host kuznyechik", encrypted(host, encryptRequest(plain, {alice_}, "kuznyechik"))},
        {"openssl kuznyechik", encrypttest::opensslEncrypt(*home_, *alice_, "-kuznyechik-ctr-acpkm-omac", plain)},
        {"openssl magma", encrypttest::opensslEncrypt(*home_, *alice_, "-magma-ctr-acpkm-omac", plain)},
    };
    for (const auto& [name, message] : messages) {
        ASSERT_FALSE(message.empty());
        // The content ends some way before the unprotected attributes carrying the tag.
        const size_t contentByte = message.size() / 2, tagByte = message.size() - 3;
        for (size_t at : {contentByte, tagByte}) {
            SCOPED_TRACE(name + " byte " + std::to_string(at));
            std::string changed = message;
            changed[at] = static_cast<char>(changed[at] ^ 0x01);
            json reply = host.whole(decryptRequest(*alice_, changed));
            EXPECT_EQ(reply.value("error", ""), "ERR_DECRYPT_FAILED") << reply.dump().substr(0, 200);
            EXPECT_FALSE(reply.contains("data"));
        }
        EXPECT_TRUE(decrypted(host, *alice_, message) == plain) << name;
    }
}

// 20 MiB each way through chunks at the wire: the request in chunks, the reply chunked.
TEST_F(Encryption, TwentyMebibytesThroughChunks) {
    Host host(*home_);
    const std::string plain = encrypttest::content(20u << 20);
    for (const char* algorithm : {"gost28147", "kuznyechik"}) {
        SCOPED_TRACE(algorithm);
        json reply = host.chunked(encryptRequest(plain, {alice_, bob_}, algorithm), 700000);
        ASSERT_EQ(reply.value("success", false), true) << reply.dump().substr(0, 300);
        EXPECT_EQ(reply.value("chunks_processed", false), true);
        const std::string message = unb64(reply["data"].get<std::string>());
        json opened = host.chunked(decryptRequest(*bob_, message), 700000);
        ASSERT_EQ(opened.value("success", false), true) << opened.dump().substr(0, 300);
        EXPECT_TRUE(unb64(opened["data"].get<std::string>()) == plain);
        if (std::string(algorithm) == "gost28147") {
            std::string byOpenssl;
            EXPECT_TRUE(encrypttest::opensslDecrypt(*home_, *alice_, message, &byOpenssl));
            EXPECT_TRUE(byOpenssl == plain);
        }
    }
}

}  // namespace
