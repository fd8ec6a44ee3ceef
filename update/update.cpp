#include "update.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base64.h"
#include "update_verify.h"

#ifndef KELVRA_UPDATE_DEFAULT_URL
#error "KELVRA_UPDATE_DEFAULT_URL must be defined by the build"
#endif

std::string getHostVersion() { return "1.0.2"; }

std::pair<std::string, std::string> getPlatformAndArch() {
#if defined(__aarch64__)
    return {"linux", "arm"};
#elif defined(__x86_64__)
    return {"linux", "x64"};
#else
#error "no processor word for this processor"
#endif
}

std::string getCurrentExecutablePath() {
    char buffer[1024];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // A path that fills the buffer may have been cut: better no path than a wrong one.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer - 1) return "";
    return std::string(buffer, static_cast<size_t>(n));
}

bool downloadFile(const std::string& url, const std::string& outputPath) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const char* argv[] = {"curl", "-fsSL", "-o", outputPath.c_str(), "--", url.c_str(), nullptr};
        execvp("curl", const_cast<char* const*>(argv));
        // _exit, not exit: the parent's buffered output must not be flushed twice.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool isValidExecutableFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char head[512];
    in.read(head, sizeof head);
    const size_t n = static_cast<size_t>(in.gcount());
    in.close();
    if (n < 4) return false;
    const std::string text(head, n);
    if (text.rfind("<?xml", 0) == 0 || text.find("<Error>") != std::string::npos ||
        text.rfind("<!DOCTYPE", 0) == 0 || text.find("<html") != std::string::npos ||
        text.find("<HTML") != std::string::npos)
        return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(head);
    if (b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') return true;
    const uint32_t magic = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) |
                           (uint32_t{b[3]} << 24);
    return magic == 0xFEEDFACEu || magic == 0xFEEDFACFu || magic == 0xCEFAEDFEu || magic == 0xCFFAEDFEu;
}

bool installVerifiedData(const std::vector<unsigned char>& bytes, const std::string& target) {
    const std::string backup = target + ".backup";
    if (std::rename(target.c_str(), backup.c_str()) != 0) return false;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::rename(backup.c_str(), target.c_str());
        return false;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::remove(target.c_str());
        std::rename(backup.c_str(), target.c_str());
        return false;
    }
    chmod(target.c_str(), 0755);
    std::remove(backup.c_str());
    return true;
}

std::string readFileToString(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> readFileToBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

json failure(const char* code) { return json{{"success", false}, {"error", code}}; }

// Copying and serialising a value recurse once per level; a hostile server could nest
// arrays deep enough to overflow the stack. No real manifest comes near this.
constexpr size_t MAX_MANIFEST_DEPTH = 100;

bool nestedWithin(const json& value, size_t limit) {
    std::vector<std::pair<const json*, size_t>> pending = {{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth > limit) return false;
        for (const json& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return true;
}

std::string updateBaseUrl() {
    const char* env = std::getenv("KELVRA_UPDATE_URL");
    if (env != nullptr && *env != '\0') return env;
    return KELVRA_UPDATE_DEFAULT_URL;
}

}  // namespace

json handleUpdate() {
    const std::string base = updateBaseUrl();
    const std::string manifestUrl = base + "/manifest.json";

    const auto [platform, arch] = getPlatformAndArch();
    const std::string exePath = getCurrentExecutablePath();
    if (exePath.empty()) return failure("ERR_CURRENT_PATH");

    const std::string dir = exePath.substr(0, exePath.rfind('/'));
    const std::string currentVersion = getHostVersion();
    const std::string manifestPath = dir + "/.manifest.json.tmp";
    if (!downloadFile(manifestUrl, manifestPath)) return failure("ERR_MANIFEST_DOWNLOAD_FAILED");
    const std::string content = readFileToString(manifestPath);
    std::remove(manifestPath.c_str());
    if (content.empty()) return failure("ERR_MANIFEST_DOWNLOAD_FAILED");

    json manifest;
    try {
        manifest = json::parse(content, nullptr, true, false);
    } catch (const json::parse_error&) {
        return failure("ERR_MANIFEST_PARSE_ERROR");
    }
    if (!manifest.is_object() || !nestedWithin(manifest, MAX_MANIFEST_DEPTH) || !manifest.contains("version") ||
        !manifest.contains("files") || !manifest.contains("manifest_signature"))
        return failure("ERR_MANIFEST_PARSE_ERROR");

    // Nothing in the manifest is used before its signature holds, the version included.
    const std::string signatureText = manifest.at("manifest_signature").get<std::string>();
    const std::string signedText = manifestSignedText(manifest);
    std::string signature;
    if (!base64_decode_strict(signatureText, signature) || signature.size() != 64 ||
        !verifyUpdateSignature(reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size(),
                               reinterpret_cast<const unsigned char*>(signature.data())))
        return failure("ERR_MANIFEST_SIGNATURE_INVALID");

    const std::string version = manifest.at("version").get<std::string>();
    if (compareVersions(version, currentVersion) <= 0)
        return json{{"success", true}, {"up_to_date", true}, {"version", currentVersion}};

    const std::string fileName = platform == "win" ? "host.exe" : "host";
    const std::string releaseKey = platform + "/" + arch + "/" + fileName;
    const json& files = manifest.at("files");
    if (!files.is_object() || !files.contains(releaseKey))
        return json{{"success", false},
                    {"error", "ERR_MANIFEST_PARSE_ERROR"},
                    {"message", "Файл не найден в манифесте: " + releaseKey}};
    const json& entry = files.at(releaseKey);
    const std::string sha512 = entry.at("sha512").get<std::string>();
    const std::string fileSignature = entry.at("signature").get<std::string>();

    const std::string newPath = exePath + ".new";
    if (!downloadFile(base + "/" + releaseKey, newPath)) return failure("ERR_DOWNLOAD_FAILED");
    if (!isValidExecutableFile(newPath)) {
        std::remove(newPath.c_str());
        return failure("ERR_INVALID_FILE");
    }
    std::vector<unsigned char> bytes;
    if (!verifyDownloadedFile(newPath, sha512, fileSignature, bytes)) {
        std::remove(newPath.c_str());
        return failure("ERR_SIGNATURE_INVALID");
    }
    if (!installVerifiedData(bytes, exePath)) {
        std::remove(newPath.c_str());
        return failure("ERR_REPLACE_FAILED");
    }
    std::remove(newPath.c_str());
    return json{{"success", true}, {"updated", true}, {"version", version}, {"previous_version", currentVersion}};
}
