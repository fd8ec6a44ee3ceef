// Where session files live and which files are trusted: one private directory per user,
// files of the user only, closed to everyone else; expiry by modification time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chunking_internal.h"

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

// Opens the directory without following a link and makes it private; false when it is not
// a directory of the user.
enum class DirState { kUsable, kMissing, kRefused };
DirState claimDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? DirState::kMissing : DirState::kRefused;
    struct stat st {};
    bool mine = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
    if (mine) (void)fchmod(fd, 0700);
    close(fd);
    return mine ? DirState::kUsable : DirState::kRefused;
}

}  // namespace

std::string getSessionDir() {
    // In the shared /tmp another user could take the name first; the user's own runtime
    // directory is preferred when TMPDIR does not say otherwise.
    const char* tmp = getenv("TMPDIR");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string dir = (tmp && *tmp) ? tmp : usableRuntimeDir(runtime) ? runtime : "/tmp";
    if (dir.back() == '/') dir.pop_back();
    dir += "/kelvra-sessions-" + std::to_string(getuid());

    for (int look = 0; look < 2; ++look) {
        switch (claimDirectory(dir)) {
            case DirState::kUsable: return dir;
            case DirState::kRefused: return std::string();
            case DirState::kMissing:
                if (mkdir(dir.c_str(), 0700) == 0)
                    return claimDirectory(dir) == DirState::kUsable ? dir : std::string();
                if (errno != EEXIST) return std::string();
                break;  // made by someone else meanwhile: look at it once more
        }
    }
    return std::string();
}

std::string getSessionFilePath(const std::string& sessionId) {
    std::string dir = getSessionDir();
    if (dir.empty()) return dir;
    return dir + "/" + kFilePrefix + sanitizeSessionId(sessionId) + ".json";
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
    const time_t limit = static_cast<time_t>(kSessionIdleLimit.count());
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    const size_t prefixLength = sizeof kFilePrefix - 1;
    while (dirent* entry = readdir(d)) {
        if (std::strncmp(entry->d_name, kFilePrefix, prefixLength) != 0) continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // More than the limit before now: mtime < now - limit, compared without arithmetic
        // on the file's own (arbitrary) time.
        const time_t edge = now.tv_sec - limit;
        if (st.st_mtim.tv_sec < edge || (st.st_mtim.tv_sec == edge && st.st_mtim.tv_nsec < now.tv_nsec))
            (void)unlink(path.c_str());
    }
    closedir(d);
}
