// Downloads through curl: its command line, its output copied under the byte and time bounds,
// and the SIGTERM that ends it during an update.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>

#include "fd_io.h"
#include "update.h"
#include "update_internal.h"
#include "update_key.h"

namespace kelvra {

namespace update_detail {

namespace {

// "http://127.0.0.1", an optional port, then a path or nothing: no user part, no other host.
bool isLoopbackHttp(const std::string& url) {
    static const std::string prefix = "http://127.0.0.1";
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    size_t i = prefix.size();
    if (i < url.size() && url[i] == ':') {
        const size_t digits = ++i;
        while (i < url.size() && std::isdigit(static_cast<unsigned char>(url[i]))) ++i;
        if (i == digits || i - digits > 5) return false;
    }
    return i == url.size() || url[i] == '/';
}

// Below this many bytes a second for lowSpeedSeconds, curl counts a transfer as stalled.
constexpr unsigned LOW_SPEED_BYTES = 1024;

// The SIGTERM of an update: the handler only notes it and wakes the download through a pipe.
volatile sig_atomic_t termSeen = 0;
volatile sig_atomic_t termWakeFd = -1;
int termWatchFd = -1;

void onTerm(int) {
    const int saved = errno;
    termSeen = 1;
    const int fd = termWakeFd;
    if (fd >= 0) {
        const char byte = 0;
        const ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

// Copies what curl writes into `out` while it runs. The byte past `maxBytes`, a failed write,
// the deadline or a SIGTERM ends curl at once; either way it is reaped. True when curl ended
// by itself with status 0 and everything it wrote is in `out`.
bool copyBody(pid_t pid, int in, int out, uint64_t maxBytes, std::chrono::steady_clock::time_point deadline) {
    uint64_t total = 0;
    bool open = true, failed = false;
    auto pause = std::chrono::milliseconds(1);
    unsigned char block[65536];
    for (;;) {
        if (!open && !failed) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (done < 0 && errno != EINTR) failed = true;
        }
        if (failed || terminationRequested() || std::chrono::steady_clock::now() >= deadline) {
            killAndReap(pid);
            return false;
        }
        // Once curl has closed its output, only its exit is left to wait for.
        pollfd fds[2] = {{open ? in : -1, POLLIN, 0}, {termWatchFd, POLLIN, 0}};
        int timeout = millisecondsUntil(deadline);
        if (!open) {
            timeout = std::min(timeout, static_cast<int>(pause.count()));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) failed = true;
        if (!open || fds[0].revents == 0) continue;
        const ssize_t n = fdio::readSome(in, block, sizeof block);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) {
            open = false;
            failed = n < 0;
        } else if (static_cast<uint64_t>(n) > maxBytes - total ||
                   !fdio::writeFull(out, block, static_cast<size_t>(n))) {
            failed = true;
        } else {
            total += static_cast<uint64_t>(n);
        }
    }
}

}  // namespace

TermWatch::TermWatch() {
    struct sigaction current {};
    if (sigaction(SIGTERM, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL)
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    termSeen = 0;
    termWatchFd = fds[0];
    termWakeFd = fds[1];
    struct sigaction handler {};
    handler.sa_handler = onTerm;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &handler, &saved_) != 0) {
        release();
        return;
    }
    active_ = true;
}

TermWatch::~TermWatch() {
    if (!active_) return;
    sigaction(SIGTERM, &saved_, nullptr);
    release();
    if (termSeen) raise(SIGTERM);
}

void TermWatch::release() {
    const int wake = termWakeFd;
    termWakeFd = -1;
    close(wake);
    close(termWatchFd);
    termWatchFd = -1;
}

bool terminationRequested() { return termSeen != 0; }

}  // namespace update_detail

using namespace update_detail;

DownloadLimit manifestDownloadLimit() {
    return {UPDATE_TRANSPORT.manifestBytes, UPDATE_TRANSPORT.manifestSeconds, UPDATE_TRANSPORT.graceSeconds};
}
DownloadLimit releaseDownloadLimit() {
    return {UPDATE_TRANSPORT.releaseBytes, UPDATE_TRANSPORT.releaseSeconds, UPDATE_TRANSPORT.graceSeconds};
}

bool downloadTo(const std::string& url, int outFd, const DownloadLimit& limit) {
    const std::string protocols = UPDATE_TRANSPORT.loopbackHttp && isLoopbackHttp(url) ? "=http,https" : "=https";
    const std::string connectSeconds = std::to_string(UPDATE_TRANSPORT.connectSeconds);
    const std::string maxSeconds = std::to_string(limit.maxSeconds);
    const std::string maxBytes = std::to_string(limit.maxBytes);
    const std::string lowSpeedBytes = std::to_string(LOW_SPEED_BYTES);
    const std::string lowSpeedSeconds = std::to_string(UPDATE_TRANSPORT.lowSpeedSeconds);
    // -q must come first; it keeps a .curlrc from adding options (other output, input from
    // standard input, other protocols). The body comes through a pipe, so that the host counts
    // every byte: --max-filesize only holds when the server announces a length.
    const char* argv[] = {"curl",
                          "-q",
                          "-fsSL",
                          "--proto",
                          protocols.c_str(),
                          "--proto-redir",
                          "=https",
                          "--connect-timeout",
                          connectSeconds.c_str(),
                          "--max-time",
                          maxSeconds.c_str(),
                          "--max-filesize",
                          maxBytes.c_str(),
                          "--speed-limit",
                          lowSpeedBytes.c_str(),
                          "--speed-time",
                          lowSpeedSeconds.c_str(),
                          "--",
                          url.c_str(),
                          nullptr};
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) return false;
    int body[2];
    if (pipe2(body, O_CLOEXEC) != 0) {
        close(devnull);
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(uint64_t{limit.maxSeconds} + limit.graceSeconds);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. curl dies with the host, also when the host
        // is gone before this line.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigaction(SIGTERM, &byDefault, nullptr);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        // Standard input and output carry the host's frames: curl gets neither.
        if (dup2(devnull, 0) < 0 || dup2(body[1], 1) < 0) _exit(127);
        execvp("curl", const_cast<char* const*>(argv));
        // _exit, not exit: the parent's buffered output must not be flushed twice.
        _exit(127);
    }
    close(devnull);
    close(body[1]);
    const bool ok = pid > 0 && copyBody(pid, body[0], outFd, limit.maxBytes, deadline);
    close(body[0]);
    return ok;
}

bool downloadFile(const std::string& url, const std::string& outputPath, const DownloadLimit& limit) {
    const int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = downloadTo(url, fd, limit);
    if (close(fd) != 0 || !ok) {
        unlink(outputPath.c_str());
        return false;
    }
    return true;
}

}  // namespace kelvra
