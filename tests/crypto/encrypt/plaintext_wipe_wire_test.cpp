// Decrypted content at the wire: no block that the host frees still holds it (in bytes or as
// the Base64 of the reply), nor the PIN, for a reply sent whole, one sent in pieces (all of
// them fetched) and a request that came in chunks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encrypt_support.h"

namespace {

using encrypttest::b64;
using nlohmann::json;

// Unlike anything else in the host; 48 bytes, so that its Base64 stands alone at the start
// of the reply's text.
const std::string kSecret = "Kelvra-decrypted-secret-9Q4z-wipe-me-0123456789!";
const std::string kPin = "Wp3-decrypt-PIN-kelvra-7781";

TEST(FreedPlaintext, NoFreedBlockHoldsTheDecryptedContent) {
    testsupport::SoftCspHome home;
    const encrypttest::Recipient alice = encrypttest::makeRecipient(home, "alice", "gost2012-256", kPin);
    encrypttest::Host host(home);
    auto message = [&](const std::string& plain, const char* algorithm) {
        json reply = host.whole({{"type", "encrypt"},
                                 {"data", b64(plain)},
                                 {"recipients", json::array({b64(alice.certDer)})},
                                 {"algorithm", algorithm}});
        EXPECT_EQ(reply.value("success", false), true);
        return reply.value("data", std::string());
    };
    // Small, and large enough that the reply goes in pieces.
    const std::string small = message(kSecret, "kuznyechik");
    const std::string large = message(kSecret + encrypttest::content(1500000), "gost28147");

    const std::string report = home.dir() + "/freed.txt";
    testsupport::RunOptions options = home.options();
    options.env["LD_PRELOAD"] = testsupport::binPath("libfreed_secret_hook.so");
    options.env["KELVRA_SCAN_SECRETS"] =
        testsupport::hexLower(kSecret) + "," + testsupport::hexLower(b64(kSecret)) + "," + testsupport::hexLower(kPin);
    options.env["KELVRA_SCAN_REPORT"] = report;
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    {
        testsupport::HostProcess watched(testsupport::softcspHostPath(), options);
        auto decrypt = [&](const std::string& data) {
            return json{{"type", "decrypt"}, {"container", "alice"}, {"pin", kPin}, {"data", data}};
        };
        EXPECT_EQ(watched.request(decrypt(small))["data"], b64(kSecret));
        json first = watched.request(decrypt(large));
        ASSERT_EQ(first.value("chunked_response", false), true) << first.dump().substr(0, 200);
        for (uint64_t i = 1; i < first["total_chunks"].get<uint64_t>(); ++i)
            EXPECT_EQ(watched
                          .request({{"type", "get-chunk"},
                                    {"response_session_id", first["response_session_id"]},
                                    {"chunk_index", i}})
                          .value("success", false),
                      true);
        const size_t half = small.size() / 2;
        json chunk = {
            {"type", "chunk"},         {"session_id", "s"},    {"chunk_index", 0}, {"total_chunks", 2},
            {"final_type", "decrypt"}, {"container", "alice"}, {"pin", kPin},      {"data", small.substr(0, half)}};
        EXPECT_EQ(watched.request(chunk).value("chunks_remaining", 0), 1);
        chunk = {{"type", "chunk"},   {"session_id", "s"},       {"chunk_index", 1},
                 {"total_chunks", 2}, {"final_type", "decrypt"}, {"data", small.substr(half)}};
        EXPECT_EQ(watched.request(chunk)["data"], b64(kSecret));
        EXPECT_EQ(watched.finish(), 0);
    }
    EXPECT_EQ(testsupport::readFile(report), "") << "freed blocks (size offset caller) that held a secret";
}

}  // namespace
