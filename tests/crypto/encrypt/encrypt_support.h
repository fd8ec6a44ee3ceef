// Helpers of the encryption wire tests: a host in a soft CSP home that answers whole replies
// (fetching chunked ones) and takes requests in chunks, and the openssl command line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "softcsp_home.h"

namespace encrypttest {

using nlohmann::json;

std::string b64(const std::string& bytes);
std::string unb64(const std::string& text);
// Bytes that differ from offset to offset and from size to size.
std::string content(size_t size);

// One long-running host over the home.
class Host {
public:
    explicit Host(const testsupport::SoftCspHome& home, const testsupport::EnvChanges& extraEnv = {},
                  const std::string& exe = testsupport::softcspHostPath());
    // The reply, joined from its pieces when it came chunked.
    json whole(const json& request);
    // The same request sent as "chunk" requests of `piece` characters of its "data"; the other
    // members ride on the first chunk, as the extension sends them.
    json chunked(const json& request, size_t piece);

private:
    std::unique_ptr<testsupport::HostProcess> process_;
    int sessions_ = 0;
};

// Runs openssl with the GOST engine's configuration.
testsupport::RunResult openssl(const std::vector<std::string>& args);

// Recipient of the tests: a container, its certificate and its key as openssl reads it.
struct Recipient {
    std::string name, pin, certDer, certPath, keyPath;
};
Recipient makeRecipient(const testsupport::SoftCspHome& home, const std::string& name, const std::string& alg,
                        const std::string& pin);

// `openssl cms -encrypt` of the content for the recipient with the given cipher option.
std::string opensslEncrypt(const testsupport::SoftCspHome& home, const Recipient& to, const std::string& cipher,
                           const std::string& plain);
// `openssl cms -decrypt`; false when it fails.
bool opensslDecrypt(const testsupport::SoftCspHome& home, const Recipient& by, const std::string& message,
                    std::string* plain);

}  // namespace encrypttest
