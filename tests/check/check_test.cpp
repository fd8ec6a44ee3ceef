// kelvra-check against a per-user installation, whole and broken, in both languages.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "install_support.h"
#include "host_version.h"

namespace fs = std::filesystem;

namespace {

const std::string kChrome = "abcdefghijklmnopabcdefghijklmnop";
const std::string kGecko = "kelvra-test@example.org";
const std::string kPin = "5731-secret";

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// Lines that start with `verdict` and contain `text`.
int lines(const std::string& out, const std::string& verdict, const std::string& text) {
    int n = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        if (line.rfind(verdict, 0) == 0 && has(line, text)) ++n;
        pos = end + 1;
    }
    return n;
}

class CheckTest : public ::testing::Test {
protected:
    // One soft-CSP installation per test, with one key container; the system-wide places
    // are looked for in an empty root so that this machine's own files do not count.
    void SetUp() override {
        home_ = it::freshHome();
        root_ = it::scratchDir("empty-root");
        auto r = it::runScript("install-user.sh", {"--chrome-id", kChrome, "--firefox-id", kGecko, "--softcsp"});
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        testsupport::RunOptions options;
        options.env = {{"HOME", home_}, {"SOFTCSP_HOME", std::nullopt}};
        options.args = {"create-container", "alice", "--pin", kPin};
        ASSERT_EQ(testsupport::run(home_ + "/.local/bin/softcsp", "", options).exitStatus, 0);
    }
    std::string lib() const { return home_ + "/.local/lib/kelvra"; }
    // What puts this installation back, with the ids it has now.
    // A family whose id cannot be read any more gets a place for it.
    static std::string reinstallLine(const std::string& firefoxId = kGecko) {
        return "bash " + testsupport::sourceDir() + "/scripts/install-user.sh --chrome-id " + kChrome +
               " --firefox-id " + firefoxId + " --softcsp";
    }
    testsupport::RunResult check(const testsupport::EnvChanges& locale = {}) const {
        return it::runCheck(lib() + "/kelvra-check", home_, root_, locale);
    }

    std::string home_, root_;
};

TEST_F(CheckTest, WholeInstallationPassesAndShowsNoSecret) {
    auto r = check();
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_EQ(lines(r.out, "[FAILURE]", ""), 0) << r.out;
    for (const char* browser : {"Google Chrome", "Chromium", "Microsoft Edge", "Yandex Browser", "Brave", "Firefox"}) {
        EXPECT_EQ(lines(r.out, "[OK]", std::string(browser) + " (this user): manifest"), 1) << browser << "\n" << r.out;
    }
    EXPECT_EQ(lines(r.out, "[INFO]", kChrome), 5) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", kGecko), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "loads the soft CSP from " + lib() + "/lib/softcsp"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "All 40 CSP and 3 CAdES entry points are present"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "CSP version 5.1"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "sees 1 key container"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "host version " KELVRA_HOST_VERSION), 1) << r.out;
    // The build's update server is the placeholder: no update is promised.
    EXPECT_EQ(
        lines(r.out, "[WARNING]", "updates are not configured (https://updates.kelvra.example/host is a placeholder"),
        1)
        << r.out;
    EXPECT_FALSE(has(r.out, "can update itself")) << r.out;
    EXPECT_FALSE(has(r.out, "/manifest.json")) << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "Session directory"), 1) << r.out;
    // The container's PIN, name and certificate stay out of the report.
    EXPECT_FALSE(has(r.out + r.err, kPin));
    EXPECT_FALSE(has(r.out, "alice"));
    EXPECT_FALSE(has(r.out, "MII"));

    testsupport::EnvChanges url{{"KELVRA_UPDATE_URL", std::string("http://127.0.0.1:9/kelvra")}};
    r = check(url);
    EXPECT_EQ(lines(r.out, "[INFO]", "http://127.0.0.1:9/kelvra/manifest.json (set by KELVRA_UPDATE_URL)"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "the host can update itself"), 1) << r.out;
    for (const char* placeholder :
         {"https://updates.example.org/k", "https://UPDATES.Invalid./k", "https://a.test:8443/"}) {
        r = check({{"KELVRA_UPDATE_URL", std::string(placeholder)}});
        EXPECT_EQ(lines(r.out, "[WARNING]", "updates are not configured"), 1) << placeholder << "\n" << r.out;
        EXPECT_FALSE(has(r.out, "can update itself")) << r.out;
    }
}

// The extension in the browsers' profiles: Chromium-family Preferences and Secure Preferences,
// Firefox's extensions.json of each profile that profiles.ini lists. (A real Chromium profile
// is read in the browser stage.)
TEST_F(CheckTest, SaysWhetherTheExtensionIsInEachProfile) {
    const std::string chromium = home_ + "/.config/chromium";
    const std::string firefox = home_ + "/.mozilla/firefox";
    auto settings = [](const nlohmann::json& entry) {
        return nlohmann::json{{"extensions", {{"settings", {{kChrome, entry}, {"other", nlohmann::json::object()}}}}}}
            .dump();
    };
    it::writeFile(chromium + "/Default/Preferences", "{}");
    it::writeFile(chromium + "/Default/Secure Preferences", settings({{"location", 4}}));
    it::writeFile(chromium + "/Profile 1/Preferences", settings({{"state", 0}}));
    it::writeFile(chromium + "/Profile 2/Preferences", settings({{"disable_reasons", {1}}}));
    it::writeFile(chromium + "/Profile 3/Preferences", "{\"extensions\":{\"settings\":{}}}");
    it::writeFile(chromium + "/Profile 4/Preferences", "{\"extensions\":");
    it::writeFile(chromium + "/Not a profile/Something", "{}");
    const std::string elsewhere = it::scratchDir("firefox-profile-elsewhere");
    it::writeFile(firefox + "/profiles.ini",
                  "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\n"
                  "Path=abc.default-esr\n\n[Profile1]\nName=work\nIsRelative=0\nPath=" +
                      elsewhere + "\r\n[Profile2]\nIsRelative=1\nPath=gone\n");
    it::writeFile(firefox + "/abc.default-esr/extensions.json",
                  nlohmann::json{
                      {"addons", {{{"id", "other@example.org"}, {"active", true}}, {{"id", kGecko}, {"active", true}}}}}
                      .dump());
    it::writeFile(elsewhere + "/extensions.json",
                  nlohmann::json{{"addons", {{{"id", kGecko}, {"active", false}, {"userDisabled", true}}}}}.dump());

    auto r = check();
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    const struct {
        const char* verdict;
        std::string text;
    } expected[] = {
        {"[OK]", "Chromium, profile " + chromium + "/Default: the extension " + kChrome + " is installed and enabled."},
        {"[WARNING]",
         "Chromium, profile " + chromium + "/Profile 1: the extension " + kChrome + " is installed but disabled."},
        {"[WARNING]",
         "Chromium, profile " + chromium + "/Profile 2: the extension " + kChrome + " is installed but disabled."},
        {"[WARNING]", "Chromium, profile " + chromium + "/Profile 3: the extension " + kChrome +
                          " is not installed. What to do: install it from the Chrome Web Store, "
                          "https://chromewebstore.google.com/detail/" +
                          kChrome},
        {"[WARNING]",
         "Chromium, profile " + chromium + "/Profile 4: " + chromium + "/Profile 4/Preferences cannot be read"},
        {"[OK]",
         "Firefox, profile " + firefox + "/abc.default-esr: the extension " + kGecko + " is installed and enabled."},
        {"[WARNING]", "Firefox, profile " + elsewhere + ": the extension " + kGecko +
                          " is installed but disabled. What to do: turn it on in about:addons."},
    };
    for (const auto& e : expected) EXPECT_EQ(lines(r.out, e.verdict, e.text), 1) << e.text << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Not a profile")) << r.out;
    EXPECT_FALSE(has(r.out, "/gone")) << r.out;
    // Only the browsers whose profiles are there, and each profile once.
    EXPECT_EQ(lines(r.out, "", ", profile "), 7) << r.out;

    fs::remove(firefox + "/abc.default-esr/extensions.json");
    r = check({{"LANG", std::string("ru_RU.UTF-8")}});
    EXPECT_EQ(lines(r.out, "[НОРМА]",
                    "Chromium, профиль " + chromium + "/Default: расширение " + kChrome + " установлено и включено."),
              1)
        << r.out;
    EXPECT_EQ(lines(r.out, "[ВНИМАНИЕ]",
                    "Firefox, профиль " + firefox + "/abc.default-esr: расширение " + kGecko +
                        " не установлено. Что сделать: установите его с addons.mozilla.org, "
                        "https://addons.mozilla.org/firefox/addon/" +
                        kGecko + "/"),
              1)
        << r.out;
}

TEST_F(CheckTest, BrokenInstallationsFailWithTheReason) {
    // Every break has one cause, so one [FAILURE] line, which names it.
    struct Case {
        const char* name;
        std::function<void(const std::string& home)> breakIt;
        std::string failure;  // text of the [FAILURE] line expected
        std::string advice;   // "": other advice than the installer's line that repeats this installation
    };
    const Case cases[] = {
        {"host executable removed",
         [](const std::string& home) { fs::remove(home + "/.local/lib/kelvra/kelvra-host-softcsp"); },
         "/kelvra-host-softcsp, which does not exist", reinstallLine()},
        {"host not executable",
         [](const std::string& home) {
             fs::permissions(home + "/.local/lib/kelvra/kelvra-host-softcsp",
                             fs::perms::owner_read | fs::perms::owner_write);
         },
         "which is not an executable file", reinstallLine()},
        {"Firefox manifest cut short",
         [](const std::string& home) { it::writeFile(it::firefoxManifest(home), "{\"name\": \"ru.kelvra.host\","); },
         "is not valid JSON", reinstallLine("ID")},
        {"Chromium manifest without origins",
         [](const std::string& home) {
             it::writeFile(
                 it::chromiumManifests(home)[1],
                 "{\"name\":\"ru.kelvra.host\",\"type\":\"stdio\",\"path\":\"/bin/true\",\"allowed_origins\":[]}");
         },
         "\"allowed_origins\" is missing or names no extension", reinstallLine()},
        {"Edge manifest with a bad origin",
         [](const std::string& home) {
             auto m = it::readJson(it::chromiumManifests(home)[2]);
             m["allowed_origins"] = {"https://example.org/"};
             it::writeFile(it::chromiumManifests(home)[2], m.dump());
         },
         "\"https://example.org/\" is not a Chromium extension origin", reinstallLine()},
        {"manifest of another host name",
         [](const std::string& home) {
             auto m = it::readJson(it::chromiumManifests(home)[0]);
             m["name"] = "org.other.host";
             it::writeFile(it::chromiumManifests(home)[0], m.dump());
         },
         "\"name\" is not \"ru.kelvra.host\"", reinstallLine()},
        {"one CSP library missing",
         [](const std::string& home) { fs::remove(home + "/.local/lib/kelvra/lib/softcsp/libcapi20.so"); },
         "is incomplete (the soft CSP); missing: libcapi20.so", reinstallLine()},
        {"no CSP at all",
         [](const std::string& home) {
             for (const char* n : {"libssp.so", "libcapi10.so", "libcapi20.so", "librdrsup.so", "libcades.so"})
                 fs::remove(home + "/.local/lib/kelvra/lib/softcsp/" + n);
         },
         "The CSP is not installed", reinstallLine()},
        {"a CSP without one entry point",
         [](const std::string& home) {
             for (const char* n : {"libssp.so", "libcapi10.so", "libcapi20.so", "librdrsup.so", "libcades.so"})
                 fs::copy_file(std::string(KELVRA_FAKE_NOFINDOID_DIR) + "/" + n,
                               home + "/.local/lib/kelvra/lib/softcsp/" + n, fs::copy_options::overwrite_existing);
         },
         "lacks entry points the host needs, so the host will not use it: CryptFindOIDInfo.", ""},
        {"a CSP library that ends the process when loaded",
         [](const std::string& home) {
             const std::string lib = home + "/.local/lib/kelvra/lib/softcsp/libssp.so";
             fs::remove(lib);
             fs::copy_file(std::string(KELVRA_CRASHING_LIBRARY), lib);
         },
         "ends the process (signal", ""},
        // What cannot be a manifest is reported without being read: a FIFO would block the
        // read, /dev/zero would never end.
        {"Firefox manifest replaced by a FIFO",
         [](const std::string& home) {
             fs::remove(it::firefoxManifest(home));
             ASSERT_EQ(mkfifo(it::firefoxManifest(home).c_str(), 0600), 0);
         },
         "Firefox (this user): manifest " + it::firefoxManifest(home_) + " is not a regular file", reinstallLine("ID")},
        {"Chromium manifest a link to /dev/zero",
         [](const std::string& home) {
             fs::remove(it::chromiumManifests(home)[1]);
             fs::create_symlink("/dev/zero", it::chromiumManifests(home)[1]);
         },
         "Chromium (this user): manifest " + it::chromiumManifests(home_)[1] + " is not a regular file",
         reinstallLine()},
        {"Edge manifest one byte over 1 MiB",
         [](const std::string& home) {
             std::string text = testsupport::readFile(it::chromiumManifests(home)[2]);
             it::writeFile(it::chromiumManifests(home)[2], text + std::string((1 << 20) + 1 - text.size(), ' '));
         },
         "Microsoft Edge (this user): manifest " + it::chromiumManifests(home_)[2] + " is larger than 1 MiB",
         reinstallLine()},
        {"session directory and its fallback taken by files",
         [](const std::string& home) {
             it::writeFile(home + "/tmp/kelvra-sessions-" + std::to_string(getuid()), "x");
             fs::create_directories(home + "/.cache");
             it::writeFile(home + "/.cache/kelvra-sessions-" + std::to_string(getuid()), "x");
         },
         "Session directory", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home_ = it::freshHome();
        auto r = it::runScript("install-user.sh", {"--chrome-id", kChrome, "--firefox-id", kGecko, "--softcsp"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        fs::create_directories(home_ + "/tmp");
        c.breakIt(home_);
        testsupport::EnvChanges env{{"TMPDIR", home_ + "/tmp"}};
        r = check(env);
        EXPECT_EQ(r.exitStatus, 1) << r.out;
        EXPECT_EQ(lines(r.out, "[FAILURE]", c.failure), 1) << r.out;
        EXPECT_EQ(lines(r.out, "[FAILURE]", ""), 1) << r.out;
        EXPECT_TRUE(has(r.out, "What to do: ")) << r.out;
        if (!c.advice.empty()) {
            EXPECT_EQ(lines(r.out, "[FAILURE]", "What to do: run: " + c.advice), 1) << r.out;
        }
        EXPECT_TRUE(has(r.out, "1 problem(s) would stop the extension from working")) << r.out;
    }
}

// Values a manifest carries reach the terminal with their control characters escaped, and a
// manifest of exactly 1 MiB is still read.
TEST_F(CheckTest, PrintsManifestValuesEscapedAndReadsUpTo1MiB) {
    auto firefox = it::readJson(it::firefoxManifest(home_));
    firefox["allowed_extensions"] = {"evil\x1b]0;title\x07@example.org"};
    it::writeFile(it::firefoxManifest(home_), firefox.dump());
    auto chrome = it::readJson(it::chromiumManifests(home_)[0]);
    chrome["path"] = "/nonexistent/\x1b[31mred\u009b2J";
    it::writeFile(it::chromiumManifests(home_)[0], chrome.dump());
    auto chromium = it::readJson(it::chromiumManifests(home_)[1]);
    chromium["allowed_origins"] = {"chrome-extension://\x1b[2J/"};
    it::writeFile(it::chromiumManifests(home_)[1], chromium.dump());
    const std::string edge = it::readJson(it::chromiumManifests(home_)[2]).dump();
    it::writeFile(it::chromiumManifests(home_)[2], edge + std::string((1 << 20) - edge.size(), ' '));

    auto r = check();
    for (const char raw : {'\x1b', '\x07'}) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\u009b"), std::string::npos) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]",
                    "Firefox (this user): extensions allowed to start the host: "
                    "evil\\x1b]0;title\\x07@example.org."),
              1)
        << r.out;
    EXPECT_EQ(lines(r.out, "[FAILURE]", "names /nonexistent/\\x1b[31mred\\u009b2J, which does not exist"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[FAILURE]", "\"chrome-extension://\\x1b[2J/\" is not a Chromium extension origin"), 1)
        << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "Microsoft Edge (this user): manifest"), 1) << r.out;
}

TEST_F(CheckTest, SpeaksRussianUnderARussianLocale) {
    fs::remove(home_ + "/.local/lib/kelvra/lib/softcsp/libcapi20.so");
    struct Case {
        testsupport::EnvChanges env;
        bool russian;
    };
    const Case cases[] = {
        {{{"LANG", std::string("ru_RU.UTF-8")}}, true},
        {{{"LC_MESSAGES", std::string("ru_RU.UTF-8")}, {"LANG", std::string("en_US.UTF-8")}}, true},
        {{{"LC_ALL", std::string("ru_RU.UTF-8")}, {"LANG", std::string("C")}}, true},
        {{{"LC_ALL", std::string("C")}, {"LANG", std::string("ru_RU.UTF-8")}}, false},
        {{{"LANG", std::string("de_DE.UTF-8")}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& [k, v] : c.env) trace += k + "=" + v.value_or("") + " ";
        SCOPED_TRACE(trace);
        auto r = check(c.env);
        EXPECT_EQ(r.exitStatus, 1);
        if (c.russian) {
            EXPECT_EQ(
                lines(r.out, "[ОШИБКА]", "установлен не полностью (программный CSP (soft CSP)); нет: libcapi20.so"), 1)
                << r.out;
            EXPECT_EQ(lines(r.out, "[НОРМА]", "Google Chrome (для этого пользователя): манифест"), 1) << r.out;
            EXPECT_TRUE(has(r.out, "Что сделать: ")) << r.out;
            EXPECT_TRUE(has(r.out, "Итог: проблем, мешающих работе расширения: ")) << r.out;
            EXPECT_FALSE(has(r.out, "[OK]")) << r.out;
        } else {
            EXPECT_EQ(lines(r.out, "[FAILURE]", "missing: libcapi20.so"), 1) << r.out;
            EXPECT_FALSE(has(r.out, "ОШИБКА")) << r.out;
        }
    }
}

// The shipped host's installation, looked at in a staged system-wide tree: its manifests are
// read below --root, and a host that does not speak the protocol is caught.
TEST(CheckSystemTree, ReadsManifestsBelowTheRootAndCatchesAHostThatDoesNotAnswer) {
    const std::string root = it::scratchDir("system-root");
    const std::string home = it::scratchDir("check-empty-home");
    const std::string manifest =
        "{\"name\":\"ru.kelvra.host\",\"type\":\"stdio\",\"path\":\"/opt/kelvra/kelvra-host\","
        "\"allowed_extensions\":[\"" +
        kGecko + "\"]}";
    it::writeFile(root + "/usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json", manifest);
    auto r = it::runCheck(testsupport::binPath("kelvra-check"), home, root);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lines(r.out, "[FAILURE]",
                    "Firefox (system-wide): manifest /usr/lib/mozilla/native-messaging-hosts/"
                    "ru.kelvra.host.json names /opt/kelvra/kelvra-host, which does not exist"),
              1)
        << r.out;

    // /bin/true starts and exits without a reply.
    fs::create_directories(root + "/opt/kelvra");
    fs::copy_file("/bin/true", root + "/opt/kelvra/kelvra-host");
    r = it::runCheck(testsupport::binPath("kelvra-check"), home, root);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lines(r.out, "[OK]", "Firefox (system-wide): manifest"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "loads the vendor's CSP (CryptoPro) from " KELVRA_VENDOR_CSP_DIR), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[FAILURE]", "/opt/kelvra/kelvra-host starts but does not answer a request"), 1) << r.out;
    if (!fs::exists(KELVRA_VENDOR_CSP_DIR)) {
        EXPECT_EQ(lines(r.out, "[FAILURE]", "The CSP is not installed"), 1) << r.out;
    }

    // An executable bit on something that is no program.
    it::writeFile(root + "/opt/kelvra/kelvra-host", "not a program");
    r = it::runCheck(testsupport::binPath("kelvra-check"), home, root);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lines(r.out, "[FAILURE]", "/opt/kelvra/kelvra-host cannot be started: Exec format error"), 1) << r.out;

    // No manifest anywhere: that alone stops the extension, and the hosts beside the tool are
    // still looked at.
    r = it::runCheck(testsupport::binPath("kelvra-check"), home, it::scratchDir("nothing"));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lines(r.out, "[FAILURE]", "No browser has a usable manifest"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[FAILURE]",
                    "What to do: run: bash " + testsupport::sourceDir() +
                        "/scripts/install-user.sh --chrome-id ID --firefox-id ID, or install the "
                        "kelvra-host package."),
              1)
        << r.out;
    // No browser is installed below that root: none gets a line.
    EXPECT_FALSE(has(r.out, "Firefox")) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "loads the soft CSP from " KELVRA_SOFTCSP_LIB_DIR), 1) << r.out;
}

// Which manifest each browser uses when there are several: Chromium's family reads the user's
// file alone while it exists, broken or not; Firefox skips one it cannot use. System-wide
// manifests below --root are followed through absolute links inside the root.
TEST_F(CheckTest, SaysWhichManifestEachBrowserUses) {
    const std::string host = "/opt/kelvra/kelvra-host-softcsp";
    fs::create_directories(root_ + "/opt/kelvra");
    fs::copy_file(lib() + "/kelvra-host-softcsp", root_ + host);
    const std::string chromiumCopy = "/usr/share/kelvra/chromium/ru.kelvra.host.json";
    const std::string firefoxCopy = "/usr/share/kelvra/firefox/ru.kelvra.host.json";
    // The system-wide Chromium-family manifest also allows a second id, which the user's lacks.
    const std::string storeId = "ponmlkjihgfedcbaponmlkjihgfedcba";
    it::writeFile(root_ + chromiumCopy, "{\"name\":\"ru.kelvra.host\",\"type\":\"stdio\",\"path\":\"" + host +
                                            "\",\"allowed_origins\":[\"chrome-extension://" + kChrome +
                                            "/\",\"chrome-extension://" + storeId + "/\"]}");
    const std::string otherGecko = "other@kelvra.example";
    it::writeFile(root_ + firefoxCopy, "{\"name\":\"ru.kelvra.host\",\"type\":\"stdio\",\"path\":\"" + host +
                                           "\",\"allowed_extensions\":[\"" + kGecko + "\",\"" + otherGecko + "\"]}");
    for (const auto& [dir, target] : {std::pair{"/etc/chromium/native-messaging-hosts", chromiumCopy},
                                      std::pair{"/etc/opt/chrome/native-messaging-hosts", chromiumCopy},
                                      std::pair{"/usr/lib/mozilla/native-messaging-hosts", firefoxCopy}}) {
        fs::create_directories(root_ + dir);
        fs::create_symlink(target, root_ + dir + "/ru.kelvra.host.json");
    }
    // Broken user manifests for Chromium and Firefox; Chrome's stays valid.
    it::writeFile(it::chromiumManifests(home_)[1], "{");
    it::writeFile(it::firefoxManifest(home_), "{");
    const std::string chromiumUser = it::chromiumManifests(home_)[1];
    const std::string firefoxUser = it::firefoxManifest(home_);

    struct Case {
        testsupport::EnvChanges env;
        std::vector<std::pair<std::string, std::string>> expected;  // verdict, text
    };
    const Case cases[] = {
        {{},
         {{"[FAILURE]", "Chromium (this user): manifest " + chromiumUser + " is not valid JSON. What to do: remove " +
                            chromiumUser +
                            ": Chromium then reads /etc/chromium/native-messaging-hosts/ru.kelvra.host.json, "
                            "which is valid."},
          {"[INFO]", "Chromium reads only " + chromiumUser + " while that file exists; /etc/chromium/"},
          {"[INFO]",
           "Google Chrome reads only " + it::chromiumManifests(home_)[0] +
               " while that file exists; /etc/opt/chrome/native-messaging-hosts/ru.kelvra.host.json is not used."},
          {"[WARNING]", "Google Chrome: /etc/opt/chrome/native-messaging-hosts/ru.kelvra.host.json allows " + storeId +
                            ", which " + it::chromiumManifests(home_)[0] +
                            " does not: while that file exists, Google Chrome refuses them."},
          {"[WARNING]", "Firefox (this user): manifest " + firefoxUser +
                            " is not valid JSON. Firefox skips it and uses /usr/lib/mozilla/native-messaging-hosts/"
                            "ru.kelvra.host.json. What to do: run: " +
                            reinstallLine("ID")},
          {"[OK]",
           "Firefox (system-wide): manifest /usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json is valid "
           "and names the host " +
               host + "."}}},
        {{{"LANG", std::string("ru_RU.UTF-8")}},
         {{"[ОШИБКА]", "Chromium (для этого пользователя): манифест " + chromiumUser +
                           " не является правильным JSON. Что сделать: удалите " + chromiumUser +
                           ": тогда Chromium прочитает /etc/chromium/native-messaging-hosts/ru.kelvra.host.json, "
                           "который в порядке."},
          {"[ВНИМАНИЕ]",
           "Firefox пропускает его и использует /usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json"},
          {"[НОРМА]",
           "Firefox (для всей системы): манифест /usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json в "
           "порядке"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "en" : "ru");
        auto r = check(c.env);
        EXPECT_EQ(r.exitStatus, 1) << r.out;
        for (const auto& [verdict, text] : c.expected)
            EXPECT_EQ(lines(r.out, verdict, text), 1) << text << "\n" << r.out;
        // Chromium's broken file is the one failure; Firefox works through the system-wide one.
        EXPECT_EQ(lines(r.out, c.env.empty() ? "[FAILURE]" : "[ОШИБКА]", ""), 1) << r.out;
        EXPECT_FALSE(has(r.out, "cannot be read")) << r.out;
    }

    // A valid user manifest: Firefox uses it, and the system-wide one for the extensions only
    // that one allows.
    it::writeFile(firefoxUser, "{\"name\":\"ru.kelvra.host\",\"type\":\"stdio\",\"path\":\"" + lib() +
                                   "/kelvra-host-softcsp\",\"allowed_extensions\":[\"" + kGecko + "\"]}");
    auto r = check();
    EXPECT_EQ(lines(r.out, "[OK]", "Firefox (this user): manifest " + firefoxUser), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]",
                    "Firefox (system-wide): /usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json "
                    "serves " +
                        otherGecko + ", which " + firefoxUser + " does not allow."),
              1)
        << r.out;
}

// Browsers found below the root: one installed without a manifest is warned about, with the
// installer's line (and a place for the id it lacks); a Snap or Flatpak browser is told what it
// needs; a browser that is not there gets no line.
TEST_F(CheckTest, WarnsAboutInstalledBrowsersThatCannotStartTheHost) {
    for (const auto& m : it::chromiumManifests(home_)) fs::remove(m);
    it::writeFile(root_ + "/usr/bin/chromium", "");
    fs::create_directories(root_ + "/snap/firefox/current");
    fs::create_directories(home_ + "/.local/share/flatpak/app/com.brave.Browser");
    const std::string installer = "bash " + testsupport::sourceDir() +
                                  "/scripts/install-user.sh --chrome-id ID --firefox-id " + kGecko + " --softcsp";
    struct Case {
        testsupport::EnvChanges env;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {{},
         {{"[WARNING]",
           "Chromium is installed but has no manifest: it cannot start the host. What to do: run: " + installer},
          {"[WARNING]",
           "Firefox is installed as a Snap: it starts the host only through the desktop portal's "
           "web-extensions permission"},
          {"[WARNING]", "Brave is installed as a Flatpak: its sandbox cannot start a host outside it"}}},
        {{{"LC_ALL", std::string("ru_RU.UTF-8")}},
         {{"[ВНИМАНИЕ]",
           "Chromium установлен, но манифеста для него нет: он не сможет запустить программу. Что сделать: "
           "выполните: " +
               installer},
          {"[ВНИМАНИЕ]", "Firefox установлен как Snap"},
          {"[ВНИМАНИЕ]", "Brave установлен как Flatpak"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "en" : "ru");
        auto r = check(c.env);
        for (const auto& [verdict, text] : c.expected)
            EXPECT_EQ(lines(r.out, verdict, text), 1) << text << "\n" << r.out;
        for (const char* absent : {"Google Chrome", "Microsoft Edge", "Yandex Browser"})
            EXPECT_FALSE(has(r.out, absent)) << absent << "\n" << r.out;
    }
}

// A packaged installation, as dpkg lists it below the root: the advice is the package
// manager's, never a script the package does not hold, and updates are the package's.
TEST(CheckPackagedTree, AdvisesThePackageManager) {
    const std::string root = it::scratchDir("packaged-root");
    const std::string home = it::scratchDir("packaged-home");
    const std::string host = "/usr/lib/kelvra/kelvra-host";
    const std::string firefox = "/usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json";
    // dpkg's database as dpkg-query reads it: the package installed, and its files.
    it::writeFile(root + "/var/lib/dpkg/status",
                  "Package: kelvra-host\nStatus: install ok installed\nVersion: " KELVRA_HOST_VERSION
                  "\nArchitecture: amd64\n"
                  "Maintainer: Kelvra\nDescription: host\n\n");
    it::writeFile(root + "/var/lib/dpkg/info/kelvra-host.list", "/.\n/usr/lib/kelvra\n" + host + "\n" + firefox + "\n");
    fs::create_directories(root + "/usr/lib/kelvra");
    fs::copy_file(testsupport::hostPath(), root + host);
    it::writeFile(root + firefox, "{\"name\":\"ru.kelvra.host\",\"type\":\"stdio\",\"path\":\"" + host +
                                      "\",\"allowed_extensions\":[\"" + kGecko + "\"]}");
    it::writeFile(root + "/usr/bin/firefox-esr", "");
    it::writeFile(root + "/usr/bin/chromium", "");

    struct Case {
        const char* name;
        void (*change)(const std::string& root);
        testsupport::EnvChanges env;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"whole",
         nullptr,
         {},
         {{"[OK]", "Firefox (system-wide): manifest " + firefox},
          {"[WARNING]",
           "Chromium is installed but has no manifest: it cannot start the host. What to do: the kelvra-host "
           "package installed here registers no manifest for this browser"},
          {"[INFO]", "Updates come from the package manager: " + host + " does not update itself"}}},
        {"host deleted, in Russian",
         [](const std::string& r) { fs::remove(r + "/usr/lib/kelvra/kelvra-host"); },
         {{"LANG", std::string("ru_RU.UTF-8")}},
         {{"[ОШИБКА]", "указывает на " + host +
                           ", а такого файла нет. Что сделать: выполните: sudo apt-get install "
                           "--reinstall kelvra-host"}}},
        {"manifest deleted",
         [](const std::string& r) { fs::remove(r + "/usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json"); },
         {},
         {{"[WARNING]",
           "Firefox is installed but has no manifest: it cannot start the host. What to do: run: sudo apt-get "
           "install --reinstall kelvra-host"},
          {"[FAILURE]",
           "No browser has a usable manifest: the extension cannot reach the host. What to do: run: sudo "
           "apt-get install --reinstall kelvra-host"}}},
        // The packages' manifests name the alternative's link, which leads to the host in use.
        {"manifest naming the alternative kelvra-browser-host",
         [](const std::string& r) {
             fs::copy_file(testsupport::hostPath(), r + "/usr/lib/kelvra/kelvra-host");
             it::writeFile(
                 r + "/usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json",
                 "{\"name\":\"ru.kelvra.host\",\"type\":\"stdio\",\"path\":\"/usr/lib/kelvra/kelvra-browser-host\","
                 "\"allowed_extensions\":[\"" +
                     kGecko + "\"]}");
             fs::create_directories(r + "/etc/alternatives");
             fs::create_symlink("/usr/lib/kelvra/kelvra-host", r + "/etc/alternatives/kelvra-browser-host");
             fs::create_symlink("/etc/alternatives/kelvra-browser-host", r + "/usr/lib/kelvra/kelvra-browser-host");
         },
         {},
         {{"[INFO]",
           "/usr/lib/kelvra/kelvra-browser-host leads to /usr/lib/kelvra/kelvra-host: that is the host the "
           "browsers start"},
          {"[INFO]", "/usr/lib/kelvra/kelvra-browser-host loads the vendor's CSP"},
          {"[INFO]",
           "Updates come from the package manager: /usr/lib/kelvra/kelvra-browser-host does not update itself"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change) c.change(root);
        auto r = it::runCheck(testsupport::binPath("kelvra-check"), home, root, c.env);
        for (const auto& [verdict, text] : c.expected)
            EXPECT_EQ(lines(r.out, verdict, text), 1) << text << "\n" << r.out;
        EXPECT_FALSE(has(r.out, "install-user.sh")) << r.out;
        // With the packaged host in use, nothing speaks of updating itself.
        if (std::string(c.name) == "whole") {
            EXPECT_FALSE(has(r.out, "Updates are looked for")) << r.out;
        }
    }
}

TEST(CheckCommandLine, VersionAndUsage) {
    testsupport::RunOptions options;
    options.args = {"--version"};
    auto r = testsupport::run(testsupport::binPath("kelvra-check"), "", options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "kelvra-check " KELVRA_HOST_VERSION "\n");
    options.args = {"--help"};
    r = testsupport::run(testsupport::binPath("kelvra-check"), "", options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(has(r.out, "kelvra-check [--root DIR]")) << r.out;
    EXPECT_TRUE(has(r.out, "--version")) << r.out;
    options.args = {"--frobnicate"};
    r = testsupport::run(testsupport::binPath("kelvra-check"), "", options);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_TRUE(has(r.err, "Usage: kelvra-check")) << r.err;
}

}  // namespace
