// The KELVRA_SELF_UPDATE build setting at the wire: a host built without it answers "update"
// at once and starts nothing; the build's own kelvra-host follows the setting it was built with.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host_process.h"

namespace fs = std::filesystem;

namespace {

const std::string kDisabled = R"({"error":"ERR_UPDATE_DISABLED","success":false})";

// A directory of the test's own whose "curl" leaves a mark when anything runs it.
std::string fakeDownloaderDir() {
    const std::string dir = testsupport::buildDir() + "/tests/build/fake-downloader-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    const std::string script = dir + "/curl";
    std::ofstream(script) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 22\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::remove(dir + "/ran");
    return dir;
}

struct Exchange {
    std::vector<std::string> replies;
    bool downloaderRan;
};

Exchange updateThenPing(const std::string& host) {
    const std::string dir = fakeDownloaderDir();
    testsupport::RunOptions options;
    options.env = {{"PATH", dir + ":/usr/bin:/bin"}, {"KELVRA_UPDATE_URL", std::string("https://127.0.0.1:9/host")}};
    auto r = testsupport::run(host,
                              testsupport::frame(std::string(R"({"type":"update"})")) +
                                  testsupport::frame(std::string(R"({"type":"ping","data":"after"})")),
                              options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_TRUE(r.framesOk) << r.out;
    return {r.frames, fs::exists(dir + "/ran")};
}

TEST(SelfUpdateSetting, HostWithoutSelfUpdateAnswersAtOnceAndRunsNothing) {
    const Exchange e = updateThenPing(testsupport::binPath("kelvra-host-noupdate"));
    ASSERT_EQ(e.replies.size(), 2u);
    EXPECT_EQ(e.replies[0], kDisabled);
    EXPECT_EQ(e.replies[1], R"({"data":"after","success":true})");
    EXPECT_FALSE(e.downloaderRan);
}

TEST(SelfUpdateSetting, ShippedHostFollowsTheBuildSetting) {
    const Exchange e = updateThenPing(testsupport::hostPath());
    ASSERT_EQ(e.replies.size(), 2u);
    if (KELVRA_SELF_UPDATE_BUILT) {
        EXPECT_NE(e.replies[0], kDisabled);
        EXPECT_NE(e.replies[0].find("\"success\":false"), std::string::npos) << e.replies[0];
    } else {
        EXPECT_EQ(e.replies[0], kDisabled);
        EXPECT_FALSE(e.downloaderRan);
    }
}

}  // namespace
