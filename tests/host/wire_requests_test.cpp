// Parsing, validation, dispatch and serialisation at the wire: request body in, exact reply out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_reply.h"
#include "host_process.h"

using testsupport::errorText;

namespace {

// Frames a body given as text (a literal alone would be ambiguous with the JSON overload).
std::string frameText(const std::string& body) { return testsupport::frame(body); }

struct Exchange {
    std::string request;  // body text
    std::string reply;    // exact reply text
};


// All exchanges go through one host process, so that each also shows the loop going on.
void expectExchanges(const std::vector<Exchange>& exchanges, const testsupport::RunOptions& options = {}) {
    std::string in, out;
    for (const auto& e : exchanges) {
        in += frameText(e.request);
        out += frameText(e.reply);
    }
    auto r = testsupport::run(testsupport::hostPath(), in, options);
    ASSERT_TRUE(r.framesOk);
    ASSERT_EQ(r.frames.size(), exchanges.size());
    for (size_t i = 0; i < exchanges.size(); ++i) EXPECT_EQ(r.frames[i], exchanges[i].reply) << exchanges[i].request;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
}

TEST(Parsing, OneJsonValueWithoutCommentsOrTrailingBytes) {
    const std::string pong = R"({"data":null,"success":true})";
    expectExchanges({
        {R"({"type":"ping"}x)", errorText("ERR_PARSE_ERROR")},
        {R"({"type":"ping"}{})", errorText("ERR_PARSE_ERROR")},
        {R"({"type":"ping"})" + std::string(1, '\0'), errorText("ERR_PARSE_ERROR")},
        {R"({"type":"ping"} )" + std::string("\0{\"x", 4), errorText("ERR_PARSE_ERROR")},
        {std::string("{\"type\":\"ping\",\"data\":\"a\0b\"}", 28), errorText("ERR_PARSE_ERROR")},
        {" \t\r\n{\"type\":\"ping\"} \t\r\n", pong},
        {R"(/*c*/{"type":"ping"})", errorText("ERR_PARSE_ERROR")},
        {R"({"type":"ping"}//c)", errorText("ERR_PARSE_ERROR")},
        {R"({"type":"ping"})", pong},
        {"\xEF\xBB\xBF{\"type\":\"ping\"}", pong},
        {" \xEF\xBB\xBF{\"type\":\"ping\"}", errorText("ERR_PARSE_ERROR")},
        {R"({"type":"ping")", errorText("ERR_PARSE_ERROR")},
        {"{\"type\":\"ping\",\"data\":\"\xFF\"}", errorText("ERR_PARSE_ERROR")},
        {"{\"type\":\"ping\",\"data\":\"\xD0\"}", errorText("ERR_PARSE_ERROR")},
        {R"({"type":"ping","data":"\ud800"})", errorText("ERR_PARSE_ERROR")},
        {R"({"type":"nope","type":"ping","data":5,"data":"last"})", R"({"data":"last","success":true})"},
        {R"({"type":"ping","data":"x"})", R"({"data":"x","success":true})"},
    });
}

TEST(Validation, FirstFailingRowDecides) {
    expectExchanges({
        {R"({"data":"x"})", errorText("ERR_MISSING_TYPE")},
        {R"([])", errorText("ERR_MISSING_TYPE")},
        {R"([1,2])", errorText("ERR_MISSING_TYPE")},
        {R"("ping")", errorText("ERR_MISSING_TYPE")},
        {R"(null)", errorText("ERR_MISSING_TYPE")},
        {R"(5)", errorText("ERR_MISSING_TYPE")},
        {R"({"Type":"ping"})", errorText("ERR_MISSING_TYPE")},
        {R"({"type":5})", errorText("ERR_INVALID_TYPE_FORMAT")},
        {R"({"type":null,"data":5})", errorText("ERR_INVALID_TYPE_FORMAT")},
        {R"({"type":["ping"]})", errorText("ERR_INVALID_TYPE_FORMAT")},
        {R"({"type":"ping","pin":1234})", errorText("ERR_INVALID_PIN_FORMAT")},
        {R"({"type":"nope","data":5})", errorText("ERR_INVALID_DATA_FORMAT")},
        {R"({"type":"ping","pin":1,"data":2})", errorText("ERR_INVALID_DATA_FORMAT")},
        {R"({"type":"sign","pin":null})", errorText("ERR_INVALID_PIN_FORMAT")},
        {R"({"type":"ping","attached":"true"})", errorText("ERR_INVALID_ATTACHED_FORMAT")},
        {R"({"type":"ping","attached":1})", errorText("ERR_INVALID_ATTACHED_FORMAT")},
        {R"({"type":"ping","chunk_index":"1"})", errorText("ERR_INVALID_CHUNK_INDEX_FORMAT")},
        {R"({"type":"ping","chunk_index":true})", errorText("ERR_INVALID_CHUNK_INDEX_FORMAT")},
        // Values are not looked at beyond their JSON type; unknown members are ignored.
        {R"({"type":"nope","chunk_index":1.5})", errorText("ERR_UNKNOWN_TYPE")},
        {R"({"type":"ping","data":"","pin":"","container":"","attached":false,"signature":"","certificate":"",)"
         R"("session_id":"","chunk_index":-3,"total_chunks":2.5e300,"final_type":"","response_session_id":"",)"
         R"("unknown":null,"Data":5})",
         R"({"data":"","success":true})"},
    });
}

// Row by row: with every member from row k on of the wrong type, row k's code answers.
TEST(Validation, RowsRunInTableOrder) {
    struct Row {
        const char* member;
        const char* wrong;
        const char* code;
    };
    const Row rows[] = {
        {"data", "5", "ERR_INVALID_DATA_FORMAT"},
        {"pin", "null", "ERR_INVALID_PIN_FORMAT"},
        {"container", "{}", "ERR_INVALID_CONTAINER_FORMAT"},
        {"attached", "\"yes\"", "ERR_INVALID_ATTACHED_FORMAT"},
        {"signature", "[]", "ERR_INVALID_SIGNATURE_FORMAT"},
        {"certificate", "false", "ERR_INVALID_CERTIFICATE_FORMAT"},
        {"session_id", "7", "ERR_INVALID_SESSION_ID_FORMAT"},
        {"chunk_index", "\"0\"", "ERR_INVALID_CHUNK_INDEX_FORMAT"},
        {"total_chunks", "null", "ERR_INVALID_TOTAL_CHUNKS_FORMAT"},
        {"final_type", "1", "ERR_INVALID_FINAL_TYPE_FORMAT"},
        {"response_session_id", "1.5", "ERR_INVALID_RESPONSE_SESSION_ID_FORMAT"},
    };
    std::vector<Exchange> exchanges;
    const size_t n = sizeof rows / sizeof rows[0];
    for (size_t k = 0; k < n; ++k) {
        std::string body = R"({"type":"ping")";
        for (size_t j = n; j-- > k;) body += std::string(",\"") + rows[j].member + "\":" + rows[j].wrong;
        exchanges.push_back({body + "}", errorText(rows[k].code)});
    }
    exchanges.push_back(
        {R"({"type":"unknown","response_session_id":1})", errorText("ERR_INVALID_RESPONSE_SESSION_ID_FORMAT")});
    expectExchanges(exchanges);
}

TEST(Dispatch, ExactCaseSensitiveTypeNames) {
    expectExchanges({
        {R"({"type":"PING"})", errorText("ERR_UNKNOWN_TYPE")},
        {R"({"type":"Ping"})", errorText("ERR_UNKNOWN_TYPE")},
        {R"({"type":"ping "})", errorText("ERR_UNKNOWN_TYPE")},
        {R"({"type":"ping\u0000"})", errorText("ERR_UNKNOWN_TYPE")},
        {R"({"type":"pin"})", errorText("ERR_UNKNOWN_TYPE")},
        {R"({"type":""})", errorText("ERR_UNKNOWN_TYPE")},
        {R"({"type":"verify_sign"})", errorText("ERR_UNKNOWN_TYPE")},
        {R"({"type":"ping"})", R"({"data":null,"success":true})"},
        {R"({"type":"ping","data":"abc"})", R"({"data":"abc","success":true})"},
    });
}

// Every other type reaches its own handler or operation (none of them answers as unknown).
// "update" is left out: it would ask the update server.
TEST(Dispatch, EveryTypeReachesItsHandler) {
    const char* types[] = {"info",
                           "containers",
                           "sign",
                           "attached-sign",
                           "add-sign",
                           "add-attached-sign",
                           "simple-sign",
                           "sign-hash",
                           "hash",
                           "verify-sign",
                           "verify-attached-sign",
                           "verify-hash",
                           "verify-simple-sign",
                           "verify-certificate",
                           "chunk",
                           "get-chunk"};
    std::string in;
    for (const char* t : types) in += frameText(std::string(R"({"type":")") + t + "\"}");
    auto r = testsupport::run(testsupport::hostPath(), in);
    ASSERT_EQ(r.replies.size(), std::size(types));
    for (size_t i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(types[i]);
        ASSERT_TRUE(r.replies[i].is_object());
        EXPECT_TRUE(r.replies[i].contains("success"));
        EXPECT_NE(r.replies[i].value("error", ""), "ERR_UNKNOWN_TYPE");
        EXPECT_NE(r.replies[i].value("error", ""), "ERR_PARSE_ERROR");
    }
    EXPECT_EQ(r.exitStatus, 0);
}

TEST(Serialisation, CompactSortedRawUtf8AndShortEscapes) {
    const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    expectExchanges({
        {R"({"type":"ping","data":"\u0001\b\t\n\f\r\"\\\/\u001F\u007f/"})",
         "{\"data\":\"\\u0001\\b\\t\\n\\f\\r\\\"\\\\/\\u001f\x7f/\",\"success\":true}"},
        {R"({"type":"ping","data":"\u041f\u0440\u0438\u0432\u0435\u0442"})",
         R"({"data":")" + privet + R"(","success":true})"},
        {R"({"type":"ping","data":")" + privet + R"("})", R"({"data":")" + privet + R"(","success":true})"},
        {R"({"type":"ping","data":"\ud83d\ude00"})", "{\"data\":\"\xF0\x9F\x98\x80\",\"success\":true}"},
        {R"({"type":"ping","data":"\u0000"})", R"({"data":"\u0000","success":true})"},
    });
    // The prefix counts bytes: 9 + 12 bytes of Cyrillic + 17.
    auto r = testsupport::run(testsupport::hostPath(), frameText(R"({"type":"ping","data":")" + privet + R"("})"));
    EXPECT_EQ(r.out.substr(0, 4), std::string("\x26\x00\x00\x00", 4));
}

// A reply of exactly the threshold length still goes out whole, as one frame.
TEST(Serialisation, ReplyOfExactlyThresholdBytesIsWrittenDirectly) {
    const size_t threshold = 819200;
    const std::string shell = R"({"data":"","success":true})";
    std::string data(threshold - shell.size(), 'a');
    std::string reply = R"({"data":")" + data + R"(","success":true})";
    ASSERT_EQ(reply.size(), threshold);
    auto r = testsupport::run(testsupport::hostPath(), frameText(R"({"type":"ping","data":")" + data + R"("})"));
    EXPECT_EQ(r.out.size(), threshold + 4);
    EXPECT_TRUE(r.out == frameText(reply));
}

// Under the locale the host sets (decimal comma) nothing on the wire changes, whatever the
// environment says.
TEST(Serialisation, SameBytesUnderEveryLocaleEnvironment) {
    const std::vector<Exchange> exchanges = {
        {R"({"type":"ping","data":"1.5","chunk_index":1.5,"total_chunks":-0.25e-3})",
         R"({"data":"1.5","success":true})"},
        {R"({"type":"nope","chunk_index":3.75})", errorText("ERR_UNKNOWN_TYPE")},
        {"{\"type\":\"ping\",\"data\":\"\xD0\x81\xD1\x91 \\u00e9\"}",
         "{\"data\":\"\xD0\x81\xD1\x91 \xC3\xA9\",\"success\":true}"},
    };
    const testsupport::EnvChanges envs[] = {
        {{"LANG", "ru_RU.UTF-8"}, {"LC_ALL", "ru_RU.UTF-8"}, {"LC_NUMERIC", "ru_RU.UTF-8"}},
        {{"LANG", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_NUMERIC", std::nullopt}},
        {{"LANG", "C"}, {"LC_ALL", "C"}},
    };
    for (const auto& env : envs) {
        testsupport::RunOptions options;
        options.env = env;
        expectExchanges(exchanges, options);
    }
}

}  // namespace
