// The host's headers name nothing `json` at global scope: a program that includes them may
// declare its own.
#include <map>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "chunking.h"
#include "crypto.h"
#include "handlers.h"
#include "host.h"
#include "json_parse.h"
#include "request_checks.h"
#include "sessions.h"
#include "update.h"

// Clashes with any global `json` those headers declare, so the file would not compile.
struct json {
    int mine = 1;
};

namespace {

TEST(Names, JsonIsTheHostsOwnNotAGlobalName) {
    EXPECT_EQ(json{}.mine, 1);
    EXPECT_TRUE((std::is_same_v<kelvra::json, nlohmann::json>));
}

// The names the design documents use, kept as they are, inside the namespace.
TEST(Names, TheDesignsNamesAreTheHosts) {
    EXPECT_NE(static_cast<void (*)()>(&kelvra::runMessagingLoop), nullptr);
    EXPECT_NE(static_cast<void (*)(const kelvra::json&)>(&kelvra::sendJsonResponse), nullptr);
    EXPECT_TRUE((std::is_same_v<decltype(kelvra::activeSessions), std::map<std::string, kelvra::ChunkSession>>));
    EXPECT_TRUE(
        (std::is_same_v<decltype(kelvra::responseChunkSessions), std::map<std::string, kelvra::ResponseChunkSession>>));
    EXPECT_NE(static_cast<kelvra::json (*)(const kelvra::json&)>(&kelvra::createChunkedResponse), nullptr);
    EXPECT_TRUE(
        (std::is_same_v<decltype(&kelvra::Crypto::hash), kelvra::json (kelvra::Crypto::*)(const std::string&)>));
    EXPECT_TRUE((std::is_same_v<decltype(&kelvra::Crypto::CreateErrorResponse),
                                kelvra::json (kelvra::Crypto::*)(const std::string&, const std::string&)>));
    EXPECT_NE(&kelvra::GetHashAlgorithmByPubliKeyAlgorithm, nullptr);
}

}  // namespace
