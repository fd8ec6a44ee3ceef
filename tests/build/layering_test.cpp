// The layers call only downwards: the chunking library names no request handler and nothing
// of the crypto layer, whatever the host links around it. The check reads what the archive
// leaves for the linker to find (nm --undefined-only, names demangled).
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> undefinedSymbols(const std::string& archive) {
    std::string cmd = "nm --undefined-only --demangle '" + archive + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> symbols;
    if (!p) return symbols;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t u = line.find(" U ");
        if (u != std::string::npos) symbols.push_back(line.substr(u + 3));
    }
    return symbols;
}

// Handlers and what only the host's dispatch or the crypto layer defines.
const std::regex kUpward(
    R"(handle\w*Sign\w*|handleHash|handleVerify\w*|Crypto::|\bcrypto\b|processRequest|runFinalRequest|isChunkFinalType)");

std::vector<std::string> upwardSymbols(const std::string& archive) {
    std::vector<std::string> found;
    for (const auto& s : undefinedSymbols(archive))
        if (std::regex_search(s, kUpward)) found.push_back(s);
    return found;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

TEST(Layering, ChunkingLibraryNamesNoHandlerAndNothingOfCrypto) {
    ASSERT_FALSE(undefinedSymbols(KELVRA_CHUNKING_ARCHIVE).empty())
        << "nm read nothing from " << KELVRA_CHUNKING_ARCHIVE;
    const auto found = upwardSymbols(KELVRA_CHUNKING_ARCHIVE);
    EXPECT_TRUE(found.empty()) << joined(found);
}

// The same check on the host's own library, which does call the handlers: it must see them,
// or the test above proves nothing.
TEST(Layering, TheCheckSeesTheHandlersWhereTheyAreCalled) {
    const auto found = upwardSymbols(KELVRA_HOSTLIB_ARCHIVE);
    const std::string all = joined(found);
    EXPECT_NE(all.find("handleSign"), std::string::npos) << all;
    EXPECT_NE(all.find("handleVerifyCertificate"), std::string::npos) << all;
    EXPECT_NE(all.find("Crypto::"), std::string::npos) << all;
}

}  // namespace
