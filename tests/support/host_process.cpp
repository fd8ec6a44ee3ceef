#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {

std::string binPath(const std::string& name) { return std::string(KELVRA_BIN_DIR) + "/" + name; }
std::string hostPath() { return binPath("kelvra-host"); }
std::string softcspHostPath() { return binPath("kelvra-host-softcsp"); }
std::string sourceDir() { return KELVRA_SOURCE_DIR; }
std::string buildDir() { return KELVRA_BUILD_DIR; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string hexLower(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string reversed(std::string bytes) { return std::string(bytes.rbegin(), bytes.rend()); }

std::string frame(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string out(reinterpret_cast<const char*>(&n), 4);
    out += body;
    return out;
}

// Strict error handling makes dump() throw on a string that is not valid UTF-8, so such bytes have
// to go through the string overload.
std::string frame(const nlohmann::json& request) {
    return frame(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
}

// Frames found before a bad one stay in bodies. On a little-endian machine 02 00 00 00 7B 7D gives
// the body {} and true; one more byte after it still gives that body but returns false, since
// fewer than 4 bytes are left for a length.
bool splitFrames(const std::string& out, std::vector<std::string>& bodies) {
    bodies.clear();
    size_t pos = 0;
    while (pos < out.size()) {
        if (out.size() - pos < 4) return false;
        uint32_t n;
        std::memcpy(&n, out.data() + pos, 4);
        pos += 4;
        if (out.size() - pos < n) return false;
        bodies.emplace_back(out, pos, n);
        pos += n;
    }
    return true;
}

namespace {

std::vector<std::string> buildEnv(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        // An inherited entry named in changes is dropped here, so a replaced variable does not
        // appear twice and one mapped to nullopt is gone.
        if (changes.count(key)) continue;
        env.push_back(entry);
    }
    for (const auto& [key, value] : changes)
        if (value) env.push_back(key + "=" + *value);
    return env;
}

struct Child {
    int pid, in, out, err;
};

Child spawn(const std::string& exe, const RunOptions& options) {
    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> env = buildEnv(options.env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{exe};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        signal(SIGPIPE, SIG_DFL);
        if (options.addressSpaceLimit) {
            rlimit rl{options.addressSpaceLimit, options.addressSpaceLimit};
            setrlimit(RLIMIT_AS, &rl);
        }
        if (options.fileSizeLimit) {
            rlimit rl{options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (!options.workDir.empty() && chdir(options.workDir.c_str()) != 0) _exit(126);
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    return {pid, inPipe[1], outPipe[0], errPipe[0]};
}

// An exit code of 3 gives 3 and death by signal 9 gives -9; spawn's own failures show up as 126
// for the working directory and 127 for execve.
int waitStatus(int pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

void parseReplies(RunResult& r) {
    r.framesOk = splitFrames(r.out, r.frames);
    for (const auto& body : r.frames) {
        try {
            r.replies.push_back(nlohmann::json::parse(body));
        } catch (const std::exception&) {
            // A null keeps replies[i] in step with frames[i].
            r.replies.push_back(nullptr);
        }
    }
}

}  // namespace

RunResult run(const std::string& exe, const std::string& input, const RunOptions& options) {
    // A closed pipe must show up as EPIPE here, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    Child c = spawn(exe, options);
    RunResult r;
    size_t written = 0;
    if (input.empty()) {
        close(c.in);
        c.in = -1;
    }
    fcntl(c.out, F_SETFL, O_NONBLOCK);
    fcntl(c.err, F_SETFL, O_NONBLOCK);
    if (c.in >= 0) fcntl(c.in, F_SETFL, O_NONBLOCK);
    char buf[1 << 16];
    // Input and both outputs are served in one loop because a child blocked on a full output pipe
    // stops reading its input, and writing everything first could then hang both sides. The loop
    // ends when both outputs are closed, even if input is left.
    while (c.out >= 0 || c.err >= 0) {
        pollfd fds[3];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (c.out >= 0) {
            fds[n] = {c.out, POLLIN, 0};
            iOut = n++;
        }
        if (c.err >= 0) {
            fds[n] = {c.err, POLLIN, 0};
            iErr = n++;
        }
        if (c.in >= 0) {
            fds[n] = {c.in, POLLOUT, 0};
            iIn = n++;
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // revents is tested as a whole so that POLLERR and POLLHUP also lead to the write or read,
        // which then reports the closed pipe.
        if (iIn >= 0 && fds[iIn].revents) {
            ssize_t w = write(c.in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN) written = input.size();  // child stopped reading
            if (written == input.size()) {
                close(c.in);
                c.in = -1;
            }
        }
        for (auto [idx, fd, sink] : {std::tuple{iOut, &c.out, &r.out}, std::tuple{iErr, &c.err, &r.err}}) {
            if (idx < 0 || !fds[idx].revents) continue;
            ssize_t got = read(*fd, buf, sizeof buf);
            if (got > 0) {
                sink->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EAGAIN) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    if (c.in >= 0) close(c.in);
    r.exitStatus = waitStatus(c.pid);
    parseReplies(r);
    return r;
}

HostProcess::HostProcess(const std::string& exe, const RunOptions& options) {
    signal(SIGPIPE, SIG_IGN);
    Child c = spawn(exe, options);
    pid_ = c.pid;
    in_ = c.in;
    out_ = c.out;
    errFd_ = c.err;
    // Only stderr is non-blocking, so sendRaw() can drain it in passing while readFrame() waits on
    // stdout.
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

HostProcess::~HostProcess() {
    if (pid_ > 0) finish();
}

void HostProcess::sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Drain stderr so that a chatty child never blocks on it.
        char buf[4096];
        ssize_t e;
        while ((e = read(errFd_, buf, sizeof buf)) > 0) errBuf_.append(buf, static_cast<size_t>(e));
        ssize_t w = write(in_, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("write to child failed");
        }
        done += static_cast<size_t>(w);
    }
}

static bool readExact(int fd, char* p, size_t n) {
    while (n) {
        ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool HostProcess::readFrame(std::string& body) {
    uint32_t n;
    if (!readExact(out_, reinterpret_cast<char*>(&n), 4)) return false;
    body.assign(n, '\0');
    return readExact(out_, body.data(), n);
}

nlohmann::json HostProcess::request(const nlohmann::json& req) {
    send(req);
    std::string body;
    if (!readFrame(body)) throw std::runtime_error("host gave no reply");
    return nlohmann::json::parse(body);
}

// Stdin is closed first because a child that reads until end of input exits only then, which in
// turn ends the reads below. A second call returns -1 and leaves the out-parameters alone, as pid_
// is reset.
int HostProcess::finish(std::string* restOut, std::string* err) {
    if (pid_ <= 0) return -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
    std::string rest;
    char buf[1 << 16];
    ssize_t got;
    while ((got = read(out_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(got));
    close(out_);
    // Clears O_NONBLOCK so that the last read loop waits for end of file instead of stopping at an
    // empty pipe.
    fcntl(errFd_, F_SETFL, 0);
    while ((got = read(errFd_, buf, sizeof buf)) > 0) errBuf_.append(buf, static_cast<size_t>(got));
    close(errFd_);
    int status = waitStatus(pid_);
    pid_ = -1;
    if (restOut) *restOut = rest;
    if (err) *err = errBuf_;
    return status;
}

std::string ask(HostProcess& host, const nlohmann::json& request) {
    host.send(request);
    std::string body;
    EXPECT_TRUE(host.readFrame(body));
    return body;
}

}  // namespace testsupport
