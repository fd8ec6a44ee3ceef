// Helpers of the signing wire tests: one request to kelvra-host-softcsp in a soft CSP home,
// the openssl command line, and byte-level looks into DER.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "softcsp_home.h"

namespace signtest {

using nlohmann::json;

// Sends one request; the reply must be exactly one frame of JSON.
json ask(const testsupport::SoftCspHome& home, const json& request, const testsupport::EnvChanges& extraEnv = {});
// The same with the soft CSP's fault injection armed for the one request.
json askWithFault(const testsupport::SoftCspHome& home, const json& request, const std::string& fault);

// Runs openssl with the given arguments; "-engine gost" is the caller's to add.
testsupport::RunResult openssl(const std::vector<std::string>& args);

std::string b64(const std::string& bytes);
std::string unb64(const std::string& text);
std::string upperHex(const std::string& bytes);

// DER of an OBJECT IDENTIFIER (tag and length included), to look for it inside a message.
std::string derOid(const std::string& dotted);
size_t countOf(const std::string& haystack, const std::string& needle);

// `openssl cms -cmsout -print` of a DER CMS message.
std::string cmsPrint(const testsupport::SoftCspHome& home, const std::string& der);
// The digest algorithm of every SignerInfo in such a print, in order.
std::vector<std::string> signerDigestOids(const std::string& print);
// `openssl cms -verify -noverify` of a DER CMS message, with the detached content when given;
// true when every signer verifies. *content receives what openssl writes out.
bool cmsVerify(const testsupport::SoftCspHome& home, const std::string& der, const std::string* detachedContent,
               std::string* content = nullptr);

}  // namespace signtest
