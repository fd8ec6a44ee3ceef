/*
 * Gives a test a temporary directory as the home of the softcsp tool, which it runs through run()
 * with --home set to that directory. The destructor removes the directory and its contents, so
 * paths from writeFile() are good only while the object lives. createContainer() goes through
 * mustTool(), which records a test failure, while certificate() calls tool() and answers a failed
 * export with an empty string.
 */
#include "softcsp_home.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testsupport {

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
}  // namespace

SoftCspHome::SoftCspHome() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/softcsp-home-XXXXXX";
    // mkdtemp writes the chosen name over the X's in pattern, so the directory's path is read from
    // it afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    dir_ = pattern;
}

// FTW_DEPTH visits contents before their directory, which remove() needs empty; FTW_PHYS deletes a
// symbolic link instead of following it.
SoftCspHome::~SoftCspHome() { ::nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

int SoftCspHome::tool(const std::vector<std::string>& args, std::string* out, std::string* err) const {
    RunOptions o;
    o.args = {"--home", dir_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    RunResult r = run(binPath("softcsp"), "", o);
    if (out) *out = r.out;
    if (err) *err = r.err;
    return r.exitStatus;
}

std::string SoftCspHome::mustTool(const std::vector<std::string>& args) const {
    std::string out, err;
    int status = tool(args, &out, &err);
    if (status != 0) {
        std::string cmd;
        for (const auto& a : args) cmd += " " + a;
        // ADD_FAILURE does not stop the test, so the output is still returned.
        ADD_FAILURE() << "softcsp" << cmd << " exited with " << status << ": " << err;
    }
    return out;
}

std::string SoftCspHome::createContainer(const std::string& name, const std::vector<std::string>& options) const {
    std::vector<std::string> args{"create-container", name};
    args.insert(args.end(), options.begin(), options.end());
    std::string out = mustTool(args);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string SoftCspHome::certificate(const std::string& name) const {
    std::string path = dir_ + "/exported.der";
    std::string err;
    if (tool({"export-cert", name, path}, nullptr, &err) != 0) return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ::unlink(path.c_str());
    return ss.str();
}

std::string SoftCspHome::writeFile(const std::string& relativeName, const std::string& bytes) const {
    std::string path = dir_ + "/" + relativeName;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace testsupport
