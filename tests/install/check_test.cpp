// kelvra-check against a per-user installation, whole and broken, in both languages.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "install_support.h"

namespace fs = std::filesystem;

namespace {

// A Chromium extension id is 32 letters from a to p, so this value passes the installer's check
// and gets as far as the manifests.
const std::string kChrome = "abcdefghijklmnopabcdefghijklmnop";
const std::string kGecko = "kelvra-test@example.org";
// The report is searched for this text to prove that the PIN does not leak. A short plain number
// could match a path or a version by accident.
const std::string kPin = "5731-secret";

// An empty `text` is found at position 0 of whatever string is given, so has(out, "") is true.
// lines() relies on this when a test wants to count a verdict regardless of its wording.
bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// Lines that start with `verdict` and contain `text`.
int lines(const std::string& out, const std::string& verdict, const std::string& text) {
    // The text is cut at each newline by hand so that a last line without one still counts. For
    // "[OK] a\n[OK] b" the first newline is at 6 and the scan goes on at 7; no further newline is
    // found, end becomes the size 13, pos becomes 14 and the loop stops after two lines.
    int n = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        // rfind with position 0 can match at the start of the line and nowhere else, so a verdict
        // quoted in the middle of a message is not counted.
        if (line.rfind(verdict, 0) == 0 && has(line, text)) ++n;
        pos = end + 1;
    }
    return n;
}

// The tests share one shape: SetUp makes a healthy installation, the test damages or edits files
// below home_, and check() runs the installed tool on the result. Since the home is at one fixed
// path that is wiped on each set-up, two of these tests must not run at the same time.
class CheckTest : public ::testing::Test {
protected:
    // One soft-CSP installation per test, with one key container; the system-wide places
    // are looked for in an empty root so that this machine's own files do not count.
    void SetUp() override {
        home_ = it::freshHome();
        root_ = it::scratchDir("empty-root");
        auto r = it::runScript("install-user.sh", {"--chrome-id", kChrome, "--firefox-id", kGecko, "--softcsp"});
        // A fatal failure in SetUp keeps the test body from running, so the tests can take the
        // installed files for granted.
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        testsupport::RunOptions options;
        // With SOFTCSP_HOME removed the tool falls back to its default place below HOME. A value
        // inherited from the developer's shell would put the container elsewhere, and the report
        // would not count it.
        options.env = {{"HOME", home_}, {"SOFTCSP_HOME", std::nullopt}};
        options.args = {"create-container", "alice", "--pin", kPin};
        ASSERT_EQ(testsupport::run(home_ + "/.local/bin/softcsp", "", options).exitStatus, 0);
    }
    std::string lib() const { return home_ + "/.local/lib/kelvra"; }
    // The parameter is named for the locale but takes other variables too, since runCheck lays
    // them over its own settings last. The tests below pass KELVRA_UPDATE_URL and TMPDIR this way.
    testsupport::RunResult check(const testsupport::EnvChanges& locale = {}) const {
        return it::runCheck(lib() + "/kelvra-check", home_, root_, locale);
    }

    // home_ may be given a new installation within a test, and lib() and check() follow it because
    // they build their paths from it on each call. root_ stays an empty directory.
    std::string home_, root_;
};

TEST_F(CheckTest, WholeInstallationPassesAndShowsNoSecret) {
    auto r = check();
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    // The empty text matches whatever follows the verdict, so this says that no line at all is a
    // failure.
    EXPECT_EQ(lines(r.out, "[FAILURE]", ""), 0) << r.out;
    for (const char* browser : {"Google Chrome", "Chromium", "Microsoft Edge", "Yandex Browser", "Brave", "Firefox"}) {
        // Exactly one line is asked for, so a browser that is missed and a browser that is
        // reported twice both fail.
        EXPECT_EQ(lines(r.out, "[OK]", std::string(browser) + " (this user): manifest"), 1) << browser << "\n" << r.out;
    }
    // The one Chromium id is written into five manifests (Chrome, Chromium, Edge, Yandex and
    // Brave), and each gets its own line. The Firefox id stands in a single manifest.
    EXPECT_EQ(lines(r.out, "[INFO]", kChrome), 5) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", kGecko), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "loads the soft CSP from " + lib() + "/lib/softcsp"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "All 40 CSP and 3 CAdES entry points are present"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "CSP version 5.1"), 1) << r.out;
    // This is the container that SetUp created, found through the default store below HOME. The
    // report gives the number but, as checked below, not the name.
    EXPECT_EQ(lines(r.out, "[OK]", "sees 1 key container"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "host version 1.0.2"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "the host can update itself"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "Session directory"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "/manifest.json"), 1) << r.out;
    // The container's PIN, name and certificate stay out of the report.
    EXPECT_FALSE(has(r.out + r.err, kPin));
    // Only the standard output is searched for the name, while the PIN must be absent from the
    // error output as well.
    EXPECT_FALSE(has(r.out, "alice"));
    // A DER certificate of 256 to 16383 bytes starts with 30 82 and a length byte below 40 hex,
    // which base64 turns into "MII". Its absence shows that no certificate was printed in that
    // form.
    EXPECT_FALSE(has(r.out, "MII"));

    // The variable gives a base address, and the tool appends "/manifest.json" to it. The report
    // must also name the variable, so that an overridden address is not mistaken for the built-in
    // one.
    testsupport::EnvChanges url{{"KELVRA_UPDATE_URL", std::string("http://127.0.0.1:9/kelvra")}};
    r = check(url);
    EXPECT_EQ(lines(r.out, "[INFO]", "http://127.0.0.1:9/kelvra/manifest.json (set by KELVRA_UPDATE_URL)"), 1) << r.out;
}

TEST_F(CheckTest, BrokenInstallationsFailWithTheReason) {
    // Each case damages a fresh installation in one way and states which failure line must follow
    // and how often. Counting the exact line, and not just looking at the exit status, shows that
    // the tool found this cause and not some other.
    struct Case {
        const char* name;
        // The function gets the home as an argument because it runs after the loop has
        // reinstalled, and the captureless lambdas have no access to the fixture.
        std::function<void(const std::string& home)> breakIt;
        std::string failure;  // text of the [FAILURE] line expected
        // Six when the host itself is damaged, as five Chromium-family manifests and the Firefox
        // one name the same executable. One when a single manifest, the CSP or the session
        // directory is at fault.
        int count;            // how many such lines
    };
    // The table is built before the loop reinstalls, yet some failure texts already contain paths
    // made from home_. They stay right because freshHome() returns the same path each time.
    const Case cases[] = {
        {"host executable removed",
         [](const std::string& home) { fs::remove(home + "/.local/lib/kelvra/kelvra-host-softcsp"); },
         "/kelvra-host-softcsp, which does not exist", 6},
        {"host not executable",
         [](const std::string& home) {
             // The permissions are replaced, not added to, so the file is left with 0600. It still
             // exists, which tells this case from the removed host above.
             fs::permissions(home + "/.local/lib/kelvra/kelvra-host-softcsp",
                             fs::perms::owner_read | fs::perms::owner_write);
         },
         "which is not an executable file", 6},
        {"Firefox manifest cut short",
         [](const std::string& home) { it::writeFile(it::firefoxManifest(home), "{\"name\": \"ru.kelvra.host\","); },
         "is not valid JSON", 1},
        {"Chromium manifest without origins",
         [](const std::string& home) {
             // Index 1 is Chromium in the order of chromiumManifests(). The path names a program
             // that exists, so the empty origin list is what is wrong with this manifest.
             it::writeFile(
                 it::chromiumManifests(home)[1],
                 "{\"name\":\"ru.kelvra.host\",\"type\":\"stdio\",\"path\":\"/bin/true\",\"allowed_origins\":[]}");
         },
         "\"allowed_origins\" is missing or names no extension", 1},
        {"Edge manifest with a bad origin",
         [](const std::string& home) {
             // The installed manifest is read, changed in one member and written back, so the
             // other members stay valid and cannot cause the failure.
             auto m = it::readJson(it::chromiumManifests(home)[2]);
             // The braces make a JSON array with one string, which is the type the member must
             // have. The value itself is then what is refused, as it lacks the chrome-extension
             // scheme.
             m["allowed_origins"] = {"https://example.org/"};
             it::writeFile(it::chromiumManifests(home)[2], m.dump());
         },
         "\"https://example.org/\" is not a Chromium extension origin", 1},
        {"manifest of another host name",
         [](const std::string& home) {
             auto m = it::readJson(it::chromiumManifests(home)[0]);
             // The file keeps its name and place; the disagreement is between the name inside and
             // the host the browser asks for.
             m["name"] = "org.other.host";
             it::writeFile(it::chromiumManifests(home)[0], m.dump());
         },
         "\"name\" is not \"ru.kelvra.host\"", 1},
        {"one CSP library missing",
         [](const std::string& home) { fs::remove(home + "/.local/lib/kelvra/lib/softcsp/libcapi20.so"); },
         "is incomplete (the soft CSP); missing: libcapi20.so", 1},
        {"no CSP at all",
         [](const std::string& home) {
             // libsoftcsp-core.so stays in the directory, so the report cannot go by whether the
             // directory is empty. With these five gone it must say "not installed", while one
             // missing library in the case above means "incomplete".
             for (const char* n : {"libssp.so", "libcapi10.so", "libcapi20.so", "librdrsup.so", "libcades.so"})
                 fs::remove(home + "/.local/lib/kelvra/lib/softcsp/" + n);
         },
         "The CSP is not installed", 1},
        {"a CSP without one entry point",
         [](const std::string& home) {
             // The whole set is replaced by one whose libraries are present but lack
             // CryptFindOIDInfo. Without overwrite_existing, copy_file would throw, because the
             // installed files are already there.
             for (const char* n : {"libssp.so", "libcapi10.so", "libcapi20.so", "librdrsup.so", "libcades.so"})
                 fs::copy_file(std::string(KELVRA_FAKE_NOFINDOID_DIR) + "/" + n,
                               home + "/.local/lib/kelvra/lib/softcsp/" + n, fs::copy_options::overwrite_existing);
         },
         "lacks entry points the host needs, so the host will not use it: CryptFindOIDInfo.", 1},
        {"a CSP library that ends the process when loaded",
         [](const std::string& home) {
             const std::string lib = home + "/.local/lib/kelvra/lib/softcsp/libssp.so";
             // The old library has to go first, since copy_file without options refuses an
             // existing target.
             fs::remove(lib);
             // Loading this library kills the process that does it. The case still expects exit
             // status 1 and a full summary, so the tool must survive the load and report the
             // signal.
             fs::copy_file(std::string(KELVRA_CRASHING_LIBRARY), lib);
         },
         "ends the process (signal", 1},
        // What cannot be a manifest is reported without being read: a FIFO would block the
        // read, /dev/zero would never end.
        {"Firefox manifest replaced by a FIFO",
         [](const std::string& home) {
             // mkfifo fails with EEXIST when the name is taken, so the manifest is removed first.
             fs::remove(it::firefoxManifest(home));
             // A failed ASSERT returns from this lambda, not from the test; the loop would go on
             // to the check with no manifest in place.
             ASSERT_EQ(mkfifo(it::firefoxManifest(home).c_str(), 0600), 0);
         },
         "Firefox (this user): manifest " + it::firefoxManifest(home_) + " is not a regular file", 1},
        {"Chromium manifest a link to /dev/zero",
         [](const std::string& home) {
             fs::remove(it::chromiumManifests(home)[1]);
             // The link is followed to a character device, so the tool has to judge the type of
             // the target and not just that the name can be opened.
             fs::create_symlink("/dev/zero", it::chromiumManifests(home)[1]);
         },
         "Chromium (this user): manifest " + it::chromiumManifests(home_)[1] + " is not a regular file", 1},
        {"Edge manifest one byte over 1 MiB",
         [](const std::string& home) {
             std::string text = testsupport::readFile(it::chromiumManifests(home)[2]);
             // Spaces after the closing brace are valid JSON, so the size is the one thing wrong.
             // A manifest of 300 bytes gets 1048576 + 1 - 300 = 1048277 spaces and ends at 1048577
             // bytes.
             it::writeFile(it::chromiumManifests(home)[2], text + std::string((1 << 20) + 1 - text.size(), ' '));
         },
         "Microsoft Edge (this user): manifest " + it::chromiumManifests(home_)[2] + " is larger than 1 MiB", 1},
        {"session directory and its fallback taken by files",
         [](const std::string& home) {
             // The loop points TMPDIR at home + "/tmp", so this is the first place for the
             // sessions. A plain file under the expected name keeps a directory from being made
             // there; the user id is part of the name.
             it::writeFile(home + "/tmp/kelvra-sessions-" + std::to_string(getuid()), "x");
             fs::create_directories(home + "/.cache");
             // The fallback has to be blocked as well, otherwise the tool could settle for it and
             // the case would not fail.
             it::writeFile(home + "/.cache/kelvra-sessions-" + std::to_string(getuid()), "x");
         },
         "Session directory", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new home, so damage does not carry over. This also wipes the
        // container made by SetUp, which is why no case here expects one to be counted.
        home_ = it::freshHome();
        auto r = it::runScript("install-user.sh", {"--chrome-id", kChrome, "--firefox-id", kGecko, "--softcsp"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        // The directory must exist before breakIt runs and before TMPDIR refers to it; the
        // installer does not make it.
        fs::create_directories(home_ + "/tmp");
        c.breakIt(home_);
        testsupport::EnvChanges env{{"TMPDIR", home_ + "/tmp"}};
        r = check(env);
        // Status 1 is the tool's own verdict. If the crashing library had taken the tool down too,
        // the status would differ.
        EXPECT_EQ(r.exitStatus, 1) << r.out;
        EXPECT_EQ(lines(r.out, "[FAILURE]", c.failure), c.count) << r.out;
        // Besides the reason, a failure must come with advice, and the report must end with the
        // count of problems.
        EXPECT_TRUE(has(r.out, "What to do: ")) << r.out;
        EXPECT_TRUE(has(r.out, "problem(s) would stop the extension from working")) << r.out;
    }
}

// Values a manifest carries reach the terminal with their control characters escaped, and a
// manifest of exactly 1 MiB is still read.
TEST_F(CheckTest, PrintsManifestValuesEscapedAndReadsUpTo1MiB) {
    auto firefox = it::readJson(it::firefoxManifest(home_));
    firefox["allowed_extensions"] = {"evil\x1b]0;title\x07@example.org"};
    // dump() writes the control characters below 0x20 as JSON escapes, so the file stays valid and
    // the tool meets the raw characters only after parsing. Escaping has to happen on output.
    it::writeFile(it::firefoxManifest(home_), firefox.dump());
    auto chrome = it::readJson(it::chromiumManifests(home_)[0]);
    // U+009B is a control character above ASCII that some terminals treat like ESC followed by
    // "[". It takes two bytes in UTF-8, so a filter that looks at bytes below 0x20 would let it
    // through.
    chrome["path"] = "/nonexistent/\x1b[31mred\u009b2J";
    it::writeFile(it::chromiumManifests(home_)[0], chrome.dump());
    auto chromium = it::readJson(it::chromiumManifests(home_)[1]);
    chromium["allowed_origins"] = {"chrome-extension://\x1b[2J/"};
    it::writeFile(it::chromiumManifests(home_)[1], chromium.dump());
    const std::string edge = it::readJson(it::chromiumManifests(home_)[2]).dump();
    // Padded with trailing spaces to exactly 1048576 bytes, one less than the case refused as too
    // large above. Together the two pin the limit as inclusive.
    it::writeFile(it::chromiumManifests(home_)[2], edge + std::string((1 << 20) - edge.size(), ' '));

    auto r = check();
    for (const char raw : {'\x1b', '\x07'}) EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
    // The search is for the encoded character, the bytes C2 9B, since a lone 9B can be part of
    // other UTF-8 characters.
    EXPECT_EQ(r.out.find("\u009b"), std::string::npos) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "Firefox (this user): extensions allowed to start the host: "
                                      "evil\\x1b]0;title\\x07@example.org."),
              1)
        << r.out;
    EXPECT_EQ(lines(r.out, "[FAILURE]", "names /nonexistent/\\x1b[31mred\\u009b2J, which does not exist"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[FAILURE]", "\"chrome-extension://\\x1b[2J/\" is not a Chromium extension origin"), 1)
        << r.out;
    EXPECT_EQ(lines(r.out, "[OK]", "Microsoft Edge (this user): manifest"), 1) << r.out;
}

TEST_F(CheckTest, SpeaksRussianUnderARussianLocale) {
    // A missing library gives the report a failure to word, so the failure tag, the advice and the
    // summary can be compared in both languages.
    fs::remove(home_ + "/.local/lib/kelvra/lib/softcsp/libcapi20.so");
    struct Case {
        testsupport::EnvChanges env;
        bool russian;
    };
    // The table follows the POSIX order: LC_ALL decides over LC_MESSAGES, which decides over LANG.
    // With LC_ALL=C and LANG=ru_RU.UTF-8 the report is therefore in English. A language without a
    // translation and an empty environment give English too.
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
        // runCheck removes the three locale variables before it sets those of the case, so the
        // language of the machine running the test has no say.
        auto r = check(c.env);
        // The status must not depend on the language, so that scripts can rely on it.
        EXPECT_EQ(r.exitStatus, 1);
        if (c.russian) {
            EXPECT_EQ(
                lines(r.out, "[ОШИБКА]", "установлен не полностью (программный CSP (soft CSP)); нет: libcapi20.so"), 1)
                << r.out;
            EXPECT_EQ(lines(r.out, "[НОРМА]", "Google Chrome (для этого пользователя): манифест"), 1) << r.out;
            EXPECT_TRUE(has(r.out, "Что сделать: ")) << r.out;
            EXPECT_TRUE(has(r.out, "Итог: проблем, мешающих работе расширения: ")) << r.out;
            // The verdict tags are translated too, so a leftover "[OK]" would reveal a line that
            // bypassed the translation.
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
    // The manifest will name /opt/kelvra/kelvra-host as it would on a real system, while the file
    // lies below this root. The tool must prefix the root when it looks and leave it out when it
    // prints.
    const std::string root = it::scratchDir("system-root");
    const std::string home = it::scratchDir("check-empty-home");
    const std::string manifest =
        "{\"name\":\"ru.kelvra.host\",\"type\":\"stdio\",\"path\":\"/opt/kelvra/kelvra-host\","
        "\"allowed_extensions\":[\"" +
        kGecko + "\"]}";
    it::writeFile(root + "/usr/lib/mozilla/native-messaging-hosts/ru.kelvra.host.json", manifest);
    // The tool from the build tree is used here, with a home that holds no manifests, so the
    // staged tree is the one source of them.
    auto r = it::runCheck(testsupport::binPath("kelvra-check"), home, root);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lines(r.out, "[FAILURE]",
                    "Firefox (system-wide): manifest /usr/lib/mozilla/native-messaging-hosts/"
                    "ru.kelvra.host.json names /opt/kelvra/kelvra-host, which does not exist"),
              1)
        << r.out;

    // /bin/true starts and exits without a reply.
    fs::create_directories(root + "/opt/kelvra");
    // copy_file carries the permissions over, so the copy is executable and the manifest check
    // passes. The fault then shows one step later, when the host is asked.
    fs::copy_file("/bin/true", root + "/opt/kelvra/kelvra-host");
    r = it::runCheck(testsupport::binPath("kelvra-check"), home, root);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lines(r.out, "[OK]", "Firefox (system-wide): manifest"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "loads the vendor's CSP (CryptoPro) from " KELVRA_VENDOR_CSP_DIR), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[FAILURE]", "/opt/kelvra/kelvra-host starts but does not answer a request"), 1) << r.out;
    // The vendor's directory is looked for on the machine itself, so whether this failure appears
    // depends on what is installed there.
    if (!fs::exists(KELVRA_VENDOR_CSP_DIR)) {
        EXPECT_EQ(lines(r.out, "[FAILURE]", "The CSP is not installed"), 1) << r.out;
    }

    // An executable bit on something that is no program.
    it::writeFile(root + "/opt/kelvra/kelvra-host", "not a program");
    // Writing into the existing file keeps the mode copied from /bin/true. The kernel then refuses
    // the content with ENOEXEC, which must be told apart from a host that starts but stays silent.
    r = it::runCheck(testsupport::binPath("kelvra-check"), home, root);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lines(r.out, "[FAILURE]", "/opt/kelvra/kelvra-host cannot be started: Exec format error"), 1) << r.out;

    // No manifest anywhere: that alone stops the extension, and the hosts beside the tool are
    // still looked at.
    r = it::runCheck(testsupport::binPath("kelvra-check"), home, it::scratchDir("nothing"));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(lines(r.out, "[FAILURE]", "No browser has a usable manifest"), 1) << r.out;
    // One browser without a manifest is mere information, as a user need not have them all; having
    // none for the whole set is the failure.
    EXPECT_EQ(lines(r.out, "[INFO]", "Firefox: no manifest"), 1) << r.out;
    EXPECT_EQ(lines(r.out, "[INFO]", "loads the soft CSP from " KELVRA_SOFTCSP_LIB_DIR), 1) << r.out;
}

}  // namespace
