// Framing at the wire: length words, body reads, their failures, and what is left unread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "expected_reply.h"
#include "host_process.h"

namespace {

// Frames a body given as text (a literal alone would be ambiguous with the JSON overload).
std::string frameText(const std::string& body) { return testsupport::frame(body); }

const std::string kPing = R"({"type":"ping"})";
const std::string kPong = R"({"data":null,"success":true})";

std::string lengthWord(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }
std::string err(const std::string& code) { return frameText(testsupport::errorText(code)); }

TEST(Framing, EmptyInputGivesNoOutputAndExitZero) {
    auto r = testsupport::run(testsupport::hostPath(), "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
}

// Failures that end the loop: whatever follows them is never answered.
TEST(Framing, FailuresThatEndTheLoop) {
    struct Case {
        const char* name;
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {"one length byte", std::string("\x0f", 1), err("ERR_READ_LENGTH")},
        {"two length bytes", std::string("\x0f\x00", 2), err("ERR_READ_LENGTH")},
        {"three length bytes", std::string("\x0f\x00\x00", 3), err("ERR_READ_LENGTH")},
        {"after a served request", frameText(kPing) + std::string("\x01\x00", 2),
         frameText(kPong) + err("ERR_READ_LENGTH")},
        {"short body", lengthWord(10) + "12345", err("ERR_READ_MESSAGE")},
        {"too large, body present", lengthWord(67108865) + frameText(kPing), err("ERR_MESSAGE_TOO_LARGE")},
        {"largest length word", lengthWord(0xFFFFFFFFu) + frameText(kPing), err("ERR_MESSAGE_TOO_LARGE")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = testsupport::run(testsupport::hostPath(), c.input);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exitStatus, 0);
    }
    // The exact bytes of one framing reply: 2B 00 00 00 and 43 bytes of text.
    EXPECT_EQ(err("ERR_READ_LENGTH"),
              std::string("\x2B\x00\x00\x00", 4) + R"({"error":"ERR_READ_LENGTH","success":false})");
}

// The refusal comes before any body byte is read: it arrives although none was sent.
TEST(Framing, TooLargeIsRefusedWithoutWaitingForTheBody) {
    testsupport::HostProcess host(testsupport::hostPath());
    host.sendRaw(lengthWord(67108865));
    std::string body;
    ASSERT_TRUE(host.readFrame(body));
    EXPECT_EQ(body, R"({"error":"ERR_MESSAGE_TOO_LARGE","success":false})");
    std::string rest;
    EXPECT_EQ(host.finish(&rest), 0);
    EXPECT_EQ(rest, "");
}

TEST(Framing, LargestAcceptedBodyIsReadInFull) {
    std::string body = kPing;
    body.resize(67108864, ' ');
    body[body.size() - 1] = '\n';
    auto r = testsupport::run(testsupport::hostPath(), frameText(body) + frameText(R"({"type":"ping","data":"next"})"));
    EXPECT_EQ(r.out, frameText(kPong) + frameText(R"({"data":"next","success":true})"));
    EXPECT_EQ(r.exitStatus, 0);
}

TEST(Framing, EmptyBodyIsASyntaxErrorAndTheLoopGoesOn) {
    auto r = testsupport::run(testsupport::hostPath(), lengthWord(0) + frameText(kPing));
    EXPECT_EQ(r.out, err("ERR_PARSE_ERROR") + frameText(kPong));
    EXPECT_EQ(r.exitStatus, 0);
}

TEST(Framing, BodyBufferThatCannotBeAllocated) {
#ifdef KELVRA_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime needs far more address space than the limit";
#else
    testsupport::RunOptions options;
    options.addressSpaceLimit = 48ull << 20;
    // Without a body: the refusal must not wait for one.
    auto r = testsupport::run(testsupport::hostPath(), frameText(kPing) + lengthWord(67108864), options);
    EXPECT_EQ(r.out, frameText(kPong) + err("ERR_OUT_OF_MEMORY"));
    EXPECT_EQ(r.exitStatus, 0);
#endif
}

TEST(Framing, TwoRequestsInOneBurstAreAnsweredInOrder) {
    auto r = testsupport::run(testsupport::hostPath(),
                              frameText(R"({"type":"ping","data":"1"})") + frameText(R"({"type":"ping","data":"2"})"));
    EXPECT_EQ(r.out, frameText(R"({"data":"1","success":true})") + frameText(R"({"data":"2","success":true})"));
}

}  // namespace

namespace {

// Memory running out while a request is handled abandons only that request, and is named
// for what it is.
TEST(Framing, MemoryRunningOutInsideARequestIsOutOfMemoryAndTheLoopGoesOn) {
#ifdef KELVRA_SANITIZE
    GTEST_SKIP() << "the sanitizer runtime needs far more address space than the limit";
#else
    testsupport::RunOptions options;
    options.addressSpaceLimit = 96ull << 20;
    // The body buffer (50 MiB) fits; the parsed copy of its string does not fit beside it.
    const std::string big = R"({"type":"ping","data":")" + std::string(50u << 20, 'a') + R"("})";
    auto r = testsupport::run(testsupport::hostPath(), frameText(big) + frameText(kPing), options);
    EXPECT_EQ(r.out, err("ERR_OUT_OF_MEMORY") + frameText(kPong));
    EXPECT_EQ(r.exitStatus, 0);
#endif
}

}  // namespace
