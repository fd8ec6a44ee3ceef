// The writer and the loop in process, against pipes: what cannot be shown through the
// executable (a reply that cannot be serialised, short reads, a slow reader).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "host.h"
#include "host_process.h"

using namespace kelvra;

namespace {

// Frames a body given as text (a literal alone would be ambiguous with the JSON overload).
std::string frameText(const std::string& body) { return testsupport::frame(body); }

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        closeWrite();
        if (r >= 0) close(r);
    }
    void closeWrite() {
        if (w >= 0) close(w);
        w = -1;
    }
    // Reads until end of input, in pieces of at most `piece` bytes.
    std::string drain(size_t piece = 65536) {
        std::string out;
        std::string buf(piece, '\0');
        ssize_t n;
        while ((n = read(r, buf.data(), piece)) > 0) out.append(buf.data(), static_cast<size_t>(n));
        return out;
    }
};

// Writes while a thread reads, so that replies larger than the pipe cannot block the test.
std::string writeAll(const std::function<void(int)>& writer, bool nonBlocking = false, size_t piece = 65536) {
    Pipe p;
    if (nonBlocking) fcntl(p.w, F_SETFL, O_NONBLOCK);
    std::string out;
    std::thread reader([&] { out = p.drain(piece); });
    writer(p.w);
    p.closeWrite();
    reader.join();
    return out;
}

TEST(Writer, FramesTheCompactText) {
    EXPECT_EQ(writeAll([](int fd) {
                  sendJsonResponse(json{{"success", true}}, fd);
              }),
              std::string("\x10\x00\x00\x00", 4) + R"({"success":true})");
    json nested = {{"success", true}, {"data", {{"b", json::array({1, -2, nullptr})}, {"a", "\xD0\x96"}}}};
    EXPECT_EQ(writeAll([&](int fd) { sendJsonResponse(nested, fd); }),
              frameText("{\"data\":{\"a\":\"\xD0\x96\",\"b\":[1,-2,null]},\"success\":true}"));
}

// A string that is not UTF-8 cannot be written; the request still gets one well-formed
// reply and the next reply is unaffected.
TEST(Writer, ReplyThatCannotBeSerialisedBecomesOneErrorReply) {
    const std::string invalid = frameText(R"({"error":"ERR_INVALID_UTF8","success":false})");
    const json bad[] = {
        {{"success", true}, {"data", "\xFF"}},
        {{"success", false}, {"error", "ERR_X"}, {"message", "\xCF\xF0\xE8"}},  // Windows-1251 text
        {{"success", true}, {"data", {{"list", json::array({"ok", "\xD0"})}}}},
        {{"success", true}, {"data", {{"\xC0\x80", 1}}}},  // in a member name
    };
    for (const auto& reply : bad) {
        std::string out = writeAll([&](int fd) {
            sendJsonResponse(reply, fd);
            sendJsonResponse(json{{"success", true}}, fd);
        });
        EXPECT_EQ(out, invalid + frameText(R"({"success":true})"));
    }
}

// A reader slower than the writer: partial writes on a non-blocking descriptor are carried on.
TEST(Writer, LargestDirectReplyIsWrittenWholeThroughAFullPipe) {
    const std::string data(819200 - 26, 'z');
    const json reply = {{"success", true}, {"data", data}};
    const std::string expected = frameText(R"({"data":")" + data + R"(","success":true})");
    std::string out = writeAll([&](int fd) { sendJsonResponse(reply, fd); }, /*nonBlocking=*/true, /*piece=*/1000);
    EXPECT_TRUE(out == expected) << out.size() << " bytes, expected " << expected.size();
}

// The loop over chosen descriptors, with the requests arriving a byte at a time.
TEST(Loop, ShortReadsAreCarriedOnAndFailuresEndTheLoop) {
    const std::string input = frameText(R"({"type":"ping","data":"a"})") + frameText("[") +
                              frameText(R"({"type":"ping"})") + std::string("\x05\x00", 2);
    Pipe in;
    std::thread feeder([&] {
        for (char c : input)
            if (write(in.w, &c, 1) != 1) break;
        in.closeWrite();
    });
    std::string out = writeAll([&](int fd) { runMessagingLoop(in.r, fd); });
    feeder.join();
    EXPECT_EQ(out, frameText(R"({"data":"a","success":true})") +
                       frameText(R"({"error":"ERR_PARSE_ERROR","success":false})") +
                       frameText(R"({"data":null,"success":true})") +
                       frameText(R"({"error":"ERR_READ_LENGTH","success":false})"));
}

// Browsers write large requests slowly into a narrow pipe: the loop widens its input to
// 1 MiB, or to the system's limit for an unprivileged user, before it reads anything.
TEST(Loop, InputPipeIsWidenedBeforeTheFirstRead) {
    int expected = 1 << 20;
    if (geteuid() != 0) {
        if (FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
            int max = 0;
            if (std::fscanf(f, "%d", &max) == 1 && max < expected) expected = max;
            std::fclose(f);
        }
    }
    Pipe in;
    ASSERT_LT(fcntl(in.r, F_GETPIPE_SZ), expected);
    in.closeWrite();
    EXPECT_EQ(writeAll([&](int fd) { runMessagingLoop(in.r, fd); }), "");
    EXPECT_GE(fcntl(in.r, F_GETPIPE_SZ), expected);
}

TEST(Dispatch, PingCopiesDataOrGivesNull) {
    EXPECT_EQ(processRequest(json{{"type", "ping"}}).dump(), R"({"data":null,"success":true})");
    EXPECT_EQ(processRequest(json{{"type", "ping"}, {"data", "abc"}}).dump(), R"({"data":"abc","success":true})");
    EXPECT_EQ(processRequest(json::array()).dump(), R"({"error":"ERR_MISSING_TYPE","success":false})");
}

}  // namespace
