// Whole transfers through a non-blocking pipe narrower than the data: every short read and
// write, and every "would block", is gone on with until all has passed or the other end closes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fd_io.h"

using namespace kelvra;

namespace {

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) close(read);
        if (write >= 0) close(write);
    }
    void closeWrite() {
        close(write);
        write = -1;
    }
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
}

TEST(FdIo, WholeTransfersThroughANarrowNonBlockingPipe) {
    const std::string sent = pattern(1 << 20);  // sixteen times a default pipe
    Pipe p;
    std::string received(sent.size() + 10, '\0');
    size_t got = 0;
    std::thread reader([&] { got = fdio::readFull(p.read, &received[0], received.size()); });
    EXPECT_TRUE(fdio::writeFull(p.write, sent.data(), sent.size()));
    p.closeWrite();
    reader.join();
    // The end of the input ends the read short of what was asked.
    ASSERT_EQ(got, sent.size());
    EXPECT_TRUE(received.compare(0, got, sent) == 0);
}

TEST(FdIo, AWriteWithNoReaderFailsAndAReadAtTheEndGetsNothing) {
    Pipe p;
    close(p.read);
    p.read = -1;
    const std::string data = pattern(10);
    EXPECT_FALSE(fdio::writeFull(p.write, data.data(), data.size()));  // EPIPE (SIGPIPE ignored below)

    Pipe q;
    q.closeWrite();
    char c;
    EXPECT_EQ(fdio::readFull(q.read, &c, 1), 0u);
    EXPECT_EQ(fdio::readSome(q.read, &c, 1), 0);
}

}  // namespace

// A write into a pipe without a reader must fail, not end the test.
static const bool kSigpipeIgnored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
