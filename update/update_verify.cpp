#include "update_verify.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "base64.h"
#include "hex.h"
#include "json_text.h"
#include "sha512.h"
#include "update.h"
#include "update_key.h"
#include "verify.h"

namespace kelvra {

std::string manifestSignedText(const nlohmann::json& manifest) {
    nlohmann::json signedPart = manifest;
    signedPart.erase("manifest_signature");
    return toCompactJson(signedPart);
}

namespace {

// Copying and serialising a value recurse once per level; a hostile server could nest
// arrays deep enough to overflow the stack. No real manifest comes near this.
constexpr size_t MAX_MANIFEST_DEPTH = 100;

bool nestedWithin(const nlohmann::json& value, size_t limit) {
    std::vector<std::pair<const nlohmann::json*, size_t>> pending = {{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth > limit) return false;
        for (const nlohmann::json& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return true;
}

}  // namespace

const char* checkManifest(const std::string& content, nlohmann::json& manifest) {
    // The JSON reader takes a zero byte for the end of the text: what follows would go unseen.
    if (content.find('\0') != std::string::npos) return "ERR_MANIFEST_PARSE_ERROR";
    try {
        manifest = nlohmann::json::parse(content, nullptr, true, false);
    } catch (const nlohmann::json::parse_error&) {
        return "ERR_MANIFEST_PARSE_ERROR";
    }
    if (!manifest.is_object() || !nestedWithin(manifest, MAX_MANIFEST_DEPTH) || !manifest.contains("version") ||
        !manifest.contains("files") || !manifest.contains("manifest_signature"))
        return "ERR_MANIFEST_PARSE_ERROR";

    // Nothing in the manifest is used before its signature holds, the version included.
    const std::string signatureText = manifest.at("manifest_signature").get<std::string>();
    const std::string signedText = manifestSignedText(manifest);
    std::string signature;
    if (!base64_decode_strict(signatureText, signature) || signature.size() != 64 ||
        !verifyUpdateSignature(reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(),
                               reinterpret_cast<const unsigned char*>(signature.data())))
        return "ERR_MANIFEST_SIGNATURE_INVALID";
    return nullptr;
}

bool verifyUpdateSignature(const unsigned char* data, size_t length, const unsigned char* signature) {
    return ed25519_verify(signature, data, length, UPDATE_PUBLIC_KEY) == 1;
}

std::string computeSHA512File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    sha512_state state;
    sha512_init(&state);
    char block[8192];
    while (in) {
        in.read(block, sizeof block);
        const std::streamsize n = in.gcount();
        if (n > 0) sha512_update(&state, reinterpret_cast<const unsigned char*>(block), static_cast<size_t>(n));
    }
    // A read error is not the end of the file: a digest of half a file must not come out.
    if (in.bad()) return "";
    unsigned char digest[64];
    sha512_final(&state, digest);
    return hex_encode_lower(digest, sizeof digest);
}

bool verifyDownloadedFile(const std::string& path, const std::string& expectedSha512,
                          const std::string& signatureBase64, std::vector<unsigned char>& out) {
    out.clear();
    const std::string digest = computeSHA512File(path);
    if (digest.empty() || digest != expectedSha512) return false;
    std::string signature;
    if (!base64_decode_strict(signatureBase64, signature) || signature.size() != 64) return false;
    std::vector<unsigned char> bytes = readFileToBytes(path);
    if (bytes.empty()) return false;
    if (!verifyUpdateSignature(bytes.data(), bytes.size(), reinterpret_cast<const unsigned char*>(signature.data())))
        return false;
    out = std::move(bytes);
    return true;
}

namespace {

// strtol's reading of the piece's start; 0 when there is no number or it leaves int range.
int versionNumber(const std::string& piece) {
    const char* begin = piece.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

std::vector<int> versionNumbers(const std::string& text) {
    std::vector<int> numbers;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, '.')) numbers.push_back(versionNumber(piece));
    while (numbers.size() < 3) numbers.push_back(0);
    return numbers;
}

}  // namespace

int compareVersions(const std::string& a, const std::string& b) {
    const std::vector<int> x = versionNumbers(a), y = versionNumbers(b);
    for (size_t i = 0; i < 3; ++i) {
        if (x[i] > y[i]) return 1;
        if (x[i] < y[i]) return -1;
    }
    return 0;
}

}  // namespace kelvra
