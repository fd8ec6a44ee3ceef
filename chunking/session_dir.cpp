// Where session files live and which files are trusted: one private directory per user,
// files of the user only, closed to everyone else; expiry by modification time.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "chunking_internal.h"

namespace kelvra {

namespace {

constexpr char kFilePrefix[] = "chunked_session_";

std::string sanitizeSessionId(const std::string& id) {
    if (id.empty()) return "_";
    std::string out(id.size(), '_');
    for (size_t i = 0; i < id.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(id[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            out[i] = static_cast<char>(c);
    }
    return out;
}

// The user's private runtime directory, when it is one: absolute, a directory of the user
// (no link) and closed to everyone else.
bool usableRuntimeDir(const char* dir) {
    if (!dir || dir[0] != '/') return false;
    struct stat st {};
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0777) == 0700;
}

// kRefused: something else holds the name (a link, a file, another user's directory).
// kUnavailable: the directory can neither be found, made nor written for another reason
// (a parent the user may not write, a read-only file system, a mode that cannot be set).
enum class DirState { kUsable, kMissing, kRefused, kUnavailable };

// Opens the directory without following a link and makes it private, also when the user
// had closed it to itself (0300, 0000): its owner may always set its mode.
DirState claimDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return DirState::kMissing;
        return errno == ENOTDIR || errno == ELOOP ? DirState::kRefused : DirState::kUnavailable;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        close(fd);
        return DirState::kRefused;
    }
    if ((st.st_mode & 07777) != 0700) {
        // Through the descriptor, so that nothing swapped in under the name is changed.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (chmod(self.c_str(), 0700) != 0) {
            int readable = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat again {};
            if (readable >= 0 && fstat(readable, &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev)
                (void)fchmod(readable, 0700);
            if (readable >= 0) close(readable);
        }
        if (fstat(fd, &st) != 0 || (st.st_mode & 0700) != 0700) {
            close(fd);
            return DirState::kUnavailable;
        }
    }
    // A directory on a read-only file system (or made immutable) takes no file.
    const bool writable = faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
    close(fd);
    return writable ? DirState::kUsable : DirState::kUnavailable;
}

// Finds the directory, or makes it with mode 0700.
DirState useDirectory(const std::string& dir) {
    for (int look = 0; look < 2; ++look) {
        const DirState state = claimDirectory(dir);
        if (state != DirState::kMissing) return state;
        if (mkdir(dir.c_str(), 0700) == 0)
            return claimDirectory(dir) == DirState::kUsable ? DirState::kUsable : DirState::kUnavailable;
        if (errno != EEXIST) return DirState::kUnavailable;
        // made by someone else meanwhile: look at it once more
    }
    return DirState::kUnavailable;
}

std::string withoutTrailingSlash(std::string dir) {
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir;
}

// The user's cache directory: XDG_CACHE_HOME when absolute, else ~/.cache; empty when
// there is no home.
std::string userCacheDir() {
    const char* cache = getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return withoutTrailingSlash(cache);
    const char* home = getenv("HOME");
    std::string dir;
    if (home && home[0] == '/') {
        dir = home;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            dir = found->pw_dir;
    }
    return dir.empty() ? dir : withoutTrailingSlash(dir) + "/.cache";
}

// Not modified for more than the idle limit: mtime < now - limit, compared without
// arithmetic on the file's own (arbitrary) time.
bool expiredAt(const struct stat& st, const timespec& now) {
    const time_t edge = now.tv_sec - static_cast<time_t>(kSessionIdleLimit.count());
    return st.st_mtim.tv_sec < edge || (st.st_mtim.tv_sec == edge && st.st_mtim.tv_nsec < now.tv_nsec);
}

}  // namespace

SessionDirChoice chooseSessionDir() {
    SessionDirChoice choice;
    const std::string leaf = "/kelvra-sessions-" + std::to_string(getuid());
    // In the shared /tmp another user could take the name first; the user's own runtime
    // directory is preferred when TMPDIR does not say otherwise.
    const char* tmp = getenv("TMPDIR");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const std::string primary = withoutTrailingSlash((tmp && *tmp)               ? tmp
                                                     : usableRuntimeDir(runtime) ? runtime
                                                                                 : "/tmp") +
                                leaf;
    choice.tried.push_back(primary);
    if (useDirectory(primary) == DirState::kUsable) {
        choice.dir = primary;
        return choice;
    }

    // Taken by someone else, or not to be written: a place under the user's home, which no
    // other user can make, so that the user's host processes still meet.
    const std::string cache = userCacheDir();
    if (cache.empty() || cache + leaf == primary) return choice;
    (void)mkdir(cache.c_str(), 0700);
    choice.tried.push_back(cache + leaf);
    if (useDirectory(cache + leaf) == DirState::kUsable) choice.dir = cache + leaf;
    return choice;
}

std::string getSessionDir() { return chooseSessionDir().dir; }

std::string getSessionFilePath(const std::string& sessionId) {
    std::string dir = getSessionDir();
    if (dir.empty()) return dir;
    return dir + "/" + sessionFileName(sessionId);
}

std::string sessionFileName(const std::string& sessionId) {
    return kFilePrefix + sanitizeSessionId(sessionId) + ".json";
}

SessionDirLock::SessionDirLock(const std::string& dir) {
    if (dir.empty()) return;
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return;
    int r;
    do r = flock(fd_, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd_);
        fd_ = -1;
    }
}

SessionDirLock::~SessionDirLock() {
    if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

bool roomForSessionFile(const std::string& dir, uint64_t bytes, const std::string& replacing) {
    const uint64_t budget = sessionDirectoryBudget();
    if (bytes > budget || dir.empty()) return false;
    const timespec now = wallNow();
    uint64_t total = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    const size_t prefixLength = sizeof kFilePrefix - 1;
    while (dirent* entry = readdir(d)) {
        if (std::strncmp(entry->d_name, kFilePrefix, prefixLength) != 0 || replacing == entry->d_name) continue;
        struct stat st {};
        if (fstatat(dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Only an expired file makes room: any other may be the only copy of a reply whose
        // pieces are still to be served, by this process or another.
        if (expiredAt(st, now) && (unlinkat(dirfd(d), entry->d_name, 0) == 0 || errno == ENOENT)) continue;
        total += static_cast<uint64_t>(st.st_size);
    }
    closedir(d);
    return total <= budget - bytes;
}

int chunking_detail::openSessionFile(const std::string& path, int flags, uint64_t& size) {
    if (path.empty()) return -1;
    // O_NONBLOCK: a FIFO planted under the name must not hang the host; fstat refuses it.
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
        close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

void removeResponseSessionFromDisk(const std::string& sessionId) {
    std::string path = getSessionFilePath(sessionId);
    if (!path.empty()) (void)std::remove(path.c_str());
}

void cleanupExpiredSessionFiles() {
    const std::string dir = getSessionDir();
    if (dir.empty()) return;
    const timespec now = wallNow();
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const size_t prefixLength = sizeof kFilePrefix - 1;
    while (dirent* entry = readdir(d)) {
        if (std::strncmp(entry->d_name, kFilePrefix, prefixLength) != 0) continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (expiredAt(st, now)) (void)unlink(path.c_str());
    }
    closedir(d);
}

}  // namespace kelvra
