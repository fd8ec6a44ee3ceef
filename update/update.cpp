#include "update.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "host_version.h"
#include "reply_envelope.h"
#include "update_key.h"
#include "update_verify.h"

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

namespace {

// "http://127.0.0.1", an optional port, then a path or nothing: no user part, no other host.
bool isLoopbackHttp(const std::string& url) {
    static const std::string prefix = "http://127.0.0.1";
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    size_t i = prefix.size();
    if (i < url.size() && url[i] == ':') {
        const size_t digits = ++i;
        while (i < url.size() && std::isdigit(static_cast<unsigned char>(url[i]))) ++i;
        if (i == digits || i - digits > 5) return false;
    }
    return i == url.size() || url[i] == '/';
}

// Below this many bytes a second for lowSpeedSeconds, curl counts a transfer as stalled.
constexpr unsigned LOW_SPEED_BYTES = 1024;

// The SIGTERM of an update: the handler only notes it and wakes the download through a pipe.
volatile sig_atomic_t termSeen = 0;
volatile sig_atomic_t termWakeFd = -1;
int termWatchFd = -1;

void onTerm(int) {
    const int saved = errno;
    termSeen = 1;
    const int fd = termWakeFd;
    if (fd >= 0) {
        const char byte = 0;
        const ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

// For the length of one update a SIGTERM first ends curl and removes the update's files, and
// then ends the host as it would have at once. Where SIGTERM is not at its default (ignored,
// or handled by someone else), it is left alone.
class TermWatch {
public:
    TermWatch() {
        struct sigaction current {};
        if (sigaction(SIGTERM, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL)
            return;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        termSeen = 0;
        termWatchFd = fds[0];
        termWakeFd = fds[1];
        struct sigaction handler {};
        handler.sa_handler = onTerm;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        if (sigaction(SIGTERM, &handler, &saved_) != 0) {
            release();
            return;
        }
        active_ = true;
    }
    ~TermWatch() {
        if (!active_) return;
        sigaction(SIGTERM, &saved_, nullptr);
        release();
        if (termSeen) raise(SIGTERM);
    }
    TermWatch(const TermWatch&) = delete;
    TermWatch& operator=(const TermWatch&) = delete;

private:
    static void release() {
        const int wake = termWakeFd;
        termWakeFd = -1;
        close(wake);
        close(termWatchFd);
        termWatchFd = -1;
    }
    struct sigaction saved_ {};
    bool active_ = false;
};

bool terminationRequested() { return termSeen != 0; }

void killAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

bool writeAll(int fd, const unsigned char* data, size_t length);

// Copies what curl writes into `out` while it runs. The byte past `maxBytes`, a failed write,
// the deadline or a SIGTERM ends curl at once; either way it is reaped. True when curl ended
// by itself with status 0 and everything it wrote is in `out`.
bool copyBody(pid_t pid, int in, int out, uint64_t maxBytes, std::chrono::steady_clock::time_point deadline) {
    uint64_t total = 0;
    bool open = true, failed = false;
    auto pause = std::chrono::milliseconds(1);
    unsigned char block[65536];
    for (;;) {
        if (!open && !failed) {
            int status = 0;
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (done < 0 && errno != EINTR) failed = true;
        }
        if (failed || terminationRequested() || std::chrono::steady_clock::now() >= deadline) {
            killAndReap(pid);
            return false;
        }
        // Once curl has closed its output, only its exit is left to wait for.
        pollfd fds[2] = {{open ? in : -1, POLLIN, 0}, {termWatchFd, POLLIN, 0}};
        int timeout = millisecondsUntil(deadline);
        if (!open) {
            timeout = std::min(timeout, static_cast<int>(pause.count()));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) failed = true;
        if (!open || fds[0].revents == 0) continue;
        const ssize_t n = read(in, block, sizeof block);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            open = false;
            failed = n < 0;
        } else if (static_cast<uint64_t>(n) > maxBytes - total || !writeAll(out, block, static_cast<size_t>(n))) {
            failed = true;
        } else {
            total += static_cast<uint64_t>(n);
        }
    }
}

// A new file named `prefix` + six random characters, created exclusively and never through
// a link, so that no one else has it open.
int createUniqueFile(const std::string& prefix, mode_t mode, std::string& path) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        path = prefix;
        for (unsigned char r : random) path += letters[r % 62];
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// A download target of this process alone, removed when it goes out of scope.
class TempFile {
public:
    explicit TempFile(const std::string& prefix) : fd_(createUniqueFile(prefix, 0600, path_)) {}
    ~TempFile() { discard(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void discard() {
        if (fd_ < 0) return;
        close(fd_);
        unlink(path_.c_str());
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_;
};

// The bytes of the open file, read through our own descriptor; false past `limit`.
bool readAtMost(int fd, uint64_t limit, std::string& out) {
    out.clear();
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > limit) return false;
    char block[8192];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(block, static_cast<size_t>(n));
        if (out.size() > limit) return false;
        at += n;
    }
}

bool writeAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// What stands at the backup name. A file (a backup of an installation cut short, or of one
// running now) and a link give way, as does an empty directory; anything else is the user's
// and blocks the installation.
enum class BackupName { Free, File, EmptyDirectory, Blocked };

BackupName backupName(const std::string& backup) {
    struct stat st {};
    if (lstat(backup.c_str(), &st) != 0) return errno == ENOENT ? BackupName::Free : BackupName::Blocked;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return BackupName::File;
    if (!S_ISDIR(st.st_mode)) return BackupName::Blocked;
    DIR* d = opendir(backup.c_str());
    if (d == nullptr) return BackupName::Blocked;
    bool empty = true;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    return empty ? BackupName::EmptyDirectory : BackupName::Blocked;
}

// False when the name is blocked. Another update may take and clear the name meanwhile, so
// what stands there is looked at again when a removal fails.
bool clearBackupName(const std::string& backup) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        switch (backupName(backup)) {
            case BackupName::Free: return true;
            case BackupName::Blocked: return false;
            case BackupName::File:
                if (unlink(backup.c_str()) == 0 || errno == ENOENT) return true;
                break;
            case BackupName::EmptyDirectory:
                if (rmdir(backup.c_str()) == 0 || errno == ENOENT) return true;
                break;
        }
    }
    return false;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the file at `path` holds exactly `bytes`.
bool fileHolds(const std::string& path, const std::vector<unsigned char>& bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char block[65536];
    size_t at = 0;
    bool same = true;
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            same = same && n == 0 && at == bytes.size();
            break;
        }
        const size_t got = static_cast<size_t>(n);
        if (got > bytes.size() - at || std::memcmp(block, bytes.data() + at, got) != 0) {
            same = false;
            break;
        }
        at += got;
    }
    close(fd);
    return same;
}

// `prefix` and the six letters or digits that createUniqueFile adds, nothing else.
bool isTemporaryName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Files of updates of this executable that were cut short (killed, or the machine went
// down). A running update writes its files at most as long as the longest transfer may
// take and is done with them soon after, so one unwritten for longer belongs to none.
void removeLeftovers(const std::string& dir, const std::string& exeName) {
    const time_t longest =
        static_cast<time_t>(std::max(UPDATE_TRANSPORT.manifestSeconds, UPDATE_TRANSPORT.releaseSeconds)) +
        static_cast<time_t>(UPDATE_TRANSPORT.graceSeconds);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    const time_t now = time(nullptr);
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!isTemporaryName(name, ".manifest.json.tmp-") && !isTemporaryName(name, exeName + ".new-") &&
            !isTemporaryName(name, exeName + ".install-"))
            continue;
        struct stat st {};
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && now - st.st_mtime > longest)
            unlinkat(dirfd(d), name.c_str(), 0);
    }
    closedir(d);
}

// The rename is only durable once the directory is on disk too.
void syncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

DownloadLimit manifestDownloadLimit() {
    return {UPDATE_TRANSPORT.manifestBytes, UPDATE_TRANSPORT.manifestSeconds, UPDATE_TRANSPORT.graceSeconds};
}
DownloadLimit releaseDownloadLimit() {
    return {UPDATE_TRANSPORT.releaseBytes, UPDATE_TRANSPORT.releaseSeconds, UPDATE_TRANSPORT.graceSeconds};
}

bool downloadTo(const std::string& url, int outFd, const DownloadLimit& limit) {
    const std::string protocols = UPDATE_TRANSPORT.loopbackHttp && isLoopbackHttp(url) ? "=http,https" : "=https";
    const std::string connectSeconds = std::to_string(UPDATE_TRANSPORT.connectSeconds);
    const std::string maxSeconds = std::to_string(limit.maxSeconds);
    const std::string maxBytes = std::to_string(limit.maxBytes);
    const std::string lowSpeedBytes = std::to_string(LOW_SPEED_BYTES);
    const std::string lowSpeedSeconds = std::to_string(UPDATE_TRANSPORT.lowSpeedSeconds);
    // -q must come first; it keeps a .curlrc from adding options (other output, input from
    // standard input, other protocols). The body comes through a pipe, so that the host counts
    // every byte: --max-filesize only holds when the server announces a length.
    const char* argv[] = {"curl",
                          "-q",
                          "-fsSL",
                          "--proto",
                          protocols.c_str(),
                          "--proto-redir",
                          "=https",
                          "--connect-timeout",
                          connectSeconds.c_str(),
                          "--max-time",
                          maxSeconds.c_str(),
                          "--max-filesize",
                          maxBytes.c_str(),
                          "--speed-limit",
                          lowSpeedBytes.c_str(),
                          "--speed-time",
                          lowSpeedSeconds.c_str(),
                          "--",
                          url.c_str(),
                          nullptr};
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) return false;
    int body[2];
    if (pipe2(body, O_CLOEXEC) != 0) {
        close(devnull);
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(uint64_t{limit.maxSeconds} + limit.graceSeconds);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. curl dies with the host, also when the host
        // is gone before this line.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigaction(SIGTERM, &byDefault, nullptr);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        // Standard input and output carry the host's frames: curl gets neither.
        if (dup2(devnull, 0) < 0 || dup2(body[1], 1) < 0) _exit(127);
        execvp("curl", const_cast<char* const*>(argv));
        // _exit, not exit: the parent's buffered output must not be flushed twice.
        _exit(127);
    }
    close(devnull);
    close(body[1]);
    const bool ok = pid > 0 && copyBody(pid, body[0], outFd, limit.maxBytes, deadline);
    close(body[0]);
    return ok;
}

bool downloadFile(const std::string& url, const std::string& outputPath, const DownloadLimit& limit) {
    const int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = downloadTo(url, fd, limit);
    if (close(fd) != 0 || !ok) {
        unlink(outputPath.c_str());
        return false;
    }
    return true;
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
    if (text.rfind("<?xml", 0) == 0 || text.find("<Error>") != std::string::npos || text.rfind("<!DOCTYPE", 0) == 0 ||
        text.find("<html") != std::string::npos || text.find("<HTML") != std::string::npos)
        return false;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(head);
    if (b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') return true;
    const uint32_t magic = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    return magic == 0xFEEDFACEu || magic == 0xFEEDFACFu || magic == 0xCEFAEDFEu || magic == 0xCFFAEDFEu;
}

InstallResult installRelease(const std::vector<unsigned char>& bytes, const std::string& target) {
    const std::string backup = target + ".backup";
    if (backupName(backup) == BackupName::Blocked) return InstallResult::BackupBlocked;
    // Another update of this executable may have put the same release in place first.
    const auto failed = [&] { return fileHolds(target, bytes) ? InstallResult::Installed : InstallResult::Failed; };
    // Owner-only until it is complete and on disk: nobody else can open it for writing.
    std::string temp;
    const int fd = createUniqueFile(target + ".install-", 0700, temp);
    if (fd < 0) return failed();
    bool written = writeAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0 && fchmod(fd, 0755) == 0;
    written = close(fd) == 0 && written;
    if (!written) {
        unlink(temp.c_str());
        return failed();
    }
    // The old executable stays reachable as the backup while it is replaced. Updates of the
    // same executable running at the same time take the name from each other, and a link
    // made while another renames over the target finds the old file gone (ENOENT). One that
    // never gets the name, or cannot link at all (a file system without hard links), goes on
    // without: the rename alone decides, and the backup of another holds an executable too.
    struct stat linked {};
    bool haveBackup = false;
    for (int attempt = 0; attempt < 8 && !haveBackup; ++attempt) {
        if (!clearBackupName(backup)) {
            unlink(temp.c_str());
            return InstallResult::BackupBlocked;
        }
        if (link(target.c_str(), backup.c_str()) == 0) {
            haveBackup = lstat(backup.c_str(), &linked) == 0;
        } else if (errno == ENOENT && lstat(target.c_str(), &linked) != 0) {
            // No executable to replace any more (removed meanwhile): none is made.
            unlink(temp.c_str());
            return InstallResult::Failed;
        } else if (errno != EEXIST && errno != ENOENT) {
            break;
        }
    }
    // One step from the old executable to the new: there is never none, nor half of one.
    const bool renamed = std::rename(temp.c_str(), target.c_str()) == 0;
    if (renamed)
        syncDirectoryOf(target);
    else
        unlink(temp.c_str());
    struct stat now {};
    if (haveBackup && lstat(backup.c_str(), &now) == 0 && sameFile(now, linked)) unlink(backup.c_str());
    return renamed ? InstallResult::Installed : failed();
}

bool installVerifiedData(const std::vector<unsigned char>& bytes, const std::string& target) {
    return installRelease(bytes, target) == InstallResult::Installed;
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
