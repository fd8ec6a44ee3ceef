// Helpers of the verification tests: a scratch directory, the openssl command line with the
// GOST engine (the independent implementation), DER surgery on CMS messages, and the soft
// CSP's own texts for error codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csp_interface.h"
#include "host_process.h"

namespace verifytest {

using nlohmann::json;

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command; true on exit status 0. Standard output goes to `out` when given.
bool sh(const std::string& command, std::string* out = nullptr);
using testsupport::readFile;
void writeFile(const std::string& path, const std::string& bytes);

std::string b64(const std::string& bytes);  // OpenSSL's encoder, not ours
using testsupport::hexLower;
using testsupport::reversed;
std::string flipByte(std::string bytes, size_t fromEnd);

// Key and self-signed certificate made by openssl. alg: gost2012_256, gost2012_512, gost2001.
struct OsslSigner {
    std::string key;      // PEM path
    std::string certPem;  // PEM path
    std::string certDer;  // DER bytes
};
OsslSigner makeOsslSigner(const ScratchDir& dir, const std::string& name, const std::string& alg = "gost2012_256");

// "-signer CERT -inkey KEY " for an openssl cms command line.
std::string by(const OsslSigner& s);
// `openssl cms -sign -binary` of the file `file` in `dir` with extra options; DER bytes.
std::string opensslCms(const ScratchDir& dir, const std::string& options, const std::string& file = "content");

// Digest by openssl ("md_gost12_256", "md_gost12_512", "md_gost94"), raw bytes.
std::string digest(const ScratchDir& dir, const std::string& md, const std::string& content);

// A signed message of several signers, each over its own content: the first message with the
// certificates and signer infos of the others appended.
std::string mergeSigners(const std::vector<std::string>& messages);

// The soft CSP's system message for a code, as the host formats it.
std::string cspText(uint32_t code);

// One request through a host (kelvra-host-softcsp unless told) with a soft CSP home of its
// own unless env sets SOFTCSP_HOME; the single reply body.
struct Reply {
    std::string body;
    json value;
    std::string err;
};
Reply ask(const json& request, const testsupport::EnvChanges& env = {},
          const std::string& exe = testsupport::softcspHostPath());
const std::string& emptyHome();

// {"cert":...,"index":i,"valid":true}
json good(const std::string& certDer, unsigned index);

}  // namespace verifytest
