// Dispatch and the handlers in process, for what validation keeps away from them at the
// wire (members that are not strings, requests that are not objects), and the set of
// request types that a chunk session may finish with, held against the chunk handler.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expected_reply.h"
#include "handlers.h"
#include "host.h"
#include "host_process.h"

using namespace kelvra;

using testsupport::errorObject;

namespace {

using Handler = json (*)(json&);

struct HandlerCase {
    const char* name;
    Handler handler;
    json request;
    const char* error;  // nullptr: the handler throws json::type_error
};

// Every member of a handler's row is read after all presence tests and before any
// emptiness test; the PIN only by handlers that name a container; other members never.
TEST(HandlerChecks, WhatIsReadAndWhen) {
    const std::vector<HandlerCase> cases = {
        {"not_an_object_array", handleAddSign, json::array(), "ERR_MISSING_CONTAINER"},
        {"not_an_object_string", handleVerifySimpleSign, "x", "ERR_MISSING_CERTIFICATE"},
        {"not_an_object_null", handleHash, nullptr, "ERR_MISSING_DATA"},
        {"presence_before_read", handleVerifySign, {{"data", 5}}, "ERR_MISSING_SIGNATURE"},
        {"read_before_emptiness", handleSign, {{"container", ""}, {"data", 5}}, nullptr},
        {"read_before_emptiness_verify",
         handleVerifySimpleSign,
         {{"certificate", ""}, {"data", ""}, {"signature", 5}},
         nullptr},
        {"sign_reads_pin", handleSignHash, {{"container", ""}, {"data", "00"}, {"pin", 5}}, nullptr},
        {"hash_ignores_pin", handleHash, {{"data", ""}, {"pin", 5}, {"container", 5}}, "ERR_EMPTY_DATA"},
        {"verify_ignores_pin", handleVerifyAttachedSign, {{"data", ""}, {"pin", 5}}, "ERR_EMPTY_DATA"},
        {"certificate_not_read", handleVerifyCertificate, {{"data", ""}, {"certificate", 5}}, "ERR_EMPTY_CERTIFICATE"},
    };
    for (HandlerCase c : cases) {
        if (c.error == nullptr) {
            EXPECT_THROW(c.handler(c.request), json::type_error) << c.name;
        } else {
            EXPECT_EQ(c.handler(c.request).dump(), std::string("{\"error\":\"") + c.error + "\",\"success\":false}")
                << c.name;
        }
    }
}

struct FinalCase {
    const char* type;
    // The handler's reply to {"type":type,"data":""}; nullptr: not a type to finish with.
    const char* error;
};

const FinalCase kFinalCases[] = {
    {"sign", "ERR_MISSING_CONTAINER"},
    {"attached-sign", "ERR_MISSING_CONTAINER"},
    {"add-sign", "ERR_MISSING_CONTAINER"},
    {"add-attached-sign", "ERR_MISSING_CONTAINER"},
    {"simple-sign", "ERR_MISSING_CONTAINER"},
    {"sign-hash", "ERR_MISSING_CONTAINER"},
    {"hash", "ERR_EMPTY_DATA"},
    {"verify-sign", "ERR_MISSING_SIGNATURE"},
    {"verify-attached-sign", "ERR_EMPTY_DATA"},
    {"verify-hash", "ERR_MISSING_SIGNATURE"},
    {"verify-simple-sign", "ERR_MISSING_CERTIFICATE"},
    {"verify-certificate", "ERR_EMPTY_CERTIFICATE"},
    {"ping", nullptr},
    {"info", nullptr},
    {"containers", nullptr},
    {"update", nullptr},
    {"chunk", nullptr},
    {"get-chunk", nullptr},
    {"Sign", nullptr},
    {"sign ", nullptr},
    {"", nullptr},
};

json emptyDataRequest(const char* type) { return json{{"type", type}, {"data", ""}}; }

TEST(FinalTypes, RunOnlyTheHandlersOfSignAndVerifyRequests) {
    for (const FinalCase& c : kFinalCases) {
        EXPECT_EQ(isChunkFinalType(c.type), c.error != nullptr) << c.type;
        bool supported = c.error == nullptr;  // the opposite of what is expected
        json request = emptyDataRequest(c.type);
        json reply = runFinalRequest(c.type, request, supported);
        EXPECT_EQ(supported, c.error != nullptr) << c.type;
        if (c.error != nullptr)
            EXPECT_EQ(reply.dump(), std::string("{\"error\":\"") + c.error + "\",\"success\":false}") << c.type;
        else
            EXPECT_TRUE(reply.is_null()) << c.type << ": " << reply.dump();
    }
}

// A one-chunk session of each type through the host: the chunk handler finishes exactly
// the types of the route table's set, with the same reply as the route's handler.
TEST(FinalTypes, ChunkSessionsFinishWithTheSameSet) {
    char tmpl[] = "/tmp/kelvra-finaltypes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tmp = tmpl;
    std::string input;
    for (const FinalCase& c : kFinalCases)
        input += testsupport::frame(json{{"type", "chunk"},
                                         {"session_id", std::string("s-") + c.type},
                                         {"chunk_index", 0},
                                         {"total_chunks", 1},
                                         {"data", ""},
                                         {"final_type", c.type}});
    testsupport::RunOptions options;
    options.env["TMPDIR"] = tmp;
    testsupport::RunResult r = testsupport::run(testsupport::hostPath(), input, options);
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    ASSERT_TRUE(r.framesOk);
    ASSERT_EQ(r.replies.size(), std::size(kFinalCases));
    for (size_t i = 0; i < std::size(kFinalCases); ++i) {
        const FinalCase& c = kFinalCases[i];
        bool supported = false;
        json request = emptyDataRequest(c.type);
        json expected = runFinalRequest(c.type, request, supported);
        if (!supported) expected = errorObject("ERR_UNSUPPORTED_FINAL_TYPE");
        expected["chunks_processed"] = true;
        expected["session_id"] = std::string("s-") + c.type;
        EXPECT_EQ(r.replies[i], expected) << c.type;
    }
}

}  // namespace
