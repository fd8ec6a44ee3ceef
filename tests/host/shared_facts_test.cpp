// Facts that the host and the client library both state, each written twice by necessity (the
// client is a dependency-free module): the host's name, the largest request, and the types a
// request may be chunked for.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host.h"
#include "host_process.h"

using namespace kelvra;

namespace {

std::string clientSource(const char* file) { return testsupport::readFile(testsupport::sourceDir() + "/" + file); }

// The first capture of `pattern` in `text`, or "" when it does not match.
std::string capture(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

TEST(SharedFacts, ClientLibraryAgreesWithTheHost) {
    const std::string client = clientSource("client/kelvra-client.js");
    EXPECT_EQ(capture(client, R"(export const DEFAULT_HOST = '([^']*)';)"), KELVRA_HOST_NAME_DEFAULT);
    EXPECT_EQ(capture(clientSource("scripts/user-layout.sh"), R"(\nmanifest_name=(\S*)\n)"),
              std::string(KELVRA_HOST_NAME_DEFAULT) + ".json");

    uint64_t maxToHost = 0;
    const std::string product = capture(client, R"(export const MAX_TO_HOST = ([0-9 *]+);)");
    ASSERT_FALSE(product.empty());
    const std::regex number("[0-9]+");
    for (auto it = std::sregex_iterator(product.begin(), product.end(), number); it != std::sregex_iterator(); ++it)
        maxToHost = maxToHost == 0 ? std::stoull(it->str()) : maxToHost * std::stoull(it->str());
    EXPECT_EQ(maxToHost, kMaxRequestLength);

    const std::string list = capture(client, R"(const CHUNKABLE = new Set\(\[([^\]]*)\]\);)");
    ASSERT_FALSE(list.empty());
    std::set<std::string> chunkable;
    const std::regex quoted("'([^']*)'");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it)
        chunkable.insert((*it)[1].str());
    const std::vector<std::string> host = chunkFinalTypes();
    EXPECT_EQ(chunkable, std::set<std::string>(host.begin(), host.end()));
}

}  // namespace
