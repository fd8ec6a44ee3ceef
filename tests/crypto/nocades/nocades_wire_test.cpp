// The CSP is installed but its CAdES library is not: the two operations over a given hash
// answer ERR_CSP_INIT, everything else keeps working.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_process.h"
#include "softcsp_home.h"

namespace {

using json = nlohmann::json;

TEST(CadesMissing, OnlyTheHashOperationsFail) {
    testsupport::SoftCspHome home;
    const std::string name = home.createContainer("cades-less", {"--pin", "1"});
    const std::string hash = std::string(64, 'A');
    const json requests[] = {
        {{"type", "sign-hash"}, {"container", name}, {"pin", "1"}, {"data", hash}},
        {{"type", "verify-hash"}, {"data", hash}, {"signature", "MIIB"}},
        {{"type", "sign"}, {"container", name}, {"pin", "1"}, {"data", "aGVsbG8="}},
        {{"type", "hash"}, {"data", "aGVsbG8="}},
        {{"type", "containers"}},
    };
    std::string input;
    for (const auto& r : requests) input += testsupport::frame(r);

    auto result = testsupport::run(testsupport::binPath("kelvra-host-nocades"), input, home.options());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    ASSERT_TRUE(result.framesOk);
    ASSERT_EQ(result.frames.size(), 5u);
    EXPECT_EQ(result.frames[0], R"({"error":"ERR_CSP_INIT","success":false})");
    EXPECT_EQ(result.frames[1], R"({"error":"ERR_CSP_INIT","success":false})");
    EXPECT_EQ(result.replies[2].value("success", false), true) << result.frames[2];
    EXPECT_EQ(result.replies[3].value("success", false), true) << result.frames[3];
    ASSERT_EQ(result.replies[4].value("success", false), true) << result.frames[4];
    EXPECT_EQ(result.replies[4]["data"].size(), 1u);
}

}  // namespace
