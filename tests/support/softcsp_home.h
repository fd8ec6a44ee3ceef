// A fresh soft CSP home for one test: a temporary SOFTCSP_HOME that the `softcsp` tool fills
// and that host processes (testsupport::run / testsupport::HostProcess) or dlopen'ed libraries then use.
//
//   testsupport::SoftCspHome home;
//   home.createContainer("alice", {"--pin", "1234"});
//   auto result = testsupport::run(testsupport::softcspHostPath(), input, home.options());
//
// Names and PINs are UTF-8 here, as on the tool's command line.
#pragma once

#include <string>
#include <vector>

#include "host_process.h"

namespace testsupport {

class SoftCspHome {
public:
    SoftCspHome();   // makes an empty temporary directory
    ~SoftCspHome();  // removes it with everything in it
    SoftCspHome(const SoftCspHome&) = delete;
    SoftCspHome& operator=(const SoftCspHome&) = delete;

    const std::string& dir() const { return dir_; }

    // Runs `softcsp --home <dir> args...`; returns its exit status. Standard output and
    // error go to *out and *err when given.
    int tool(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) const;
    // As tool(), but a non-zero exit is a test failure (ADD_FAILURE); returns standard output.
    std::string mustTool(const std::vector<std::string>& args) const;

    // `create-container name options...` (e.g. {"--pin", "1", "--alg", "gost2001", "--no-cert"});
    // returns the container's unique name as the CSP reports it (UTF-8).
    std::string createContainer(const std::string& name, const std::vector<std::string>& options = {}) const;
    // DER certificate stored with the container's key ("" when it has none).
    std::string certificate(const std::string& name) const;
    // Writes a file inside the home (e.g. a certificate to `trust`); returns its path.
    std::string writeFile(const std::string& relativeName, const std::string& bytes) const;

    // SOFTCSP_HOME for a child process, in strict mode: a host that releases what a failed
    // call left in its out-parameter dies there instead of passing.
    EnvChanges env() const { return {{"SOFTCSP_HOME", dir_}, {"SOFTCSP_STRICT", "1"}}; }
    RunOptions options() const {
        RunOptions o;
        o.env = env();
        return o;
    }

private:
    std::string dir_;
};

}  // namespace testsupport
