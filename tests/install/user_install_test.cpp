// scripts/install-user.sh and scripts/uninstall-user.sh in a HOME of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "install_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kChromeA = "abcdefghijklmnopabcdefghijklmnop";
const std::string kChromeB = "ponmlkjihgfedcbaponmlkjihgfedcba";
const std::string kGecko = "kelvra-test@example.org";

// What a user's home holds before we come: browser profiles, another program in ~/.local/bin,
// a manifest of another host.
void populate(const std::string& home) {
    it::writeFile(home + "/.config/google-chrome/Default/Preferences", "{}");
    it::writeFile(home + "/.config/chromium/NativeMessagingHosts/org.other.host.json", "{\"name\":\"org.other.host\"}");
    it::writeFile(home + "/.local/bin/other-tool", "#!/bin/sh\n");
    it::writeFile(home + "/.mozilla/firefox/profiles.ini", "[General]\n");
}

std::string lib(const std::string& home) { return home + "/.local/lib/kelvra"; }

// The entries of two trees that differ, by name only (the installed files are binaries).
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    for (const auto& [path, content] : before) {
        auto it = after.find(path);
        if (it == after.end() || it->second != content) out.push_back(path);
    }
    for (const auto& [path, content] : after)
        if (!before.count(path)) out.push_back(path);
    return out;
}

// Every manifest names `host` and allows exactly the ids given; families without ids have none.
void expectManifests(const std::string& home, const std::string& host, const std::vector<std::string>& chrome,
                     const std::vector<std::string>& firefox) {
    for (const auto& path : it::chromiumManifests(home)) {
        SCOPED_TRACE(path);
        if (chrome.empty()) {
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        auto m = it::readJson(path);
        ASSERT_TRUE(m.is_object());
        EXPECT_EQ(m["name"], "ru.kelvra.host");
        EXPECT_EQ(m["type"], "stdio");
        EXPECT_EQ(m["path"], host);
        std::vector<std::string> origins;
        for (const auto& id : chrome) origins.push_back("chrome-extension://" + id + "/");
        EXPECT_EQ(m["allowed_origins"], nlohmann::json(origins));
        EXPECT_FALSE(m.contains("allowed_extensions"));
    }
    const std::string ff = it::firefoxManifest(home);
    if (firefox.empty()) {
        EXPECT_FALSE(fs::exists(ff));
    } else {
        auto m = it::readJson(ff);
        ASSERT_TRUE(m.is_object());
        EXPECT_EQ(m["path"], host);
        EXPECT_EQ(m["allowed_extensions"], nlohmann::json(firefox));
        EXPECT_FALSE(m.contains("allowed_origins"));
    }
}

// The installed host answers a ping as the browser would ask it.
void expectAnswers(const std::string& host, const std::string& home) {
    testsupport::RunOptions options;
    options.env = {{"HOME", home}, {"SOFTCSP_HOME", std::nullopt}};
    auto r = testsupport::run(host, testsupport::frame(nlohmann::json{{"type", "ping"}, {"data", "x"}}), options);
    ASSERT_EQ(r.replies.size(), 1u) << host;
    EXPECT_EQ(r.replies[0], (nlohmann::json{{"success", true}, {"data", "x"}}));
}

TEST(UserInstall, InstallsForEveryBrowserAndUninstallLeavesTheHomeAsItWas) {
    const std::string home = it::freshHome();
    populate(home);
    const auto before = it::tree(home);

    auto r =
        it::runScript("install-user.sh", {"--chrome-id", kChromeA, "--chrome-id", kChromeB, "--firefox-id", kGecko});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::string host = lib(home) + "/kelvra-host";
    expectManifests(home, host, {kChromeA, kChromeB}, {kGecko});
    for (const char* exe : {"kelvra-host", "kelvra-check"}) {
        struct stat st {};
        ASSERT_EQ(stat((lib(home) + "/" + exe).c_str(), &st), 0) << exe;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << exe;
    }
    EXPECT_FALSE(fs::exists(lib(home) + "/kelvra-host-softcsp"));
    EXPECT_FALSE(fs::exists(home + "/.local/bin/softcsp"));
    expectAnswers(host, home);
    // What was there before is untouched.
    for (const auto& [path, content] : before) {
        auto after = it::tree(home);
        ASSERT_TRUE(after.count(path)) << path;
        EXPECT_EQ(after[path], content) << path;
    }

    r = it::runScript("uninstall-user.sh", {});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(it::tree(home), before);
}

TEST(UserInstall, RerunSwitchesToTheSoftCspAndDropsWhatIsNoLongerAsked) {
    const std::string home = it::freshHome();
    populate(home);
    const auto before = it::tree(home);
    ASSERT_EQ(it::runScript("install-user.sh", {"--chrome-id", kChromeA, "--firefox-id", kGecko}).exitStatus, 0);

    auto r = it::runScript("install-user.sh", {"--chrome-id", kChromeB, "--softcsp"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::string host = lib(home) + "/kelvra-host-softcsp";
    expectManifests(home, host, {kChromeB}, {});
    EXPECT_FALSE(fs::exists(lib(home) + "/kelvra-host"));
    EXPECT_FALSE(fs::exists(home + "/.mozilla/native-messaging-hosts"));
    EXPECT_TRUE(fs::exists(home + "/.mozilla/firefox/profiles.ini"));
    for (const char* name :
         {"libssp.so", "libcapi10.so", "libcapi20.so", "librdrsup.so", "libcades.so", "libsoftcsp-core.so"})
        EXPECT_TRUE(fs::exists(lib(home) + "/lib/softcsp/" + name)) << name;

    // The installed tool and host share the soft CSP's default home, and the host loads the
    // installed libraries, not those of the build tree.
    const std::string tool = home + "/.local/bin/softcsp";
    testsupport::RunOptions options;
    options.env = {{"HOME", home}, {"SOFTCSP_HOME", std::nullopt}};
    options.args = {"create-container", "alice", "--pin", "1234"};
    ASSERT_EQ(testsupport::run(tool, "", options).exitStatus, 0);
    EXPECT_TRUE(fs::exists(home + "/.softcsp/containers"));
    struct MovedAway {
        std::string dir = std::string(KELVRA_USER_BUILD_DIR) + "/softcsp/lib";
        MovedAway() {
            fs::remove_all(dir + ".away");
            fs::rename(dir, dir + ".away");
        }
        ~MovedAway() { fs::rename(dir + ".away", dir); }
    };
    options.args.clear();
    testsupport::RunResult listed;
    {
        MovedAway buildLibs;
        listed = testsupport::run(host, testsupport::frame(nlohmann::json{{"type", "containers"}}), options);
    }
    ASSERT_EQ(listed.replies.size(), 1u);
    EXPECT_EQ(listed.replies[0]["success"], true) << listed.replies[0];
    ASSERT_EQ(listed.replies[0]["data"].size(), 1u);

    // A third run with the same options changes nothing.
    const auto installed = it::tree(home);
    ASSERT_EQ(it::runScript("install-user.sh", {"--chrome-id", kChromeB, "--softcsp"}).exitStatus, 0);
    EXPECT_EQ(it::tree(home), installed);

    ASSERT_EQ(it::runScript("uninstall-user.sh", {}).exitStatus, 0);
    // The key store is the user's, made by the tool, not by the installer.
    auto after = it::tree(home);
    for (auto i = after.begin(); i != after.end();)
        i = i->first.rfind(".softcsp", 0) == 0 ? after.erase(i) : std::next(i);
    EXPECT_EQ(after, before);
}

TEST(UserInstall, UninstallKeepsWhatOthersPutIntoItsDirectories) {
    const std::string home = it::freshHome();
    ASSERT_EQ(it::runScript("install-user.sh", {"--firefox-id", kGecko}).exitStatus, 0);
    expectManifests(home, lib(home) + "/kelvra-host", {}, {kGecko});
    const std::string foreign = home + "/.mozilla/native-messaging-hosts/org.other.host.json";
    it::writeFile(foreign, "{}");
    // Left behind by a self-update that failed half-way.
    it::writeFile(lib(home) + "/kelvra-host.backup", "old");

    auto r = it::runScript("uninstall-user.sh", {});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::map<std::string, std::string> expected{{".mozilla", "dir"},
                                                      {".mozilla/native-messaging-hosts", "dir"},
                                                      {".mozilla/native-messaging-hosts/org.other.host.json", "{}"}};
    EXPECT_EQ(it::tree(home), expected);

    // Nothing installed: nothing to do, and it says so.
    r = it::runScript("uninstall-user.sh", {});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_NE(r.out.find("Nothing to remove"), std::string::npos) << r.out;
    EXPECT_EQ(it::tree(home), expected);
}

// An update cut short leaves its temporaries beside the host under random names; the
// uninstaller takes them, and takes a link among them without touching what it points to.
TEST(UserInstall, UninstallRemovesWhatAnInterruptedUpdateLeft) {
    const std::string home = it::freshHome();
    ASSERT_EQ(it::runScript("install-user.sh", {"--firefox-id", kGecko}).exitStatus, 0);
    const std::string dir = lib(home);
    const std::string outside = home + "/notes.txt";
    it::writeFile(outside, "mine");
    for (const char* name : {"kelvra-host.new-Q7fz2K", "kelvra-host.install-a9ZzQ1", ".manifest.json.tmp-0pLm3x",
                             "kelvra-host.new", ".manifest.json.tmp", "kelvra-host.backup"})
        it::writeFile(dir + "/" + name, "partial");
    fs::create_symlink(outside, dir + "/kelvra-host.new-LinkEd");

    auto r = it::runScript("uninstall-user.sh", {});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::map<std::string, std::string> expected{{"notes.txt", "mine"}};
    EXPECT_EQ(it::tree(home), expected) << r.out;
}

// Links planted where the installer writes are replaced, never written through, and a
// manifest directory that leads out of HOME is refused before anything is written; one that
// leads to another place inside HOME is used.
TEST(UserInstall, NeverWritesThroughALink) {
    const std::string home = it::freshHome();
    const std::string secret = home + "/secret.txt";
    it::writeFile(secret, "mine");
    const auto manifests = it::chromiumManifests(home);
    fs::create_directories(fs::path(manifests[0]).parent_path());
    fs::create_symlink(secret, manifests[0]);
    fs::create_directories(fs::path(manifests[1]).parent_path());
    fs::create_symlink(secret, manifests[1] + ".kelvra-new");
    fs::create_directories(home + "/dotfiles/edge-hosts");
    fs::create_directories(fs::path(manifests[2]).parent_path().parent_path());
    fs::create_symlink(home + "/dotfiles/edge-hosts", fs::path(manifests[2]).parent_path());

    auto r = it::runScript("install-user.sh", {"--chrome-id", kChromeA});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(testsupport::readFile(secret), "mine");
    for (const auto& path : manifests) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(it::readJson(path)["path"], lib(home) + "/kelvra-host");
    }
    EXPECT_TRUE(fs::is_regular_file(home + "/dotfiles/edge-hosts/ru.kelvra.host.json"));

    const std::string outside = it::scratchDir("outside-home");
    fs::create_directories(home + "/.mozilla");
    fs::create_symlink(outside, home + "/.mozilla/native-messaging-hosts");
    const auto before = it::tree(home);
    r = it::runScript("install-user.sh", {"--chrome-id", kChromeA, "--firefox-id", kGecko, "--softcsp"});
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_NE(r.err.find("refusing to write outside HOME: " + it::firefoxManifest(home)), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(changed(before, it::tree(home)), std::vector<std::string>{});
}

// A run without ids keeps what the earlier run registered, for the host of this run, and
// says for which browser; --reset forgets it.
TEST(UserInstall, RerunWithoutIdsKeepsWhatIsRegistered) {
    const std::string home = it::freshHome();
    ASSERT_EQ(it::runScript("install-user.sh", {"--chrome-id", kChromeA, "--firefox-id", kGecko}).exitStatus, 0);

    auto r = it::runScript("install-user.sh", {"--softcsp"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    expectManifests(home, lib(home) + "/kelvra-host-softcsp", {kChromeA}, {kGecko});
    for (const char* browser : {"Google Chrome", "Chromium", "Microsoft Edge", "Yandex Browser", "Brave"})
        EXPECT_NE(r.out.find(std::string("  ") + browser + ": " + kChromeA + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Firefox: " + kGecko + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("no extension id"), std::string::npos) << r.err;

    // A list from an installer that recorded no ids: those of its manifests are kept.
    const std::string list = lib(home) + "/installed-files";
    std::string files;
    std::istringstream lines(testsupport::readFile(list));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("f ", 0) == 0 || line.rfind("d ", 0) == 0) files += line + "\n";
    it::writeFile(list, files);
    r = it::runScript("install-user.sh", {});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    expectManifests(home, lib(home) + "/kelvra-host", {kChromeA}, {kGecko});

    // Ids given replace the kept ones, family by family as given.
    r = it::runScript("install-user.sh", {"--softcsp", "--firefox-id", "other@example.org"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    expectManifests(home, lib(home) + "/kelvra-host-softcsp", {}, {"other@example.org"});
    EXPECT_NE(r.out.find("  Chromium: nothing registered"), std::string::npos) << r.out;

    r = it::runScript("install-user.sh", {"--softcsp", "--reset"});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    expectManifests(home, "", {}, {});
    EXPECT_NE(r.err.find("no extension id given"), std::string::npos) << r.err;
    ASSERT_EQ(it::runScript("uninstall-user.sh", {}).exitStatus, 0);
    EXPECT_TRUE(it::tree(home).empty());
}

// The packages the installer asks for are the build dependencies of the Debian source (and
// the soft CSP package's dependencies), none that only the tests or packaging need. Without
// --install-deps it names them and the command, and apt-get is never called; with it, they
// are installed.
TEST(UserInstall, AsksForTheBuildDependenciesOfThePackage) {
    const std::string bin = it::scratchDir("fake-apt-bin");
    const std::string log = bin + "/apt.log";
    it::writeFile(bin + "/dpkg-query", "#!/bin/sh\nexit 1\n");
    it::writeFile(bin + "/apt-get", "#!/bin/sh\necho \"$*\" >>'" + log + "'\n[ \"$1\" = update ]\n");
    it::writeFile(bin + "/sudo", "#!/bin/sh\nexec \"$@\"\n");
    for (const char* tool : {"dpkg-query", "apt-get", "sudo"}) fs::permissions(bin + "/" + tool, fs::perms::all);
    const std::string control = testsupport::readFile(testsupport::sourceDir() + "/debian/control");
    for (bool softcsp : {false, true}) {
        for (bool installDeps : {false, true}) {
            SCOPED_TRACE(std::string(softcsp ? "--softcsp" : "vendor CSP") + (installDeps ? ", --install-deps" : ""));
            fs::remove(log);
            const std::string home = it::freshHome();
            std::vector<std::string> args{"--firefox-id", kGecko};
            if (softcsp) args.push_back("--softcsp");
            if (installDeps) args.push_back("--install-deps");
            testsupport::RunOptions options;
            options.args = {testsupport::sourceDir() + "/scripts/install-user.sh"};
            options.args.insert(options.args.end(), args.begin(), args.end());
            options.env = {{"HOME", home}, {"PATH", bin + ":/usr/bin:/bin"}};
            auto r = testsupport::run("/bin/bash", "", options);
            EXPECT_NE(r.exitStatus, 0);
            std::string named;
            if (installDeps) {
                const std::string calls = testsupport::readFile(log);
                const auto at = calls.find("install -y -qq ");
                ASSERT_NE(at, std::string::npos) << calls << r.err;
                named = calls.substr(at + 15, calls.find('\n', at) - at - 15);
            } else {
                EXPECT_FALSE(fs::exists(log)) << testsupport::readFile(log);
                const std::string command = getuid() == 0 ? "\n  apt-get install " : "\n  sudo apt-get install ";
                const auto at = r.err.find(command);
                ASSERT_NE(at, std::string::npos) << r.err;
                named = r.err.substr(at + command.size(), r.err.find('\n', at + 1) - at - command.size());
                EXPECT_NE(r.err.find("--install-deps"), std::string::npos) << r.err;
            }
            std::istringstream words(named);
            std::set<std::string> packages{std::istream_iterator<std::string>(words), {}};
            for (const char* needed :
                 {"build-essential", "cmake", "ninja-build", "nlohmann-json3-dev", "libutfcpp-dev", "libssl-dev"})
                EXPECT_EQ(packages.count(needed), 1u) << needed << ": " << named;
            for (const char* unused : {"pkg-config", "debhelper-compat", "libgtest-dev", "curl", "python3"})
                EXPECT_EQ(packages.count(unused), 0u) << unused << ": " << named;
            EXPECT_EQ(packages.count("libengine-gost-openssl"), softcsp ? 1u : 0u) << named;
            for (const auto& p : packages)
                EXPECT_TRUE(p == "build-essential" || control.find(p) != std::string::npos) << p;
            EXPECT_TRUE(fs::is_empty(home));
        }
    }
}

// A HOME whose name holds characters that C strings, CMake lists and shells treat apart
// still gets a host that finds its soft CSP, a tool that finds its library and manifests that
// name the host exactly.
TEST(UserInstall, HomeWithQuotesSemicolonsAndBackslashes) {
    const std::string home = it::scratchDir("home \"q;s\\b$x'y:z");
    auto r = it::runScript("install-user.sh", {"--chrome-id", kChromeA, "--firefox-id", kGecko, "--softcsp"}, home);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::string host = lib(home) + "/kelvra-host-softcsp";
    expectManifests(home, host, {kChromeA}, {kGecko});

    testsupport::RunOptions options;
    options.env = {{"HOME", home}, {"SOFTCSP_HOME", std::nullopt}};
    options.args = {"create-container", "alice", "--pin", "1234"};
    ASSERT_EQ(testsupport::run(home + "/.local/bin/softcsp", "", options).exitStatus, 0);
    options.args.clear();
    auto listed = testsupport::run(host, testsupport::frame(nlohmann::json{{"type", "containers"}}), options);
    ASSERT_EQ(listed.replies.size(), 1u);
    EXPECT_EQ(listed.replies[0]["success"], true) << listed.replies[0];
    EXPECT_EQ(listed.replies[0]["data"].size(), 1u);

    auto check = it::runCheck(lib(home) + "/kelvra-check", home, it::scratchDir("quoted-home-root"));
    EXPECT_NE(check.out.find(" loads the soft CSP from " + lib(home) + "/lib/softcsp."), std::string::npos)
        << check.out;
    EXPECT_EQ(check.exitStatus, 0) << check.out;

    ASSERT_EQ(it::runScript("uninstall-user.sh", {}, home).exitStatus, 0);
    EXPECT_EQ(it::tree(home).count(".softcsp"), 1u);
    EXPECT_EQ(it::tree(home).count(".local"), 0u);
}

TEST(UserInstall, RefusesBadArgumentsBeforeWritingAnything) {
    const std::string home = it::freshHome();
    populate(home);
    const auto before = it::tree(home);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--chrome-id", "not-an-id"}, "not a Chromium extension id"},
        {{"--chrome-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}, "not a Chromium extension id"},
        {{"--firefox-id", "a\"b@example.org"}, "not a Firefox extension id"},
        {{"--chrome-id"}, "needs a value"},
        {{"--system"}, "unknown option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto r = it::runScript("install-user.sh", c.args);
        EXPECT_NE(r.exitStatus, 0);
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_EQ(it::tree(home), before);
    }
    testsupport::RunOptions relative;
    relative.args = {testsupport::sourceDir() + "/scripts/install-user.sh", "--firefox-id", kGecko};
    relative.env = {{"HOME", std::string("relative/home")}};
    auto r = testsupport::run("/bin/bash", "", relative);
    EXPECT_NE(r.exitStatus, 0);
    EXPECT_NE(r.err.find("HOME must be set to an absolute path"), std::string::npos) << r.err;
}

TEST(UserInstall, WithoutAnyIdInstallsNoManifestAndWarns) {
    const std::string home = it::freshHome();
    auto r = it::runScript("install-user.sh", {});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.err.find("no extension id given"), std::string::npos) << r.err;
    expectManifests(home, "", {}, {});
    EXPECT_TRUE(fs::exists(lib(home) + "/kelvra-host"));
    ASSERT_EQ(it::runScript("uninstall-user.sh", {}).exitStatus, 0);
    EXPECT_TRUE(it::tree(home).empty());
}

}  // namespace

namespace {

// A user without root or sudo whose machine lacks the build dependencies is told what to ask
// an administrator for, and nothing is attempted.
TEST(UserInstall, WithoutRootOrSudoNamesTheMissingDependencies) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the installer as another user";
    if (system("command -v sudo >/dev/null 2>&1") == 0) GTEST_SKIP() << "sudo is installed here";
    const std::string bin = it::scratchDir("no-packages-bin");
    // Every package reads as missing.
    it::writeFile(bin + "/dpkg-query", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin + "/dpkg-query", fs::perms::all);
    const std::string home = it::scratchDir("nobody-home");
    fs::permissions(home, fs::perms::all);

    testsupport::RunOptions probe;
    probe.args = {"--reuid=65534",
                  "--regid=65534",
                  "--clear-groups",
                  "/usr/bin/test",
                  "-r",
                  testsupport::sourceDir() + "/scripts/user-layout.sh"};
    if (testsupport::run("/usr/bin/setpriv", "", probe).exitStatus != 0)
        GTEST_SKIP() << "the source tree is private to root";

    // Asked to install or not, it cannot: it says whom to ask and what to run.
    for (bool installDeps : {false, true}) {
        SCOPED_TRACE(installDeps ? "--install-deps" : "without --install-deps");
        testsupport::RunOptions options;
        options.args = {"--reuid=65534",
                        "--regid=65534",
                        "--clear-groups",
                        "/bin/bash",
                        testsupport::sourceDir() + "/scripts/install-user.sh",
                        "--firefox-id",
                        kGecko};
        if (installDeps) options.args.push_back("--install-deps");
        options.env = {{"HOME", home}, {"PATH", bin + ":/usr/bin:/bin"}};
        auto r = testsupport::run("/usr/bin/setpriv", "", options);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("Without root or sudo they cannot be installed here; ask an administrator to run:"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("\n  apt-get install build-essential cmake"), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(home));
    }
}

}  // namespace
