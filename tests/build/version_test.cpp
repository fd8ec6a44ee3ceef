// The version is written once, in CMakeLists.txt's project(); every other file that states it
// must say the same.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_process.h"
#include "host_version.h"

namespace {

std::string firstLine(const std::string& path) {
    const std::string text = testsupport::readFile(testsupport::sourceDir() + "/" + path);
    return text.substr(0, text.find('\n'));
}

// The n-th (from 0) double-quoted field of a line.
std::string quoted(const std::string& line, int n) {
    size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        at = line.find('"', at);
        if (at == std::string::npos) return {};
        const size_t end = line.find('"', at + 1);
        if (end == std::string::npos) return {};
        if (i == n) return line.substr(at + 1, end - at - 1);
        at = end + 1;
    }
    return {};
}

TEST(Version, EveryFileThatStatesItAgreesWithTheProject) {
    const std::string v = KELVRA_HOST_VERSION;
    const std::string root = testsupport::sourceDir() + "/";
    struct Row {
        std::string file;
        std::string stated;
        std::string expected;
    };
    std::vector<Row> rows = {
        {"debian/changelog", firstLine("debian/changelog").substr(0, 9 + v.size()), "kelvra (" + v + ")"},
        {"client/package.json",
         nlohmann::json::parse(testsupport::readFile(root + "client/package.json")).value("version", ""), v},
    };
    // Every manual page's header: .TH NAME SECTION "DATE" "SOURCE" "MANUAL".
    std::vector<std::string> pages;
    for (const auto& entry : std::filesystem::directory_iterator(root + "debian"))
        if (entry.path().extension() == ".1") pages.push_back("debian/" + entry.path().filename().string());
    EXPECT_GE(pages.size(), 2u);
    for (const std::string& page : pages) rows.push_back({page, quoted(firstLine(page), 1), "kelvra " + v});
    for (const Row& r : rows) EXPECT_EQ(r.stated, r.expected) << r.file;
    // The extension's manifests take the version from the build (scripts/build-extension.sh).
    EXPECT_FALSE(
        nlohmann::json::parse(testsupport::readFile(root + "extension/manifest.base.json")).contains("version"));
}

}  // namespace
