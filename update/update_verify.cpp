#include "update_verify.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base64.h"
#include "json_text.h"
#include "sha512.h"
#include "update.h"
#include "update_key.h"
#include "verify.h"

std::string manifestSignedText(const nlohmann::json& manifest) {
    nlohmann::json signedPart = manifest;
    signedPart.erase("manifest_signature");
    return toCompactJson(signedPart);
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
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(128);
    for (unsigned char b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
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
    if (!verifyUpdateSignature(bytes.data(), bytes.size(),
                               reinterpret_cast<const unsigned char*>(signature.data())))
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
