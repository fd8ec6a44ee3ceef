// The "update" request end to end: the built host (trusting the test key) runs from a copy
// in a temporary directory and fetches from a local HTTP server through the real curl.
#include <sys/resource.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "expected_reply.h"
#include "host_process.h"
#include "host_version.h"
#include "release_fixture.h"

using testsupport::errorText;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

#if defined(__aarch64__)
const std::string RELEASE_KEY = "linux/arm/host";
#else
const std::string RELEASE_KEY = "linux/x64/host";
#endif

// For the tests that wait for a bound to end a download; every other test runs with the
// shipped bounds, far above what its downloads take.
const std::string SHORT_BOUNDS = "connect=2 manifest=3 release=3 lowspeed=2 grace=1";

// The host's own version, and the next one.
const std::string CURRENT = KELVRA_HOST_VERSION;
const std::string NEWER = [] {
    const size_t dot = CURRENT.rfind('.') + 1;
    return CURRENT.substr(0, dot) + std::to_string(std::stoul(CURRENT.substr(dot)) + 1);
}();

const std::string UP_TO_DATE = R"({"success":true,"up_to_date":true,"version":")" + CURRENT + R"("})";
const std::string UPDATED =
    R"({"previous_version":")" + CURRENT + R"(","success":true,"updated":true,"version":")" + NEWER + R"("})";


json fileEntry(const std::string& content) {
    return {{"sha512", updatetest::sha512Hex(content)}, {"signature", updatetest::signBase64(content)}};
}

// Signs the compact, name-sorted text of everything but the signature itself.
json signedManifest(json m) {
    m.erase("manifest_signature");
    m["manifest_signature"] = updatetest::signBase64(json(m).dump());
    return m;
}

class UpdateWire : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = work_.path() + "/app";
        www_ = work_.path() + "/www/host";
        fs::create_directories(app_);
        fs::create_directories(www_);
        fs::copy_file(testsupport::binPath("kelvra-host-updatetest"), exe());
        original_ = updatetest::readFile(exe());
        release_ = original_ + "\nrelease 1.0.3\n";  // still runs: trailing bytes are ignored
        server_ = std::make_unique<updatetest::HttpServer>(work_.path() + "/www");
        if (!server_->ready()) GTEST_SKIP() << "the python3 test server could not be started";
    }

    std::string exe() const { return app_ + "/kelvra-host"; }
    void serveManifest(const std::string& text) { updatetest::writeFile(www_ + "/manifest.json", text); }
    void serveManifest(const json& m) { serveManifest(m.dump(2)); }
    void serveFile(const std::string& key, const std::string& content) {
        updatetest::writeFile(www_ + "/" + key, content);
    }

    // A newer release for this platform whose file entry the test may alter before signing.
    void publish(const std::string& content, const std::function<void(json&)>& alterEntry = {}) {
        json entry = fileEntry(content);
        if (alterEntry) alterEntry(entry);
        serveManifest(signedManifest({{"version", NEWER}, {"files", {{RELEASE_KEY, entry}}}}));
        serveFile(RELEASE_KEY, content);
    }

    testsupport::RunResult runUpdate(const std::string& hostExe, const std::string& url,
                                     testsupport::RunOptions options = {}) {
        options.env["KELVRA_UPDATE_URL"] = url;
        return testsupport::run(hostExe, testsupport::frame(json{{"type", "update"}}), options);
    }
    // The single reply of one "update" request to the copy in the application directory.
    std::string update() {
        const testsupport::RunResult r = runUpdate(exe(), server_->url() + "/host");
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_TRUE(r.framesOk);
        return r.frames.size() == 1 ? r.frames[0] : "<" + std::to_string(r.frames.size()) + " frames>";
    }

    std::vector<std::string> appFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(app_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The executable is the old one, alone in its directory, and still answers.
    void expectUnchanged() {
        EXPECT_EQ(appFiles(), std::vector<std::string>{"kelvra-host"});
        EXPECT_TRUE(updatetest::readFile(exe()) == original_) << "executable changed";
        const testsupport::RunResult r = testsupport::run(exe(), testsupport::frame(json{{"type", "ping"}}));
        ASSERT_EQ(r.replies.size(), 1u);
        EXPECT_EQ(r.replies[0].value("success", false), true);
    }

    updatetest::TempDir work_;
    std::string app_, www_, original_, release_;
    std::unique_ptr<updatetest::HttpServer> server_;
};

}  // namespace

TEST_F(UpdateWire, SameOrOlderVersionIsUpToDate) {
    for (const std::string& version : {CURRENT, std::string("1.0.1"), std::string("0.9"), CURRENT + ".9"}) {
        // No file for this platform is needed when nothing is installed.
        serveManifest(signedManifest({{"version", version}, {"files", json::object()}}));
        EXPECT_EQ(update(), UP_TO_DATE) << version;
    }
    expectUnchanged();
}

TEST_F(UpdateWire, NewerReleaseIsInstalledAndRuns) {
    const std::string newBinary = work_.path() + "/new-host";
    updatetest::writeFile(newBinary, release_, 0755);
    const std::string out = work_.path() + "/www/host";
    testsupport::RunOptions args;
    args.args = {"--version", NEWER, "--key", updatetest::testKeyPath(), "--file", RELEASE_KEY + "=" + newBinary,
                 "--out",     out};
    const testsupport::RunResult tool = testsupport::run(testsupport::binPath("kelvra-release"), "", args);
    ASSERT_EQ(tool.exitStatus, 0) << tool.err;

    EXPECT_EQ(update(), UPDATED);
    EXPECT_EQ(appFiles(), std::vector<std::string>{"kelvra-host"});  // no .new, .backup or manifest
    EXPECT_TRUE(updatetest::readFile(exe()) == release_);
    struct stat st {};
    ASSERT_EQ(stat(exe().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The installed executable starts and answers as the one it replaced did.
    const std::string ping = testsupport::frame(json{{"type", "ping"}});
    const testsupport::RunResult now = testsupport::run(exe(), ping),
                                 before = testsupport::run(testsupport::binPath("kelvra-host-updatetest"), ping);
    ASSERT_EQ(now.frames.size(), 1u);
    EXPECT_EQ(now.frames, before.frames);
}

namespace {

// "1.0.2" as "1\u002e0\u002e2": the same JSON string.
std::string dotsEscaped(std::string text) {
    for (size_t at = text.find('.'); at != std::string::npos; at = text.find('.', at)) text.replace(at, 1, "\\u002e");
    return text;
}

}  // namespace

TEST_F(UpdateWire, SignatureCoversValuesNotFormatting) {
    const json m = signedManifest({{"version", CURRENT}, {"files", {{RELEASE_KEY, fileEntry(release_)}}}});
    const json& entry = m["files"][RELEASE_KEY];
    std::string escapedKey = RELEASE_KEY;  // "\/" is the same string in JSON
    for (size_t at = escapedKey.find('/'); at != std::string::npos; at = escapedKey.find('/', at + 2))
        escapedKey.replace(at, 1, "\\/");
    // Reversed member order, tabs, CRLF and escapes: the same manifest.
    serveManifest("{\r\n\t\"manifest_signature\" : \"" + m["manifest_signature"].get<std::string>() +
                  "\",\r\n\t\"files\": {\"" + escapedKey + "\": {\"signature\": \"" +
                  entry["signature"].get<std::string>() + "\",\n\"sha512\":\"" + entry["sha512"].get<std::string>() +
                  "\"}},\n\t\"version\":\"" + dotsEscaped(CURRENT) + "\"\n}\n");
    EXPECT_EQ(update(), UP_TO_DATE);

    const std::vector<std::function<void(json&)>> changes = {
        [](json& x) { x["version"] = "1.0.1"; },
        [](json& x) { x["files"][RELEASE_KEY]["sha512"] = updatetest::sha512Hex("other"); },
        [](json& x) { x["note"] = "added"; },
        [](json& x) { x["files"][RELEASE_KEY]["size"] = 1; },
        [](json& x) { x["files"]["linux/other/host"] = x["files"][RELEASE_KEY]; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        json changed = m;
        changes[i](changed);
        serveManifest(changed);
        EXPECT_EQ(update(), errorText("ERR_MANIFEST_SIGNATURE_INVALID")) << "change " << i;
    }
    expectUnchanged();
}

TEST_F(UpdateWire, BadManifestSignatureIsRefusedWhateverTheVersion) {
    const json base = {{"version", "1.0.1"}, {"files", json::object()}};
    const std::string good = signedManifest(base)["manifest_signature"];
    std::string raw(64, '\0');
    ASSERT_EQ(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&raw[0]),
                              reinterpret_cast<const unsigned char*>(good.data()), static_cast<int>(good.size())),
              66);
    raw.resize(64);
    const std::string signatures[] = {
        updatetest::signBase64("something else"),  // well-formed, wrong
        updatetest::base64(raw.substr(0, 63)),
        updatetest::base64(raw + "x"),
        good.substr(0, good.size() - 2),  // not strict Base64
        "",
    };
    for (const std::string& sig : signatures) {
        json m = base;
        m["manifest_signature"] = sig;
        serveManifest(m);
        EXPECT_EQ(update(), errorText("ERR_MANIFEST_SIGNATURE_INVALID")) << sig;
    }
    expectUnchanged();
}

TEST_F(UpdateWire, OverHttpsTheShippedHostRefusesTheTestKey) {
    // Built without the self-update (the packages), the shipped host answers ERR_UPDATE_DISABLED.
    if (!KELVRA_SELF_UPDATE_BUILT) GTEST_SKIP() << "this build's kelvra-host does not update itself";
    updatetest::HttpServer https(work_.path() + "/www", work_.path() + "/tls");
    if (!https.ready()) GTEST_SKIP() << "no https server (python3 ssl, openssl req)";
    const std::string shipped = app_ + "/shipped-host";
    fs::copy_file(testsupport::hostPath(), shipped);
    serveManifest(signedManifest({{"version", CURRENT}, {"files", json::object()}}));
    testsupport::RunOptions options;
    options.env["CURL_CA_BUNDLE"] = work_.path() + "/tls/cert.pem";
    struct Case {
        std::string exe, reply;
    } cases[] = {{exe(), UP_TO_DATE}, {shipped, errorText("ERR_MANIFEST_SIGNATURE_INVALID")}};
    for (const Case& c : cases) {
        const testsupport::RunResult r = runUpdate(c.exe, https.url() + "/host", options);
        ASSERT_EQ(r.frames.size(), 1u) << c.exe;
        EXPECT_EQ(r.frames[0], c.reply) << c.exe;
    }
}

TEST_F(UpdateWire, ManifestThatIsMissingOrMalformed) {
    struct Case {
        const char* what;
        const char* text;  // nullptr: not served (HTTP 404)
        std::string reply;
    } cases[] = {
        {"404", nullptr, errorText("ERR_MANIFEST_DOWNLOAD_FAILED")},
        {"empty", "", errorText("ERR_MANIFEST_DOWNLOAD_FAILED")},
        {"not JSON", "<html>502</html>", errorText("ERR_MANIFEST_PARSE_ERROR")},
        {"two values", "{} {}", errorText("ERR_MANIFEST_PARSE_ERROR")},
        {"a comment", "/* c */ {\"version\":\"1\",\"files\":{},\"manifest_signature\":\"\"}",
         errorText("ERR_MANIFEST_PARSE_ERROR")},
        {"an array", "[]", errorText("ERR_MANIFEST_PARSE_ERROR")},
        {"no files", "{\"version\":\"1.0.3\",\"manifest_signature\":\"\"}", errorText("ERR_MANIFEST_PARSE_ERROR")},
        {"signature not a string", "{\"version\":\"1.0.3\",\"files\":{},\"manifest_signature\":5}",
         errorText("ERR_PARSE_ERROR")},
    };
    for (const Case& c : cases) {
        fs::remove(www_ + "/manifest.json");
        if (c.text != nullptr) serveManifest(std::string(c.text));
        EXPECT_EQ(update(), c.reply) << c.what;
        EXPECT_FALSE(fs::exists(app_ + "/.manifest.json.tmp")) << c.what;
    }
    // Nesting deep enough to exhaust the stack while the signed text is built, within the
    // size a manifest may have.
    const size_t depth = 500000;
    serveManifest(R"({"version":"1.0.3","files":{},"manifest_signature":"","x":)" + std::string(depth, '[') +
                  std::string(depth, ']') + "}");
    EXPECT_EQ(update(), errorText("ERR_MANIFEST_PARSE_ERROR"));
    expectUnchanged();
}

TEST_F(UpdateWire, SignedManifestWithWrongTypesEndsInTheLoopsError) {
    serveManifest(signedManifest({{"version", 103}, {"files", json::object()}}));
    EXPECT_EQ(update(), errorText("ERR_PARSE_ERROR"));
    serveManifest(signedManifest({{"version", NEWER}, {"files", {{RELEASE_KEY, "not an object"}}}}));
    EXPECT_EQ(update(), errorText("ERR_PARSE_ERROR"));
    serveManifest(signedManifest({{"version", NEWER}, {"files", {{RELEASE_KEY, {{"sha512", "00"}}}}}}));
    EXPECT_EQ(update(), errorText("ERR_PARSE_ERROR"));
    expectUnchanged();
}

TEST_F(UpdateWire, NoFileForThisPlatformNamesTheReleaseKey) {
    for (const json& files : {json::object(), json{{"linux/other/host", fileEntry(release_)}}, json("none")}) {
        serveManifest(signedManifest({{"version", NEWER}, {"files", files}}));
        EXPECT_EQ(update(), R"({"error":"ERR_MANIFEST_PARSE_ERROR","message":"Файл не найден в манифесте: )" +
                                RELEASE_KEY + R"(","success":false})")
            << files.dump();
    }
    expectUnchanged();
}

TEST_F(UpdateWire, ReleaseFileProblemsLeaveTheOldExecutable) {
    const std::string html = "<!DOCTYPE html><html><body>Not Found</body></html>";
    std::string upper = updatetest::sha512Hex(release_);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string raw(66, '\0');
    const std::string sig = updatetest::signBase64(release_);
    raw.resize(static_cast<size_t>(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&raw[0]),
                                                   reinterpret_cast<const unsigned char*>(sig.data()),
                                                   static_cast<int>(sig.size()))) -
               2);
    struct Case {
        const char* what;
        std::string content;
        std::function<void(json&)> alter;
        std::string reply;
    } cases[] = {
        {"HTML page served as the file", html, {}, errorText("ERR_INVALID_FILE")},
        {"upper-case digest", release_, [&](json& e) { e["sha512"] = upper; }, errorText("ERR_SIGNATURE_INVALID")},
        {"digest of other bytes", release_, [](json& e) { e["sha512"] = updatetest::sha512Hex("x"); },
         errorText("ERR_SIGNATURE_INVALID")},
        {"63-byte signature", release_, [&](json& e) { e["signature"] = updatetest::base64(raw.substr(0, 63)); },
         errorText("ERR_SIGNATURE_INVALID")},
        {"65-byte signature", release_, [&](json& e) { e["signature"] = updatetest::base64(raw + "y"); },
         errorText("ERR_SIGNATURE_INVALID")},
        {"signature of other bytes", release_, [](json& e) { e["signature"] = updatetest::signBase64("x"); },
         errorText("ERR_SIGNATURE_INVALID")},
    };
    for (const Case& c : cases) {
        publish(c.content, c.alter);
        EXPECT_EQ(update(), c.reply) << c.what;
        expectUnchanged();
    }
    // Listed in the manifest, missing on the server.
    publish(release_);
    fs::remove(www_ + "/" + RELEASE_KEY);
    EXPECT_EQ(update(), errorText("ERR_DOWNLOAD_FAILED"));
    EXPECT_EQ(updatetest::readFile(exe()), original_);
}

TEST_F(UpdateWire, ExecutableThatCannotBeRenamedStaysInPlace) {
    // Root ignores permission bits; an immutable file cannot be renamed even by root, while
    // its directory still takes the download.
    if (std::system(("chattr +i '" + exe() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +i is not available here, so the rename cannot be made to fail";
    publish(release_);
    const std::string reply = update();
    std::system(("chattr -i '" + exe() + "'").c_str());
    EXPECT_EQ(reply, errorText("ERR_REPLACE_FAILED"));
    expectUnchanged();
}

TEST_F(UpdateWire, EmptyUpdateUrlKeepsTheDefaultServer) {
    // The default server is not reachable from the test machine; the local one must not be
    // asked either.
    serveManifest(signedManifest({{"version", CURRENT}, {"files", json::object()}}));
    testsupport::RunOptions options;
    options.env["KELVRA_TEST_UPDATE_BOUNDS"] = SHORT_BOUNDS;
    const testsupport::RunResult r = runUpdate(exe(), "", options);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], errorText("ERR_MANIFEST_DOWNLOAD_FAILED"));
}

namespace {

// What one host process did with an "update" followed by a "ping".
struct Exchange {
    std::string updateReply;
    std::vector<pid_t> childrenAfterReply;  // the host's children once it has answered
    std::string pingReply;
    std::string trailing;  // anything written after the two replies
};

Exchange updateThenPing(const std::string& hostExe, testsupport::RunOptions options, const std::string& url) {
    options.env["KELVRA_UPDATE_URL"] = url;
    Exchange x;
    testsupport::HostProcess host(hostExe, options);
    host.send(json{{"type", "update"}});
    if (!host.readFrame(x.updateReply)) return x;
    const pid_t pid = updatetest::childNamed(fs::path(hostExe).filename().string());
    if (pid > 0) x.childrenAfterReply = updatetest::childrenOf(pid);
    host.send(json{{"type", "ping"}});
    host.readFrame(x.pingReply);
    host.finish(&x.trailing);
    return x;
}

const std::string PONG = R"({"data":null,"success":true})";

}  // namespace

TEST_F(UpdateWire, InstallUnderUmaskZeroNeverLeavesTheExecutableWritableOrMissing) {
    // A large release keeps the write window open long enough for the watcher to see it.
    const std::string big = release_ + std::string(size_t{32} << 20, 'Z');
    publish(big);
    std::atomic<bool> done{false};
    std::atomic<long> looks{0}, missing{0};
    std::set<std::string> exposed;  // written by the watcher only, read after it ends
    std::thread watcher([&] {
        while (!done) {
            struct stat st {};
            if (stat(exe().c_str(), &st) != 0) ++missing;
            std::error_code ec;
            for (fs::directory_iterator it(app_, ec), end; !ec && it != end; it.increment(ec)) {
                struct stat entry {};
                if (lstat(it->path().c_str(), &entry) == 0 && (entry.st_mode & 022) != 0)
                    exposed.insert(it->path().filename().string());
            }
            ++looks;
        }
    });
    const mode_t saved = umask(0);
    const std::string reply = update();
    umask(saved);
    done = true;
    watcher.join();

    EXPECT_EQ(reply, UPDATED);
    EXPECT_GT(looks.load(), 0);
    EXPECT_EQ(missing.load(), 0) << "the executable was missing in " << missing << " of " << looks << " looks";
    for (const std::string& name : exposed) ADD_FAILURE() << "group or other could write " << name;
    EXPECT_TRUE(updatetest::readFile(exe()) == big);
    struct stat st {};
    ASSERT_EQ(stat(exe().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(appFiles(), std::vector<std::string>{"kelvra-host"});
}

TEST_F(UpdateWire, UpdatesAtOnceAllInstall) {
    // Small, so that many trials stay quick; only its head has to look like an executable.
    const std::string release = std::string(
                                    "\x7f"
                                    "ELF",
                                    4) +
                                " release 1.0.3";
    publish(release);
    testsupport::RunOptions options;
    options.env["KELVRA_UPDATE_URL"] = server_->url() + "/host";
    struct Case {
        int hosts, trials;
    } cases[] = {{2, 8}, {12, 3}};
    for (const Case& c : cases) {
        for (int trial = 0; trial < c.trials; ++trial) {
            updatetest::writeFile(exe(), original_, 0755);
            std::vector<std::string> replies(static_cast<size_t>(c.hosts));
            {
                std::vector<std::unique_ptr<testsupport::HostProcess>> hosts;
                for (int i = 0; i < c.hosts; ++i)
                    hosts.push_back(std::make_unique<testsupport::HostProcess>(exe(), options));
                for (auto& host : hosts) host->send(json{{"type", "update"}});
                for (size_t i = 0; i < hosts.size(); ++i) hosts[i]->readFrame(replies[i]);
            }
            const std::string at = std::to_string(c.hosts) + " hosts, trial " + std::to_string(trial);
            for (const std::string& reply : replies) EXPECT_EQ(reply, UPDATED) << at;
            EXPECT_EQ(appFiles(), std::vector<std::string>{"kelvra-host"}) << at;
            EXPECT_EQ(updatetest::readFile(exe()), release) << at;
        }
    }
}

TEST_F(UpdateWire, RunningHostWhoseExecutableWasReplacedAnswersUpdated) {
    // A host that stays open (a browser's port) while another host process installs the
    // release: its own executable's name now reads "... (deleted)".
    publish(release_);
    testsupport::RunOptions options;
    options.env["KELVRA_UPDATE_URL"] = server_->url() + "/host";
    testsupport::HostProcess host(exe(), options);
    ASSERT_EQ(host.request(json{{"type", "ping"}}).value("success", false), true);
    updatetest::writeFile(app_ + "/replacement", release_, 0755);
    fs::rename(app_ + "/replacement", exe());
    host.send(json{{"type", "update"}});
    std::string reply;
    ASSERT_TRUE(host.readFrame(reply));
    EXPECT_EQ(reply, UPDATED);
    EXPECT_EQ(appFiles(), std::vector<std::string>{"kelvra-host"});
    EXPECT_TRUE(updatetest::readFile(exe()) == release_);
}

TEST_F(UpdateWire, ExecutableAlreadyAtTheManifestsReleaseAnswersUpdated) {
    // Another host process has installed it; nothing is fetched again.
    publish(release_);
    fs::remove(www_ + "/" + RELEASE_KEY);
    updatetest::writeFile(exe(), release_, 0755);
    EXPECT_EQ(update(), UPDATED);
    EXPECT_EQ(appFiles(), std::vector<std::string>{"kelvra-host"});
    EXPECT_TRUE(updatetest::readFile(exe()) == release_);
}

TEST_F(UpdateWire, UnusableBackupNameIsClearedOrRefused) {
    const std::string backup = exe() + ".backup", outside = work_.path() + "/outside";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string reply;
        bool backupRemains;
    } cases[] = {
        {"empty directory", [&] { fs::create_directory(backup); }, UPDATED, false},
        {"link to a file of the user's", [&] { fs::create_symlink(outside, backup); }, UPDATED, false},
        {"link to a directory", [&] { fs::create_directory_symlink(work_.path(), backup); }, UPDATED, false},
        {"dangling link", [&] { fs::create_symlink(work_.path() + "/none", backup); }, UPDATED, false},
        {"directory with a file in it", [&] { updatetest::writeFile(backup + "/keep", "keep"); },
         errorText("ERR_BACKUP_BLOCKED"), true},
        {"named pipe", [&] { ASSERT_EQ(mkfifo(backup.c_str(), 0600), 0); }, errorText("ERR_BACKUP_BLOCKED"), true},
    };
    for (const Case& c : cases) {
        updatetest::writeFile(exe(), original_, 0755);
        updatetest::writeFile(outside, "the user's own file");
        publish(release_);
        c.plant();
        EXPECT_EQ(update(), c.reply) << c.what;
        EXPECT_EQ(updatetest::readFile(outside), "the user's own file") << c.what;
        std::error_code ec;
        EXPECT_EQ(fs::symlink_status(backup, ec).type() != fs::file_type::not_found, c.backupRemains) << c.what;
        if (c.backupRemains) {
            EXPECT_TRUE(updatetest::readFile(exe()) == original_) << c.what;
            EXPECT_EQ(appFiles(), (std::vector<std::string>{"kelvra-host", "kelvra-host.backup"})) << c.what;
            if (fs::is_directory(backup)) {
                EXPECT_EQ(updatetest::readFile(backup + "/keep"), "keep") << c.what;
            }
        } else {
            EXPECT_TRUE(updatetest::readFile(exe()) == release_) << c.what;
            EXPECT_EQ(appFiles(), std::vector<std::string>{"kelvra-host"}) << c.what;
        }
        fs::remove_all(backup, ec);
    }
}

TEST_F(UpdateWire, CurlConfigurationOfTheUserCannotReachTheFrameStream) {
    serveManifest(signedManifest({{"version", CURRENT}, {"files", json::object()}}));
    const std::string home = work_.path() + "/home";
    updatetest::writeFile(home + "/.curlrc", "write-out = \"stray bytes %{http_code}\\n\"\n");
    testsupport::RunOptions options;
    options.env["HOME"] = home;
    options.env["CURL_HOME"] = std::nullopt;
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    options.env["KELVRA_UPDATE_URL"] = server_->url() + "/host";
    const testsupport::RunResult r = testsupport::run(
        exe(), testsupport::frame(json{{"type", "update"}}) + testsupport::frame(json{{"type", "ping"}}), options);
    EXPECT_TRUE(r.framesOk) << "stray bytes on standard output: " << r.out.substr(0, 80);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], UP_TO_DATE);
    EXPECT_EQ(r.frames[1], PONG);
}

TEST_F(UpdateWire, DownloaderThatMisbehavesIsBoundedByTheHost) {
    struct Case {
        const char* what;
        const char* script;  // writes what curl would write to standard output
    } cases[] = {
        {"reads standard input and writes to standard output", "cat; echo stray bytes; exit 22"},
        {"never ends", "exec sleep 600"},
        {"ends only on SIGKILL", "trap '' TERM INT HUP; while :; do sleep 1; done"},
        {"writes more than a manifest may hold", "head -c 3000000 /dev/zero | tr '\\0' ' '; printf '{}'"},
    };
    for (const Case& c : cases) {
        testsupport::RunOptions options;
        options.env["PATH"] = updatetest::fakeCurlDir(work_.path(), c.script) + ":" + std::getenv("PATH");
        options.env["KELVRA_TEST_UPDATE_BOUNDS"] = SHORT_BOUNDS;
        const Exchange x = updateThenPing(exe(), options, server_->url() + "/host");
        EXPECT_EQ(x.updateReply, errorText("ERR_MANIFEST_DOWNLOAD_FAILED")) << c.what;
        EXPECT_TRUE(x.childrenAfterReply.empty()) << c.what << ": the downloader outlived the reply";
        EXPECT_EQ(x.pingReply, PONG) << c.what;
        EXPECT_EQ(x.trailing, "") << c.what;
        EXPECT_EQ(appFiles(), std::vector<std::string>{"kelvra-host"}) << c.what;
    }
}

TEST_F(UpdateWire, ServerThatNeverAnswersEndsTheUpdateAndItsDownloader) {
    updatetest::SilentServer silent;
    ASSERT_TRUE(silent.ready());
    for (const std::string& url : {silent.url() + "/host", "ftp" + silent.url().substr(4) + "/host"}) {
        testsupport::RunOptions options;
        options.env["KELVRA_TEST_UPDATE_BOUNDS"] = SHORT_BOUNDS;
        const Exchange x = updateThenPing(exe(), options, url);
        EXPECT_EQ(x.updateReply, errorText("ERR_MANIFEST_DOWNLOAD_FAILED")) << url;
        EXPECT_TRUE(x.childrenAfterReply.empty()) << url;
        EXPECT_EQ(x.pingReply, PONG) << url;
    }
    expectUnchanged();
}

TEST_F(UpdateWire, OnlyHttpsAndTheTestLoopbackAreFetched) {
    // Built without the self-update (the packages), the shipped host answers ERR_UPDATE_DISABLED.
    if (!KELVRA_SELF_UPDATE_BUILT) GTEST_SKIP() << "this build's kelvra-host does not update itself";
    const json manifest = signedManifest({{"version", CURRENT}, {"files", json::object()}});
    serveManifest(manifest);
    // A directory named manifest.json: the server redirects to it with a trailing slash,
    // over plain http, and would then serve its index page.
    updatetest::writeFile(work_.path() + "/www/redirect/manifest.json/index.html", manifest.dump());
    const std::string port = server_->url().substr(server_->url().rfind(':'));
    const std::string shipped = app_ + "/shipped-host";
    fs::copy_file(testsupport::hostPath(), shipped);
    struct Case {
        const char* what;
        std::string exe, url, reply;
    } cases[] = {
        {"test host, loopback http", exe(), server_->url() + "/host", UP_TO_DATE},
        {"local file", exe(), "file://" + work_.path() + "/www/host", errorText("ERR_MANIFEST_DOWNLOAD_FAILED")},
        {"redirect to plain http", exe(), server_->url() + "/redirect", errorText("ERR_MANIFEST_DOWNLOAD_FAILED")},
        {"loopback by name", exe(), "http://localhost" + port + "/host", errorText("ERR_MANIFEST_DOWNLOAD_FAILED")},
        {"shipped host, loopback http", shipped, server_->url() + "/host", errorText("ERR_MANIFEST_DOWNLOAD_FAILED")},
    };
    for (const Case& c : cases) {
        const testsupport::RunResult r = runUpdate(c.exe, c.url);
        ASSERT_EQ(r.frames.size(), 1u) << c.what;
        EXPECT_EQ(r.frames[0], c.reply) << c.what;
    }
}

TEST_F(UpdateWire, OversizedManifestIsRefusedWithoutBeingRead) {
    // The largest child reaped so far: a host that only answered a ping.
    testsupport::run(exe(), testsupport::frame(json{{"type", "ping"}}));
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    // Valid and signed, behind 64 MiB of white space. Written piece by piece: the host starts
    // as a fork of this process, whose size its peak would include.
    {
        std::ofstream out(www_ + "/manifest.json", std::ios::binary | std::ios::trunc);
        const std::string blanks(size_t{1} << 20, ' ');
        for (int i = 0; i < 64; ++i) out << blanks;
        out << signedManifest({{"version", CURRENT}, {"files", json::object()}}).dump();
        ASSERT_TRUE(out.good());
    }
    EXPECT_EQ(update(), errorText("ERR_MANIFEST_DOWNLOAD_FAILED"));
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    EXPECT_LT(after.ru_maxrss, before.ru_maxrss + 16 * 1024) << "KiB; the host read the manifest";
    expectUnchanged();
}

TEST_F(UpdateWire, ZeroByteAfterASignedManifestIsRefused) {
    publish(release_);
    const std::string good = updatetest::readFile(www_ + "/manifest.json");
    for (const std::string& tail : {std::string(1, '\0'), std::string("\0garbage", 8), std::string("\0\0{}", 4)}) {
        serveManifest(good + tail);
        EXPECT_EQ(update(), errorText("ERR_MANIFEST_PARSE_ERROR")) << tail.size();
        expectUnchanged();
    }
}

namespace {

bool isTemporary(const std::string& name) {
    return name.rfind(".manifest.json.tmp-", 0) == 0 || name.rfind("kelvra-host.new-", 0) == 0 ||
           name.rfind("kelvra-host.install-", 0) == 0;
}

std::string elfOf(size_t size) {
    std::string s(size, 'e');
    s.replace(0, 4,
              "\x7f"
              "ELF");
    return s;
}

// A signed manifest that says nothing is newer, padded with blanks to exactly `size` bytes.
std::string upToDateManifestOf(size_t size) {
    std::string text = signedManifest({{"version", CURRENT}, {"files", json::object()}}).dump();
    text.resize(size, ' ');
    return text;
}

}  // namespace

class UpdateStreaming : public UpdateWire {
protected:
    void SetUp() override {
        UpdateWire::SetUp();
        if (IsSkipped()) return;
        https_ = std::make_unique<updatetest::HttpServer>(work_.path() + "/www", work_.path() + "/tls");
        if (!https_->ready()) GTEST_SKIP() << "no https server (python3 ssl, openssl req)";
        options_.env["KELVRA_UPDATE_URL"] = https_->url() + "/host";
        options_.env["CURL_CA_BUNDLE"] = work_.path() + "/tls/cert.pem";
    }
    std::string manifestPath() const { return www_ + "/manifest.json"; }
    std::string releasePath() const { return www_ + "/" + RELEASE_KEY; }
    // The manifest, or a release file and a manifest that names it, the one sent as `how` says.
    void streamAs(bool release, const std::string& content, const updatetest::Streaming& how) {
        fs::remove(manifestPath() + ".serve");
        fs::remove(releasePath() + ".serve");
        if (release)
            publish(content);
        else
            serveManifest(content);
        updatetest::serveAs(release ? releasePath() : manifestPath(), how);
    }
    // Names left beside the executable that are not the executable.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names = appFiles();
        names.erase(std::remove(names.begin(), names.end(), "kelvra-host"), names.end());
        return names;
    }

    std::unique_ptr<updatetest::HttpServer> https_;
    testsupport::RunOptions options_;
};

TEST_F(UpdateStreaming, StreamWithoutALengthIsCutAtTheCap) {
    const uint64_t manifestCap = 256 * 1024, releaseCap = 1024 * 1024;
    options_.env["KELVRA_TEST_UPDATE_BOUNDS"] =
        "manifestbytes=" + std::to_string(manifestCap) + " releasebytes=" + std::to_string(releaseCap);
    const std::string manifest = upToDateManifestOf(manifestCap);
    struct Case {
        const char* what;
        bool release;  // else the manifest
        std::string content;
        updatetest::Streaming how;
        std::string reply;
        uint64_t cap;
    } cases[] = {
        {"manifest streamed on and on",
         false,
         std::string(64 * 1024, ' '),
         {16 * 1024, 32},
         errorText("ERR_MANIFEST_DOWNLOAD_FAILED"),
         manifestCap},
        {"manifest of exactly the cap", false, manifest, {}, UP_TO_DATE, manifestCap},
        {"manifest one byte over the cap",
         false,
         manifest + " ",
         {},
         errorText("ERR_MANIFEST_DOWNLOAD_FAILED"),
         manifestCap},
        {"release file streamed on and on",
         true,
         elfOf(64 * 1024),
         {16 * 1024, 128},
         errorText("ERR_DOWNLOAD_FAILED"),
         releaseCap},
        {"release file of exactly the cap", true, elfOf(releaseCap), {}, UPDATED, releaseCap},
    };
    for (const Case& c : cases) {
        updatetest::writeFile(exe(), original_, 0755);
        streamAs(c.release, c.content, c.how);
        updatetest::DirWatch watch(app_);
        ASSERT_TRUE(watch.ready());
        const testsupport::RunResult r = runUpdate(exe(), options_.env["KELVRA_UPDATE_URL"].value(), options_);
        ASSERT_EQ(r.frames.size(), 1u) << c.what;
        EXPECT_EQ(r.frames[0], c.reply) << c.what;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
        for (const auto& [name, size] : watch.largest())
            if (isTemporary(name)) {
                EXPECT_LE(size, c.cap) << c.what << ": " << name;
            }
    }
}

TEST_F(UpdateStreaming, TrickleOrStallEndsTheTransfer) {
    // Only the low-speed bound can end these downloads: the others are far away.
    options_.env["KELVRA_TEST_UPDATE_BOUNDS"] = "manifest=3600 release=3600 lowspeed=2";
    const updatetest::Streaming trickle{1, 1000, 0.05}, stall{1024, 1, 0, true};
    struct Case {
        const char* what;
        bool release;
        updatetest::Streaming how;
        std::string reply;
    } cases[] = {
        {"manifest that trickles", false, trickle, errorText("ERR_MANIFEST_DOWNLOAD_FAILED")},
        {"release file that trickles", true, trickle, errorText("ERR_DOWNLOAD_FAILED")},
        {"release file that stalls", true, stall, errorText("ERR_DOWNLOAD_FAILED")},
    };
    for (const Case& c : cases) {
        streamAs(c.release, c.release ? elfOf(4096) : upToDateManifestOf(4096), c.how);
        const Exchange x = updateThenPing(exe(), options_, options_.env["KELVRA_UPDATE_URL"].value());
        EXPECT_EQ(x.updateReply, c.reply) << c.what;
        EXPECT_TRUE(x.childrenAfterReply.empty()) << c.what << ": the downloader outlived the reply";
        EXPECT_EQ(x.pingReply, PONG) << c.what;
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
    }
    expectUnchanged();
}

TEST_F(UpdateStreaming, DownloaderEndsWithTheHost) {
    // Nothing but the host's end can end this download.
    options_.env["KELVRA_TEST_UPDATE_BOUNDS"] = "release=3600 lowspeed=3600";
    streamAs(true, elfOf(64 * 1024), {4096, 1, 0, true});
    struct Case {
        int signal;
        int exitStatus;
        bool temporariesRemoved;  // SIGKILL leaves them to the next update
    } cases[] = {{SIGTERM, -SIGTERM, true}, {SIGKILL, -SIGKILL, false}};
    for (const Case& c : cases) {
        updatetest::DirWatch watch(app_);
        ASSERT_TRUE(watch.ready());
        testsupport::HostProcess host(exe(), options_);
        host.send(json{{"type", "update"}});
        ASSERT_TRUE(watch.waitForFileOf(4096, "kelvra-host", 300)) << "the download never started";
        const pid_t hostPid = updatetest::childNamed("kelvra-host");
        ASSERT_GT(hostPid, 0);
        const std::vector<pid_t> curl = updatetest::childrenOf(hostPid);
        ASSERT_EQ(curl.size(), 1u) << strsignal(c.signal);
        ASSERT_EQ(kill(hostPid, c.signal), 0);
        EXPECT_TRUE(updatetest::waitGone(curl[0], 300)) << strsignal(c.signal) << ": curl outlived the host";
        EXPECT_EQ(host.finish(), c.exitStatus) << strsignal(c.signal);
        EXPECT_EQ(leftovers().empty(), c.temporariesRemoved) << strsignal(c.signal);
        EXPECT_TRUE(updatetest::readFile(exe()) == original_);
        for (const std::string& name : leftovers()) fs::remove(app_ + "/" + name);
    }

    // Outside an update SIGTERM ends the host as it always has.
    serveManifest(upToDateManifestOf(1024));
    testsupport::HostProcess host(exe(), options_);
    EXPECT_EQ(host.request(json{{"type", "update"}}).dump(), UP_TO_DATE);
    const pid_t hostPid = updatetest::childNamed("kelvra-host");
    ASSERT_GT(hostPid, 0);
    ASSERT_EQ(kill(hostPid, SIGTERM), 0);
    EXPECT_EQ(host.finish(), -SIGTERM);
}

TEST_F(UpdateWire, LeftoversOfCutShortUpdatesAreRemoved) {
    serveManifest(signedManifest({{"version", CURRENT}, {"files", json::object()}}));
    const std::string outside = work_.path() + "/outside";
    updatetest::writeFile(outside, "the user's own file");
    struct Plant {
        std::string name;
        bool old;  // last written two days ago, else just now
        bool removed;
    } plants[] = {
        {"kelvra-host.new-AbC123", true, true},
        {"kelvra-host.install-x9Y8z7", true, true},
        {".manifest.json.tmp-q1w2e3", true, true},
        // An update may still be writing these.
        {"kelvra-host.new-Fresh1", false, false},
        {".manifest.json.tmp-Fresh2", false, false},
        // Not what an update of this executable leaves.
        {"other-host.new-AbC123", true, false},
        {"kelvra-host.new-AbC1234", true, false},
        {"kelvra-host.new-", true, false},
        {"kelvra-host.new-Ab.123", true, false},
        {"kelvra-host.backup-AbC123", true, false},
    };
    const timespec twoDaysAgo{time(nullptr) - 2 * 86400, 0};
    const timespec times[2] = {twoDaysAgo, twoDaysAgo};
    for (const Plant& p : plants) {
        updatetest::writeFile(app_ + "/" + p.name, "partial download");
        if (p.old) {
            ASSERT_EQ(utimensat(AT_FDCWD, (app_ + "/" + p.name).c_str(), times, 0), 0) << p.name;
        }
    }
    // Old, of the right names, but not files an update writes.
    fs::create_directory(app_ + "/kelvra-host.new-Dir123");
    fs::create_symlink(outside, app_ + "/kelvra-host.install-Lnk123");
    for (const char* name : {"kelvra-host.new-Dir123", "kelvra-host.install-Lnk123"})
        ASSERT_EQ(utimensat(AT_FDCWD, (app_ + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;

    EXPECT_EQ(update(), UP_TO_DATE);
    for (const Plant& p : plants) EXPECT_EQ(fs::exists(app_ + "/" + p.name), !p.removed) << p.name;
    EXPECT_TRUE(fs::is_directory(app_ + "/kelvra-host.new-Dir123"));
    EXPECT_TRUE(fs::is_symlink(app_ + "/kelvra-host.install-Lnk123"));
    EXPECT_EQ(updatetest::readFile(outside), "the user's own file");
}
