// Checks of an update: the manifest's canonical signed text, signatures against the
// built-in key, file digests, and version order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvra {

// The text the manifest signature covers: the manifest without "manifest_signature", in the
// replies' compact serialisation.
std::string manifestSignedText(const nlohmann::json& manifest);

// Parses downloaded manifest text and checks its signature. Returns nullptr with `manifest`
// set when the text is one JSON object with "version", "files" and "manifest_signature" and
// the signature holds, else the error code. A signature member that is not a string throws
// the JSON library's type error, as every other member type error of the manifest does.
const char* checkManifest(const std::string& content, nlohmann::json& manifest);

bool verifyUpdateSignature(const unsigned char* data, size_t length, const unsigned char* signature);
// 128 lower-case hex digits, or "" when the file cannot be opened.
std::string computeSHA512File(const std::string& path);
// True when the file matches both; `out` then holds the bytes that were verified.
bool verifyDownloadedFile(const std::string& path, const std::string& expectedSha512,
                          const std::string& signatureBase64, std::vector<unsigned char>& out);

// 1 when a is newer than b, -1 when older, 0 when equal (first three numbers only).
int compareVersions(const std::string& a, const std::string& b);

}  // namespace kelvra
