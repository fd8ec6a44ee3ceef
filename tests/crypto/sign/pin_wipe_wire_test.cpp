// The PIN at the wire: no block that the host frees still holds it, after any signing
// request, sent whole or in chunks; and a PIN that Windows-1251 cannot hold never reaches
// the CSP, where it would have become "?".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sign_support.h"

namespace {

using nlohmann::json;

// Long enough to live in a heap block of its own, and unlike anything else in the host.
const std::string kLongPin = "Qx7-wipe-me-PIN-kelvra-4913";
const std::string kShortPin = "Zr5-9q";
// Cyrillic: the CSP receives its Windows-1251 form, a copy of its own.
const std::string kCyrillicPin = "ПинКод-секрет-71";
const std::string kCyrillicPinAnsi = "\xcf\xe8\xed\xca\xee\xe4-\xf1\xe5\xea\xf0\xe5\xf2-71";

std::string hexOf(const std::string& bytes) { return testsupport::hexLower(bytes); }

// The hook's report in short: how many freed blocks held a secret, and the first of them.
std::string summary(const std::string& report) {
    if (report.empty()) return "";
    size_t lines = 0;
    for (char c : report) lines += c == '\n';
    return std::to_string(lines) + " freed blocks held it, first: " + report.substr(0, report.find('\n'));
}

class FreedPin : public ::testing::Test {
protected:
    // One container per PIN, each holding a signing certificate in the store.
    void SetUp() override {
        home.createContainer("long", {"--pin", kLongPin});
        home.createContainer("short", {"--pin", kShortPin});
        home.createContainer("cyr", {"--pin", kCyrillicPin});
        data = signtest::b64("content signed while the PIN is watched");
        signature = sign("long", kLongPin, "sign");
        attached = sign("long", kLongPin, "attached-sign");
    }

    std::string sign(const std::string& container, const std::string& pin, const char* type) {
        json reply = signtest::ask(home, {{"type", type}, {"container", container}, {"pin", pin}, {"data", data}});
        EXPECT_TRUE(reply.value("success", false)) << reply.dump();
        return reply.value("data", std::string());
    }

    // Runs the frames through kelvra-host-softcsp with the free() hook watching for the
    // secrets; returns the hook's report (empty: no freed block held any of them).
    std::string watched(const std::string& input, const std::vector<std::string>& secrets, testsupport::RunResult& r) {
        const std::string report = home.dir() + "/freed.txt";
        std::remove(report.c_str());
        std::string list;
        for (const auto& s : secrets) list += (list.empty() ? "" : ",") + hexOf(s);
        testsupport::RunOptions options = home.options();
        options.env["LD_PRELOAD"] = testsupport::binPath("libfreed_secret_hook.so");
        options.env["KELVRA_SCAN_SECRETS"] = list;
        options.env["KELVRA_SCAN_REPORT"] = report;
        // The sanitizer's runtime wants to be first; the hook passes every call on to it.
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
        r = testsupport::run(testsupport::softcspHostPath(), input, options);
        return testsupport::readFile(report);
    }

    testsupport::SoftCspHome home;
    std::string data, signature, attached;
};

struct PinCase {
    const char* name;
    const char* container;
    const std::string* pin;
    std::vector<std::string> secrets;
};

std::vector<PinCase> pinCases() {
    return {
        {"long", "long", &kLongPin, {kLongPin}},
        {"short", "short", &kShortPin, {kShortPin}},
        {"cyrillic", "cyr", &kCyrillicPin, {kCyrillicPin, kCyrillicPinAnsi}},
    };
}

// Every signing request, its PIN right and wrong, and written so that the request takes
// the shortcut parse (plain members) or the parser's own way (an escape in a member).
TEST_F(FreedPin, NoFreedBlockHoldsThePinAfterAnySigningRequest) {
    for (const PinCase& c : pinCases()) {
        std::vector<json> requests = {
            {{"type", "sign"}, {"data", data}},
            {{"type", "attached-sign"}, {"data", data}},
            {{"type", "add-sign"}, {"data", data}, {"signature", signature}},
            {{"type", "add-attached-sign"}, {"data", attached}},
            {{"type", "simple-sign"}, {"data", data}},
            {{"type", "sign-hash"}, {"data", std::string(64, 'A')}},
        };
        std::string input;
        std::vector<bool> expectOk;
        for (json& request : requests) {
            request["container"] = c.container;
            request["pin"] = *c.pin;
            input += testsupport::frame(request);
            expectOk.push_back(true);
            json wrong = request;
            wrong["pin"] = *c.pin + "-wrong";
            input += testsupport::frame(wrong);
            expectOk.push_back(false);
            // "\u0070" is "p": the same request, but no longer of the shape the shortcut takes.
            std::string escaped = request.dump();
            escaped.replace(escaped.find("\"type\""), 6, "\"ty\\u0070e\"");
            input += testsupport::frame(escaped);
            expectOk.push_back(true);
        }
        testsupport::RunResult r;
        const std::string report = watched(input, c.secrets, r);
        ASSERT_TRUE(r.framesOk) << c.name << ": " << r.err;
        ASSERT_EQ(r.replies.size(), expectOk.size()) << c.name << ": " << r.err;
        for (size_t i = 0; i < expectOk.size(); ++i) {
            if (expectOk[i])
                EXPECT_EQ(r.replies[i].value("success", false), true) << c.name << " #" << i << " " << r.frames[i];
            else
                EXPECT_EQ(r.frames[i], R"({"error":"ERR_INVALID_PIN","success":false})") << c.name << " #" << i;
        }
        EXPECT_EQ(summary(report), "") << c.name;
    }
}

// A request whose parse fails, or that is refused before the CSP, still leaves no PIN.
TEST_F(FreedPin, NoFreedBlockHoldsThePinOfARefusedRequest) {
    const std::vector<std::string> bodies = {
        R"({"type":"sign","pin":")" + kLongPin + R"(","container":"long","data":"QUJD")",    // cut short
        R"({"type":"sign","pin":")" + kLongPin + R"(","container":"long","data":"QUJD"}x)",  // trailing byte
        R"({"type":"sign","pin":")" + kLongPin + R"(","data":"QUJD"})",                      // no container
        R"({"type":"sign","pin":")" + kLongPin + R"(","container":"none","data":"QUJD"})",   // no such container
        R"({"type":"ping","pin":")" + kLongPin + R"(","data":"QUJD"})",
        R"({"type":"sign","pin":")" + kLongPin + R"(","container":"long","data":5})",
        R"({"type":"sign","pin":")" + kLongPin + R"(","container":"long","data":"QUJD","x":[1,{"y":null}]})",
    };
    std::string input;
    for (const auto& body : bodies) input += testsupport::frame(body);
    testsupport::RunResult r;
    const std::string report = watched(input, {kLongPin}, r);
    ASSERT_TRUE(r.framesOk) << r.err;
    EXPECT_EQ(r.replies.size(), bodies.size());
    EXPECT_EQ(summary(report), "");
}

// A "sign" sent as chunks, the PIN on the chunk that opens the session.
TEST_F(FreedPin, NoFreedBlockHoldsThePinAfterAChunkedSign) {
    const std::string text = signtest::b64(std::string(3000, 'c'));
    const size_t pieces = 3, step = text.size() / pieces + 1;
    std::string input;
    for (size_t i = 0; i < pieces; ++i) {
        json chunk = {{"type", "chunk"},
                      {"session_id", "s1"},
                      {"chunk_index", i},
                      {"total_chunks", pieces},
                      {"data", text.substr(i * step, step)},
                      {"final_type", "sign"}};
        if (i == 0) {
            chunk["container"] = "long";
            chunk["pin"] = kLongPin;
        }
        input += testsupport::frame(chunk);
    }
    testsupport::RunResult r;
    const std::string report = watched(input, {kLongPin}, r);
    ASSERT_TRUE(r.framesOk) << r.err;
    ASSERT_EQ(r.replies.size(), pieces);
    EXPECT_EQ(r.replies.back().value("success", false), true) << r.frames.back();
    EXPECT_EQ(summary(report), "");
}

// Characters without a Windows-1251 byte all became "?": these PINs opened the container
// whose PIN is "????". They are refused before the CSP sees them; the order of the replies
// (container first, then PIN) stays.
TEST_F(FreedPin, PinWithoutWindows1251FormIsRefused) {
    home.createContainer("qmarks", {"--pin", "????"});
    struct Case {
        const char* name;
        std::string container;
        std::string pin;
        const char* reply;
    };
    const char* const kInvalidPin = R"({"error":"ERR_INVALID_PIN","success":false})";
    const std::vector<Case> cases = {
        {"emoji", "qmarks", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", kInvalidPin},
        {"chinese", "qmarks", "中文中文", kInvalidPin},
        {"latin1", "qmarks", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", kInvalidPin},
        {"c1_control", "qmarks", "\xC2\x98\xC2\x98\xC2\x98\xC2\x98", kInvalidPin},
        {"one_bad_among_good", "cyr", kCyrillicPin + "\xE2\x82\xBD", kInvalidPin},
        {"no_container_first", "none", "中文中文", R"({"error":"ERR_INIT_CONTAINER","success":false})"},
    };
    std::string input;
    for (const Case& c : cases)
        for (const char* type : {"sign", "simple-sign", "sign-hash"}) {
            const std::string d = std::string(type) == "sign-hash" ? std::string(64, '0') : data;
            input += testsupport::frame(json{{"type", type}, {"container", c.container}, {"pin", c.pin}, {"data", d}});
        }
    testsupport::RunResult r = testsupport::run(testsupport::softcspHostPath(), input, home.options());
    ASSERT_TRUE(r.framesOk);
    ASSERT_EQ(r.frames.size(), cases.size() * 3);
    for (size_t i = 0; i < r.frames.size(); ++i) EXPECT_EQ(r.frames[i], cases[i / 3].reply) << cases[i / 3].name;

    // What the code page can hold still opens its containers.
    for (const auto& [container, pin] :
         {std::pair<std::string, std::string>{"qmarks", "????"}, {"cyr", kCyrillicPin}}) {
        json reply = signtest::ask(home, {{"type", "sign"}, {"container", container}, {"pin", pin}, {"data", data}});
        EXPECT_EQ(reply.value("success", false), true) << container << ": " << reply.dump();
    }
}

}  // namespace
