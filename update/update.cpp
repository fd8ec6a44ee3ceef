// The "update" request from start to end: the manifest, the version, the release for this
// processor, its checks and its installation (downloads in update_download.cpp, files in
// update_install.cpp).
#include "update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host_version.h"
#include "reply_envelope.h"
#include "update_internal.h"
#include "update_key.h"
#include "update_verify.h"

namespace kelvra {

#ifndef KELVRA_UPDATE_DEFAULT_URL
#error "KELVRA_UPDATE_DEFAULT_URL must be defined by the build"
#endif

std::string getHostVersion() { return KELVRA_HOST_VERSION; }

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
    std::string path(buffer, static_cast<size_t>(n));
    // Once another host process has renamed a release over this executable, the kernel names
    // the running file "<path> (deleted)"; the update concerns the name, which holds the new one.
    static const std::string deleted = " (deleted)";
    struct stat st {};
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0 &&
        lstat(path.c_str(), &st) != 0)
        path.resize(path.size() - deleted.size());
    return path;
}

using namespace update_detail;

namespace {

std::string updateBaseUrl() {
    const char* env = std::getenv("KELVRA_UPDATE_URL");
    if (env != nullptr && *env != '\0') return env;
    return KELVRA_UPDATE_DEFAULT_URL;
}

json runUpdate() {
    const std::string base = updateBaseUrl();
    const std::string manifestUrl = base + "/manifest.json";

    const auto [platform, arch] = getPlatformAndArch();
    const std::string exePath = getCurrentExecutablePath();
    if (exePath.empty()) return errorReply("ERR_CURRENT_PATH");

    const size_t slash = exePath.rfind('/');
    const std::string dir = exePath.substr(0, slash);
    removeLeftovers(dir, exePath.substr(slash + 1));
    const std::string currentVersion = getHostVersion();
    // A name of its own: another host process may be updating at the same time.
    TempFile manifestFile(dir + "/.manifest.json.tmp-");
    if (!manifestFile.ok() || !downloadTo(manifestUrl, manifestFile.fd(), manifestDownloadLimit()) ||
        terminationRequested())
        return errorReply("ERR_MANIFEST_DOWNLOAD_FAILED");
    std::string content;
    const bool read = readAtMost(manifestFile.fd(), UPDATE_TRANSPORT.manifestBytes, content);
    manifestFile.discard();
    if (!read || content.empty()) return errorReply("ERR_MANIFEST_DOWNLOAD_FAILED");
    json manifest;
    if (const char* error = checkManifest(content, manifest)) return errorReply(error);

    const std::string version = manifest.at("version").get<std::string>();
    if (compareVersions(version, currentVersion) <= 0)
        return successReply({{"up_to_date", true}, {"version", currentVersion}});

    const std::string fileName = platform == "win" ? "host.exe" : "host";
    const std::string releaseKey = platform + "/" + arch + "/" + fileName;
    const json& files = manifest.at("files");
    if (!files.is_object() || !files.contains(releaseKey))
        return errorReply("ERR_MANIFEST_PARSE_ERROR", "Файл не найден в манифесте: " + releaseKey);
    const json& entry = files.at(releaseKey);
    const std::string sha512 = entry.at("sha512").get<std::string>();
    const std::string fileSignature = entry.at("signature").get<std::string>();
    const json updated = successReply({{"updated", true}, {"version", version}, {"previous_version", currentVersion}});
    // Installed already, by another host process: nothing to fetch.
    const std::string installed = computeSHA512File(exePath);
    if (!installed.empty() && installed == sha512) return updated;
    if (backupName(exePath + ".backup") == BackupName::Blocked) return errorReply("ERR_BACKUP_BLOCKED");

    TempFile download(exePath + ".new-");
    if (!download.ok() || !downloadTo(base + "/" + releaseKey, download.fd(), releaseDownloadLimit()) ||
        terminationRequested())
        return errorReply("ERR_DOWNLOAD_FAILED");
    if (!isValidExecutableFile(download.path())) return errorReply("ERR_INVALID_FILE");
    std::vector<unsigned char> bytes;
    if (!verifyDownloadedFile(download.path(), sha512, fileSignature, bytes))
        return errorReply("ERR_SIGNATURE_INVALID");
    if (terminationRequested()) return errorReply("ERR_DOWNLOAD_FAILED");
    download.discard();
    switch (installRelease(bytes, exePath)) {
        case InstallResult::Installed: return updated;
        case InstallResult::BackupBlocked: return errorReply("ERR_BACKUP_BLOCKED");
        case InstallResult::Failed: break;
    }
    return errorReply("ERR_REPLACE_FAILED");
}

}  // namespace

json handleUpdate() {
    // Destroyed after the update's own files: a SIGTERM that came meanwhile ends the host then.
    const TermWatch watch;
    return runUpdate();
}

}  // namespace kelvra
