// The signing handlers at the wire through kelvra-host, which finds no CSP: the member checks
// come first and in their order, then every operation answers ERR_CSP_INIT.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "host_version.h"

namespace {

using nlohmann::json;

struct HandlerCase {
    const char* name;
    const char* request;
    const char* reply;
};

const char* const kCspInit = R"({"error":"ERR_CSP_INIT","success":false})";

const HandlerCase kCases[] = {
    {"sign_without_container", R"({"type":"sign","data":"QQ=="})",
     R"({"error":"ERR_MISSING_CONTAINER","success":false})"},
    {"sign_without_data", R"({"type":"sign","container":"c"})", R"({"error":"ERR_MISSING_DATA","success":false})"},
    {"sign_container_tested_first", R"({"type":"sign","container":"","data":""})",
     R"({"error":"ERR_EMPTY_CONTAINER","success":false})"},
    {"sign_empty_data", R"({"type":"sign","container":"c","data":""})",
     R"({"error":"ERR_EMPTY_DATA","success":false})"},
    {"sign_reaches_csp", R"({"type":"sign","container":"c","data":"QQ=="})", kCspInit},
    {"sign_empty_pin_reaches_csp", R"({"type":"sign","container":"c","pin":"","data":"QQ=="})", kCspInit},
    {"attached_without_container", R"({"type":"attached-sign","data":"QQ=="})",
     R"({"error":"ERR_MISSING_CONTAINER","success":false})"},
    {"attached_empty_data", R"({"type":"attached-sign","container":"c","data":""})",
     R"({"error":"ERR_EMPTY_DATA","success":false})"},
    {"attached_reaches_csp", R"({"type":"attached-sign","container":"c","data":"QQ=="})", kCspInit},
    {"add_presence_before_emptiness", R"({"type":"add-sign","container":"","data":"QQ=="})",
     R"({"error":"ERR_MISSING_SIGNATURE","success":false})"},
    {"add_without_data", R"({"type":"add-sign","container":"c","signature":"QQ=="})",
     R"({"error":"ERR_MISSING_DATA","success":false})"},
    {"add_empty_data", R"({"type":"add-sign","container":"c","data":"","signature":""})",
     R"({"error":"ERR_EMPTY_DATA","success":false})"},
    {"add_empty_signature", R"({"type":"add-sign","container":"c","data":"QQ==","signature":""})",
     R"({"error":"ERR_EMPTY_SIGNATURE","success":false})"},
    {"add_reaches_csp", R"({"type":"add-sign","container":"c","data":"QQ==","signature":"QQ=="})", kCspInit},
    {"add_attached_without_data", R"({"type":"add-attached-sign","container":"c"})",
     R"({"error":"ERR_MISSING_DATA","success":false})"},
    {"add_attached_reaches_csp", R"({"type":"add-attached-sign","container":"c","data":"QQ=="})", kCspInit},
    {"simple_empty_container", R"({"type":"simple-sign","container":"","data":"QQ=="})",
     R"({"error":"ERR_EMPTY_CONTAINER","success":false})"},
    {"simple_reaches_csp", R"({"type":"simple-sign","container":"c","data":"QQ=="})", kCspInit},
    {"sign_hash_without_data", R"({"type":"sign-hash","container":"c"})",
     R"({"error":"ERR_MISSING_DATA","success":false})"},
    {"sign_hash_empty_hash", R"({"type":"sign-hash","container":"c","data":""})",
     R"({"error":"ERR_EMPTY_HASH","success":false})"},
    {"sign_hash_empty_container", R"({"type":"sign-hash","container":"","data":"00"})",
     R"({"error":"ERR_EMPTY_CONTAINER","success":false})"},
    {"sign_hash_reaches_csp", R"({"type":"sign-hash","container":"c","data":"00"})", kCspInit},
    {"hash_without_data", R"({"type":"hash"})", R"({"error":"ERR_MISSING_DATA","success":false})"},
    {"hash_empty_data", R"({"type":"hash","data":""})", R"({"error":"ERR_EMPTY_DATA","success":false})"},
    {"hash_ignores_empty_container", R"({"type":"hash","container":"","data":"QQ=="})", kCspInit},
    {"containers_without_csp", R"({"type":"containers"})", kCspInit},
    {"info_without_csp", R"({"type":"info"})",
     R"({"data":{"host_version":")" KELVRA_HOST_VERSION
     R"(","pkzi_build":0,"prov_version":0,"skzi_build":0},"success":true})"},
};

TEST(SignHandlersWithoutCsp, ChecksInOrderThenCspInit) {
    std::string input;
    for (const HandlerCase& c : kCases) input += testsupport::frame(std::string(c.request));
    testsupport::RunResult r = testsupport::run(testsupport::hostPath(), input);
    ASSERT_TRUE(r.framesOk);
    ASSERT_EQ(r.frames.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) EXPECT_EQ(r.frames[i], kCases[i].reply) << kCases[i].name;
    EXPECT_EQ(r.exitStatus, 0);
    // The only diagnostics come from attached-sign requests that reach the operation.
    EXPECT_EQ(r.err,
              "AttachedSign: данные размером 4 символов\n"
              "AttachedSign: завершено, успех=нет\n");
}

TEST(SignHandlersWithoutCsp, AttachedSignLogsOnlyWhenTheOperationRuns) {
    testsupport::RunResult refused = testsupport::run(
        testsupport::hostPath(), testsupport::frame(std::string(R"({"type":"attached-sign","data":"QUJDREVG"})")));
    EXPECT_EQ(refused.err, "");
    testsupport::RunResult called = testsupport::run(
        testsupport::hostPath(),
        testsupport::frame(std::string(R"({"type":"attached-sign","container":"c","data":"QUJDREVG"})")));
    EXPECT_EQ(called.err,
              "AttachedSign: данные размером 8 символов\n"
              "AttachedSign: завершено, успех=нет\n");
}

}  // namespace
