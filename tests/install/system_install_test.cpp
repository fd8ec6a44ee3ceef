// `cmake --install` of the system-wide rules into a staging directory (DESTDIR).
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "install_support.h"

namespace fs = std::filesystem;

namespace {

const char* kChromeDirs[] = {"etc/opt/chrome/native-messaging-hosts", "etc/chromium/native-messaging-hosts",
                             "etc/opt/edge/native-messaging-hosts"};
const char* kFirefoxDir = "usr/lib/mozilla/native-messaging-hosts";

// Configures the shared build directory with `settings`; output and status.
testsupport::RunResult configure(const std::vector<std::string>& settings) {
    testsupport::RunOptions options;
    options.args = {"-S",
                    testsupport::sourceDir(),
                    "-B",
                    KELVRA_SYSTEM_BUILD_DIR,
                    "-G",
                    KELVRA_CMAKE_GENERATOR,
                    "-DBUILD_TESTING=OFF",
                    "-DKELVRA_BENCH=OFF",
                    "-DKELVRA_CHROME_EXTENSION_ID=",
                    "-DKELVRA_FIREFOX_EXTENSION_ID=",
                    "-DKELVRA_HOST_INSTALL_DIR=/opt/kelvra",
                    "-DKELVRA_MANIFEST_HOST=kelvra-host",
                    "-DKELVRA_SOFTCSP_INSTALL_LIB_DIR=",
                    "-DKELVRA_MANIFEST_SHARE_DIR=",
                    "-DKELVRA_CHROME_EXTERNAL_EXTENSIONS="};
    options.args.insert(options.args.end(), settings.begin(), settings.end());
    return testsupport::run(KELVRA_CMAKE, "", options);
}

// CMake wraps long messages; compare with the line breaks and indentation folded.
std::string flat(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const bool space = ch == ' ' || ch == '\n';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : ch;
    }
    return out;
}

testsupport::RunResult installComponent(const std::string& stage, const std::string& component) {
    testsupport::RunOptions options;
    options.args = {"--install", KELVRA_SYSTEM_BUILD_DIR, "--component", component};
    options.env = {{"DESTDIR", stage}};
    return testsupport::run(KELVRA_CMAKE, "", options);
}

TEST(SystemInstall, OneManifestPerBrowserFamilyWithItsIds) {
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        std::string host;
        nlohmann::json origins;     // null: no Chromium-family manifest
        nlohmann::json extensions;  // null: no Firefox manifest
    };
    const Case cases[] = {
        {"both families, two Chromium ids",
         {"-DKELVRA_CHROME_EXTENSION_ID=abcdefghijklmnopabcdefghijklmnop;ponmlkjihgfedcbaponmlkjihgfedcba",
          "-DKELVRA_FIREFOX_EXTENSION_ID=kelvra@example.org"},
         "/opt/kelvra/kelvra-host",
         {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
          "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"},
         {"kelvra@example.org"}},
        {"Firefox only, two ids",
         {"-DKELVRA_FIREFOX_EXTENSION_ID=kelvra@example.org;{12345678-1234-1234-1234-123456789abc}"},
         "/opt/kelvra/kelvra-host",
         nullptr,
         {"kelvra@example.org", "{12345678-1234-1234-1234-123456789abc}"}},
        {"soft-CSP host in another directory, Chromium only",
         {"-DKELVRA_CHROME_EXTENSION_ID=abcdefghijklmnopabcdefghijklmnop", "-DKELVRA_HOST_INSTALL_DIR=/usr/lib/kelvra",
          "-DKELVRA_MANIFEST_HOST=kelvra-host-softcsp"},
         "/usr/lib/kelvra/kelvra-host-softcsp",
         {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
         nullptr},
        {"no ids at all", {}, "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = configure(c.settings);
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        const std::string stage = it::scratchDir("system-stage");
        r = installComponent(stage, "manifests");
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        size_t expected = 0;
        for (const char* dir : kChromeDirs) {
            const std::string path = stage + "/" + dir + "/ru.kelvra.host.json";
            if (c.origins.is_null()) {
                EXPECT_FALSE(fs::exists(path)) << path;
                continue;
            }
            ++expected;
            auto m = it::readJson(path);
            ASSERT_TRUE(m.is_object()) << path;
            EXPECT_EQ(m["name"], "ru.kelvra.host");
            EXPECT_EQ(m["type"], "stdio");
            EXPECT_EQ(m["path"], c.host);
            EXPECT_EQ(m["allowed_origins"], c.origins);
        }
        const std::string ff = stage + "/" + kFirefoxDir + "/ru.kelvra.host.json";
        if (c.extensions.is_null()) {
            EXPECT_FALSE(fs::exists(ff));
        } else {
            ++expected;
            auto m = it::readJson(ff);
            ASSERT_TRUE(m.is_object());
            EXPECT_EQ(m["path"], c.host);
            EXPECT_EQ(m["allowed_extensions"], c.extensions);
        }
        // Nothing but the manifests in this component.
        size_t files = 0;
        for (const auto& [path, content] : it::tree(stage)) files += content != "dir";
        EXPECT_EQ(files, expected);
    }
}

// As the packages install them: one copy per family, a link to it from every browser's
// directory, and the store's offer in each Chromium browser that reads one.
TEST(SystemInstall, SharedManifestsLinkedAndExternalExtensions) {
    const std::string id = "abcdefghijklmnopabcdefghijklmnop";
    auto r = configure({"-DKELVRA_CHROME_EXTENSION_ID=" + id, "-DKELVRA_FIREFOX_EXTENSION_ID=kelvra@example.org",
                        "-DKELVRA_MANIFEST_SHARE_DIR=/usr/share/kelvra",
                        "-DKELVRA_CHROME_EXTERNAL_EXTENSIONS=" + id + "=https://store.example/crx"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::string stage = it::scratchDir("system-stage-shared");
    r = installComponent(stage, "manifests");
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    auto files = it::tree(stage);
    const std::string offer = "{\n  \"external_update_url\": \"https://store.example/crx\"\n}\n";
    std::map<std::string, std::string> expected = {
        {"usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json",
         "link:/usr/share/kelvra/firefox/ru.kelvra.host.json"},
    };
    for (const char* dir : kChromeDirs)
        expected[std::string(dir) + "/ru.kelvra.host.json"] = "link:/usr/share/kelvra/chromium/ru.kelvra.host.json";
    for (const char* browser : {"chromium", "google-chrome", "microsoft-edge"})
        expected["usr/share/" + std::string(browser) + "/extensions/" + id + ".json"] = offer;
    for (const auto& [path, content] : expected) EXPECT_EQ(files[path], content) << path;
    EXPECT_EQ(it::readJson(stage + "/usr/share/kelvra/chromium/ru.kelvra.host.json")["allowed_origins"],
              nlohmann::json{"chrome-extension://" + id + "/"});
    EXPECT_EQ(it::readJson(stage + "/usr/share/kelvra/firefox/ru.kelvra.host.json")["allowed_extensions"],
              nlohmann::json{"kelvra@example.org"});
    size_t count = 0;
    for (const auto& [path, content] : files) count += content != "dir";
    EXPECT_EQ(count, expected.size() + 2);
}

TEST(SystemInstall, RefusesSettingsThatCannotWork) {
    struct Case {
        std::string setting;
        std::string says;
    };
    const Case cases[] = {
        {"-DKELVRA_CHROME_EXTENSION_ID=abcdefghijklmnopabcdefghijklmno", "not a Chromium extension id"},
        {"-DKELVRA_CHROME_EXTENSION_ID=abcdefghijklmnopabcdefghijklmnoz", "not a Chromium extension id"},
        {"-DKELVRA_FIREFOX_EXTENSION_ID=a b@example.org", "not a Firefox extension id"},
        {"-DKELVRA_FIREFOX_EXTENSION_ID=a\"b@example.org", "not a Firefox extension id"},
        {"-DKELVRA_MANIFEST_HOST=other-host", "KELVRA_MANIFEST_HOST must be"},
        // The soft CSP carries the vendor's library names: never in the vendor's directory or
        // where the dynamic loader looks by default.
        {"-DKELVRA_SOFTCSP_INSTALL_LIB_DIR=" KELVRA_VENDOR_CSP_DIR, "would shadow the vendor's CSP"},
        {"-DKELVRA_SOFTCSP_INSTALL_LIB_DIR=/opt/cprocsp/lib", "would shadow the vendor's CSP"},
        {"-DKELVRA_SOFTCSP_INSTALL_LIB_DIR=/usr/lib/", "would shadow the vendor's CSP"},
        {"-DKELVRA_SOFTCSP_INSTALL_LIB_DIR=/usr/lib/x86_64-linux-gnu", "would shadow the vendor's CSP"},
        {"-DKELVRA_SOFTCSP_INSTALL_LIB_DIR=/usr/local/lib", "would shadow the vendor's CSP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        auto r = configure({c.setting});
        EXPECT_NE(r.exitStatus, 0);
        EXPECT_NE(flat(r.err).find(c.says), std::string::npos) << r.err;
    }
    // A directory of its own below /usr/lib is fine.
    auto r = configure({"-DKELVRA_SOFTCSP_INSTALL_LIB_DIR=/usr/lib/kelvra/softcsp"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
}

}  // namespace
