// Start-up stays light: a ping is answered before any CSP library is opened; the first
// request that needs the CSP opens it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host_process.h"

namespace {

// The host as a child whose pid we know, so that its mappings can be read mid-session.
class Child {
public:
    explicit Child(const std::string& exe) {
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    std::string ask(const std::string& body) {
        std::string frame = testsupport::frame(body);
        if (write(in_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
        uint32_t n = 0;
        if (!readExact(reinterpret_cast<char*>(&n), 4)) return {};
        std::string reply(n, '\0');
        return readExact(reply.data(), n) ? reply : std::string();
    }
    std::string maps() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/maps");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    bool readExact(char* p, size_t n) {
        while (n) {
            ssize_t r = read(out_, p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    int pid_ = -1, in_ = -1, out_ = -1;
};

TEST(Startup, NoCspLibraryBeforeARequestNeedsIt) {
    Child host(testsupport::softcspHostPath());
    ASSERT_EQ(host.ask(R"({"type":"ping"})"), R"({"data":null,"success":true})");
    ASSERT_EQ(host.ask(R"({"type":"nope"})"), R"({"error":"ERR_UNKNOWN_TYPE","success":false})");
    const std::string libDir = KELVRA_SOFTCSP_LIB_DIR;
    EXPECT_EQ(host.maps().find(libDir), std::string::npos);
    EXPECT_EQ(host.maps().find("libcrypto"), std::string::npos);
    // "info" needs the CSP: now its libraries are there.
    ASSERT_FALSE(host.ask(R"({"type":"info"})").empty());
    EXPECT_NE(host.maps().find(libDir), std::string::npos);
}

}  // namespace
