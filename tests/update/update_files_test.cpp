#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "release_fixture.h"
#include "update.h"
#include "update_key.h"
#include "update_verify.h"

using namespace kelvra;

namespace fs = std::filesystem;

namespace {

std::string elf(const std::string& body) {
    return std::string(
               "\x7f"
               "ELF",
               4) +
           body;
}

class UpdateFiles : public ::testing::Test {
protected:
    updatetest::TempDir dir;
    std::string at(const std::string& name) const { return dir.path() + "/" + name; }
};

}  // namespace

TEST(UpdateKey, TestBinariesCarryTheTestKeyNotTheShippedOne) {
    EXPECT_EQ(updatetest::hex(UPDATE_PUBLIC_KEY, 32), KELVRA_TEST_KEY_HEX);
    EXPECT_NE(std::string(KELVRA_TEST_KEY_HEX), std::string(KELVRA_SHIPPED_KEY_HEX));
}

TEST(UpdateVersions, CompareVersions) {
    struct Case {
        const char *a, *b;
        int expected;
    } cases[] = {
        {"1.0.10", "1.0.9", 1},
        {"1.0.9", "1.0.10", -1},
        {"1.0", "1.0.0", 0},
        {"1.0.2.7", "1.0.2", 0},  // a fourth number is never compared
        {"2", "1.9.9", 1},
        {"v1.0.0", "1.0.0", -1},   // no leading number: the piece reads as 0
        {"1.0.3rc1", "1.0.3", 0},  // digits are read up to the first other character
        {" 1.0.3", "1.0.3", 0},    // leading white space is skipped
        {"1..2", "1.0.2", 0},      // an empty piece is 0
        {"1.0.", "1.0.0", 0},      // a final dot adds no piece
        {"", "0.0.0", 0},
        {"1.-1.0", "1.0.0", -1},
        {"1.+2.0", "1.2.0", 0},
        {"1.2147483647.0", "1.2147483646.0", 1},
        {"1.2147483648.0", "1.0.0", 0},  // outside 32-bit range: 0
        {"1.99999999999999999999.0", "1.1.0", -1},
        {"1.0.3", "1.0.2", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST_F(UpdateFiles, ExecutableHeads) {
    std::string elfWithHtmlLate = elf(std::string(600, 'x'));
    elfWithHtmlLate.replace(507, 5, "<html");  // ends at byte 511
    std::string elfWithHtmlBeyond = elf(std::string(600, 'x'));
    elfWithHtmlBeyond.replace(508, 5, "<html");  // crosses byte 512: not seen
    struct Case {
        const char* what;
        std::string content;
        bool valid;
    } cases[] = {
        {"ELF", elf("rest of the file"), true},
        {"ELF, four bytes", elf(""), true},
        {"three bytes",
         std::string("\x7f"
                     "EL",
                     3),
         false},
        {"Mach-O 32", std::string("\xce\xfa\xed\xfe....", 8), true},
        {"Mach-O 64", std::string("\xcf\xfa\xed\xfe....", 8), true},
        {"Mach-O 32 swapped", std::string("\xfe\xed\xfa\xce....", 8), true},
        {"Mach-O 64 swapped", std::string("\xfe\xed\xfa\xcf....", 8), true},
        {"Windows PE", "MZ\x90\x00 PE executable", false},
        {"XML error", "<?xml version=\"1.0\"?><Error>NoSuchKey</Error>", false},
        {"HTML page", "<!DOCTYPE html><html><body>404</body></html>", false},
        {"ELF naming <Error>", elf(" <Error> "), false},
        {"ELF naming <HTML>", elf(" <HTML> "), false},
        {"ELF with <html ending at byte 511", elfWithHtmlLate, false},
        {"ELF with <html crossing byte 512", elfWithHtmlBeyond, true},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        updatetest::writeFile(at("f"), c.content);
        EXPECT_EQ(isValidExecutableFile(at("f")), c.valid) << c.what;
    }
    EXPECT_FALSE(isValidExecutableFile(at("missing")));
}

TEST_F(UpdateFiles, FileDigest) {
    updatetest::writeFile(at("empty"), "");
    EXPECT_EQ(computeSHA512File(at("empty")), updatetest::sha512Hex(""));
    EXPECT_EQ(computeSHA512File(at("missing")), "");
    // Crosses the 8192-byte read blocks with a partial last block.
    std::string big(3 * 8192 + 77, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    updatetest::writeFile(at("big"), big);
    EXPECT_EQ(computeSHA512File(at("big")), updatetest::sha512Hex(big));
}

TEST_F(UpdateFiles, DownloadedFileChecks) {
    const std::string content = elf(std::string(5000, 'q'));
    updatetest::writeFile(at("new"), content);
    const std::string digest = updatetest::sha512Hex(content), sig = updatetest::signBase64(content);
    std::string upper = digest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string sigBytes;
    {
        // Raw bytes of the good signature, to make 63- and 65-byte variants.
        std::vector<unsigned char> raw(64);
        ASSERT_EQ(EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(sig.data()),
                                  static_cast<int>(sig.size())),
                  66);
        sigBytes.assign(reinterpret_cast<char*>(raw.data()), 64);
    }
    std::string otherSig = updatetest::signBase64(content + "x");
    struct Case {
        const char* what;
        std::string digest, signature;
        bool ok;
    } cases[] = {
        {"matching", digest, sig, true},
        {"upper-case digest", upper, sig, false},
        {"other digest", updatetest::sha512Hex("other"), sig, false},
        {"signature of other bytes", digest, otherSig, false},
        {"63-byte signature", digest, updatetest::base64(sigBytes.substr(0, 63)), false},
        {"65-byte signature", digest, updatetest::base64(sigBytes + "A"), false},
        {"unpadded Base64", digest, sig.substr(0, sig.size() - 2), false},
        {"Base64 with a line break", digest, sig.substr(0, 40) + "\n" + sig.substr(40), false},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> out = {1, 2, 3};
        EXPECT_EQ(verifyDownloadedFile(at("new"), c.digest, c.signature, out), c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ(std::string(out.begin(), out.end()), content);
        else
            EXPECT_TRUE(out.empty()) << c.what;
    }
    // An empty file has a digest, but nothing signed to install.
    updatetest::writeFile(at("empty"), "");
    std::vector<unsigned char> out;
    EXPECT_FALSE(verifyDownloadedFile(at("empty"), updatetest::sha512Hex(""), updatetest::signBase64(""), out));
}

TEST_F(UpdateFiles, InstallReplacesTheTargetWithMode0755) {
    updatetest::writeFile(at("host"), "old", 0700);
    const std::vector<unsigned char> bytes = {'n', 'e', 'w', 0, 'x'};
    ASSERT_TRUE(installVerifiedData(bytes, at("host")));
    EXPECT_EQ(updatetest::readFile(at("host")), std::string("new\0x", 5));
    struct stat st {};
    ASSERT_EQ(stat(at("host").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(at("host.backup")));
}

TEST_F(UpdateFiles, InstallThatCannotRenameChangesNothing) {
    updatetest::writeFile(at("host"), "old", 0755);
    // Root ignores permission bits; an immutable file cannot be renamed even by root.
    if (std::system(("chattr +i " + at("host") + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr +i is not available on " << dir.path();
    const bool installed = installVerifiedData({'n', 'e', 'w'}, at("host"));
    std::system(("chattr -i " + at("host")).c_str());
    EXPECT_FALSE(installed);
    EXPECT_EQ(updatetest::readFile(at("host")), "old");
    EXPECT_FALSE(fs::exists(at("host.backup")));
}

TEST_F(UpdateFiles, ReadWholeFiles) {
    const std::string content("a\0b\r\n\xff", 6);
    updatetest::writeFile(at("f"), content);
    EXPECT_EQ(readFileToString(at("f")), content);
    const std::vector<unsigned char> bytes = readFileToBytes(at("f"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
    EXPECT_EQ(readFileToString(at("missing")), "");
    EXPECT_TRUE(readFileToBytes(at("missing")).empty());
}

TEST_F(UpdateFiles, DownloadRunsCurlAndReportsItsStatus) {
    updatetest::writeFile(at("www/source"), "payload");
    updatetest::HttpServer server(at("www"));
    if (!server.ready()) GTEST_SKIP() << "the python3 test server could not be started";
    EXPECT_TRUE(downloadFile(server.url() + "/source", at("out")));
    EXPECT_EQ(updatetest::readFile(at("out")), "payload");
    EXPECT_FALSE(downloadFile(server.url() + "/missing", at("out2")));
    // A URL that looks like an option is still taken as the URL.
    EXPECT_FALSE(downloadFile("-o" + at("evil"), at("out3")));
    EXPECT_FALSE(fs::exists(at("evil")));
    // Only https, besides plain http to the loopback address in this test build.
    EXPECT_FALSE(downloadFile("file://" + at("www/source"), at("out5")));
    EXPECT_FALSE(fs::exists(at("out5")));

    // No curl on the search path: the child ends with 127.
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    setenv("PATH", dir.path().c_str(), 1);
    const bool ok = downloadFile(server.url() + "/source", at("out4"));
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(fs::exists(at("out4")));
}

TEST_F(UpdateFiles, DownloaderIsStartedCleanAndEndedWhenItOverruns) {
    // The stand-in records how it was started, then never ends on its own.
    const std::string fake =
        updatetest::fakeCurlDir(dir.path(),
                                "d=$(dirname \"$0\"); echo $$ > \"$d/pid\"; printf '%s\\n' \"$@\" > \"$d/args\"\n"
                                "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); echo \"$i\" > \"$d/stdin\"; "
                                "echo \"$o\" > \"$d/stdout\"\n"
                                "exec sleep 600");
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    setenv("PATH", (fake + ":" + saved).c_str(), 1);
    const bool ok = downloadFile("https://updates.invalid/host/manifest.json", at("out"), DownloadLimit{1024, 1, 1});
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(ok);

    const pid_t pid = static_cast<pid_t>(std::atoi(updatetest::readFile(fake + "/pid").c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), -1) << "the downloader is still there";
    EXPECT_EQ(errno, ESRCH) << "the downloader was not reaped";
    EXPECT_EQ(updatetest::readFile(fake + "/stdin"), "/dev/null\n");
    // Its output is a pipe to the host, not the host's own standard output.
    EXPECT_EQ(updatetest::readFile(fake + "/stdout").rfind("pipe:", 0), 0u);
    // "-q" only keeps curl from reading a .curlrc when it comes first.
    const std::string args = updatetest::readFile(fake + "/args");
    EXPECT_EQ(args.rfind("-q\n", 0), 0u) << args;
    const std::string tail = "\n--\nhttps://updates.invalid/host/manifest.json\n";
    EXPECT_EQ(args.substr(args.size() - std::min(args.size(), tail.size())), tail) << args;
}

TEST_F(UpdateFiles, InstallOverAStaleBackupLeavesNoOtherFile) {
    updatetest::writeFile(at("host"), "old", 0755);
    updatetest::writeFile(at("host.backup"), "stale", 0600);
    ASSERT_TRUE(installVerifiedData({'n', 'e', 'w'}, at("host")));
    EXPECT_EQ(updatetest::readFile(at("host")), "new");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"host"});
}
