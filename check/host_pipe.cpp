#include "host_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fd_io.h"

using namespace kelvra;

namespace check {

namespace {
// Far above any single piece the host sends (replies above 800 KiB come in pieces).
constexpr uint32_t kLargestFrame = 16u << 20;
}  // namespace

bool HostPipe::start(const std::string& path) {
    // toChild, fromChild, and a pipe through which the child reports a failed exec, so
    // that errno reaches the caller.
    int fds[6];
    int made = 0;
    while (made < 6 && pipe2(fds + made, O_CLOEXEC) == 0) made += 2;
    if (made < 6) {
        for (int i = 0; i < made; ++i) close(fds[i]);
        return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[0], 0);
        dup2(fds[3], 1);
        int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, 2);
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        int error = errno;
        (void)!write(fds[5], &error, sizeof error);
        _exit(127);
    }
    close(fds[0]);
    close(fds[3]);
    close(fds[5]);
    in_ = fds[1];
    out_ = fds[2];
    int error = EAGAIN;
    ssize_t n = pid_ < 0 ? 0 : read(fds[4], &error, sizeof error);
    close(fds[4]);
    if (pid_ < 0 || n == static_cast<ssize_t>(sizeof error)) {
        errno = error;
        return false;
    }
    return true;
}

HostPipe::~HostPipe() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ <= 0) return;
    // End of input ends the host; one that does not stop is ended.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool HostPipe::writeAll(const std::string& bytes) { return fdio::writeFull(in_, bytes.data(), bytes.size()); }

bool HostPipe::readAll(char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = fdio::readSome(out_, buffer + done, size - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<nlohmann::json> HostPipe::request(const nlohmann::json& message) {
    if (pid_ <= 0) return std::nullopt;
    const std::string body = message.dump();
    const uint32_t length = static_cast<uint32_t>(body.size());
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame += body;
    if (!writeAll(frame)) return std::nullopt;
    uint32_t replyLength = 0;
    if (!readAll(reinterpret_cast<char*>(&replyLength), sizeof replyLength) || replyLength > kLargestFrame)
        return std::nullopt;
    std::string reply(replyLength, '\0');
    if (!readAll(reply.data(), reply.size())) return std::nullopt;
    nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace check
