// The host as the browser runs it: a child process spoken to in frames over its standard
// input and output, with an overall time limit so that a hung host cannot hang the check.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace check {

class HostPipe {
public:
    explicit HostPipe(std::chrono::seconds limit) : deadline_(std::chrono::steady_clock::now() + limit) {}
    ~HostPipe();
    HostPipe(const HostPipe&) = delete;
    HostPipe& operator=(const HostPipe&) = delete;

    // Starts the executable with no arguments; errno is kept on failure.
    bool start(const std::string& path);
    // One request, one reply; nullopt when the host does not answer with a JSON frame.
    std::optional<nlohmann::json> request(const nlohmann::json& message);

private:
    bool writeAll(const std::string& bytes);
    bool readAll(char* buffer, size_t size);

    std::chrono::steady_clock::time_point deadline_;
    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

}  // namespace check
