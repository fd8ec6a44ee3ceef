// Installation: temporary files of an update, the release written beside the executable and
// renamed over it with the old one kept as the backup until then, and what cut-short updates
// left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "fd_io.h"
#include "update.h"
#include "update_internal.h"
#include "update_key.h"

namespace kelvra {

namespace update_detail {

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

bool readAtMost(int fd, uint64_t limit, std::string& out) {
    out.clear();
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > limit) return false;
    char block[8192];
    for (off_t at = 0;;) {
        const ssize_t n = fdio::preadSome(fd, block, sizeof block, at);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(block, static_cast<size_t>(n));
        if (out.size() > limit) return false;
        at += n;
    }
}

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

namespace {

// `prefix` and the six letters or digits that createUniqueFile adds, nothing else.
bool isTemporaryName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

}  // namespace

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

}  // namespace update_detail

using namespace update_detail;

namespace {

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
        const ssize_t n = fdio::readSome(fd, block, sizeof block);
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
    bool written = fdio::writeFull(fd, bytes.data(), bytes.size()) && fsync(fd) == 0 && fchmod(fd, 0755) == 0;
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

}  // namespace kelvra
