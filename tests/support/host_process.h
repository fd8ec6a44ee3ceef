// Runs a built executable as a child with real pipes: frames bytes into its standard input
// and collects standard output, standard error and the exit status.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

std::string hostPath();         // <build>/bin/kelvra-host
std::string softcspHostPath();  // <build>/bin/kelvra-host-softcsp
std::string binPath(const std::string& name);
std::string sourceDir();
std::string buildDir();

// The whole file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);

// Lower-case hex of bytes, and bytes in reverse order.
std::string hexLower(const std::string& bytes);
std::string reversed(std::string bytes);

// Length word in native order followed by the body.
std::string frame(const std::string& body);
std::string frame(const nlohmann::json& request);
// Splits concatenated frames; false when bytes are left over or a frame is cut short.
bool splitFrames(const std::string& out, std::vector<std::string>& bodies);

// Environment changes for the child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunOptions {
    EnvChanges env;
    std::vector<std::string> args;
    // RLIMIT_AS for the child in bytes; 0 leaves it alone.
    uint64_t addressSpaceLimit = 0;
    // RLIMIT_FSIZE for the child in bytes, as `prlimit --fsize`; 0 leaves it alone.
    uint64_t fileSizeLimit = 0;
    std::string workDir;
};

struct RunResult {
    std::string out;
    std::string err;
    int exitStatus = -1;  // exit code, or -signal when killed by one
    std::vector<std::string> frames;
    bool framesOk = false;
    // Parsed reply bodies (null where a body is not JSON).
    std::vector<nlohmann::json> replies;
};

// Writes all of `input`, closes the child's stdin, reads until it exits.
RunResult run(const std::string& exe, const std::string& input, const RunOptions& options = {});

// A long-running child for exchanges where the next request depends on a reply.
class HostProcess {
public:
    explicit HostProcess(const std::string& exe, const RunOptions& options = {});
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void sendRaw(const std::string& bytes);
    void send(const nlohmann::json& request) { sendRaw(frame(request)); }
    // Reads one reply frame; false on end of output.
    bool readFrame(std::string& body);
    nlohmann::json request(const nlohmann::json& request);  // send + read + parse
    // Closes stdin, waits; returns the exit status as in RunResult.
    int finish(std::string* restOut = nullptr, std::string* err = nullptr);

private:
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int errFd_ = -1;
    std::string errBuf_;
};

// Sends one request and returns its reply's body; a missing reply fails the test.
std::string ask(HostProcess& host, const nlohmann::json& request);

}  // namespace testsupport
