#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvra {

using json = nlohmann::json;

// The "update" request: check the signed manifest and install a newer release over the
// running executable. Type errors in the manifest propagate to the loop.
json handleUpdate();
std::string getHostVersion();
// (platform word, processor word), e.g. ("linux", "arm").
std::pair<std::string, std::string> getPlatformAndArch();
// Absolute path of the running executable, "" when it cannot be read in full.
std::string getCurrentExecutablePath();

// How much one download may bring, and for how long curl may take it; graceSeconds later the
// host ends curl itself.
struct DownloadLimit {
    uint64_t maxBytes;
    unsigned maxSeconds;
    unsigned graceSeconds;
};
DownloadLimit manifestDownloadLimit();
DownloadLimit releaseDownloadLimit();

// Runs curl -q -fsSL (bounded by `limit`, https only) -- url with no standard input, its
// output through a pipe into outFd; true when it exits with status 0 within its time and
// brings at most limit.maxBytes. A curl that overruns, brings more, or is still running when
// the host gets SIGTERM during an update is killed and reaped; curl also dies with the host.
bool downloadTo(const std::string& url, int outFd, const DownloadLimit& limit);
// The same into a new file at outputPath (never through a link), removed when it fails.
bool downloadFile(const std::string& url, const std::string& outputPath,
                  const DownloadLimit& limit = releaseDownloadLimit());
// True for an ELF or Mach-O head that does not look like an HTTP error page.
bool isValidExecutableFile(const std::string& path);
// Writes `bytes` into a fresh file beside `target` and renames it over `target`, so that a
// complete executable is there at every moment; target + ".backup" links the old one until
// the rename is done. A file, a link or an empty directory at the backup name gives way;
// anything else there refuses the installation. Installed also when the rename failed but
// `target` holds `bytes` (another update put the same release there).
enum class InstallResult { Installed, Failed, BackupBlocked };
InstallResult installRelease(const std::vector<unsigned char>& bytes, const std::string& target);
bool installVerifiedData(const std::vector<unsigned char>& bytes, const std::string& target);
// Whole file, or empty when it cannot be opened.
std::string readFileToString(const std::string& path);
std::vector<unsigned char> readFileToBytes(const std::string& path);

}  // namespace kelvra
