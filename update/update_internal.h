// What the parts of the update share: its SIGTERM watch, its temporary files and the
// installation's view of the backup name. Not part of the module's interface.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kelvra {

namespace update_detail {

// For the length of one update a SIGTERM first ends curl and removes the update's files, and
// then ends the host as it would have at once. Where SIGTERM is not at its default (ignored,
// or handled by someone else), it is left alone.
class TermWatch {
public:
    TermWatch();
    ~TermWatch();
    TermWatch(const TermWatch&) = delete;
    TermWatch& operator=(const TermWatch&) = delete;

private:
    static void release();
    struct sigaction saved_ {};
    bool active_ = false;
};

// Whether a SIGTERM came during the update that is running.
bool terminationRequested();

// A new file named `prefix` + six random characters, created exclusively and never through
// a link, so that no one else has it open.
int createUniqueFile(const std::string& prefix, mode_t mode, std::string& path);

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
bool readAtMost(int fd, uint64_t limit, std::string& out);

// What stands at the backup name. A file (a backup of an installation cut short, or of one
// running now) and a link give way, as does an empty directory; anything else is the user's
// and blocks the installation.
enum class BackupName { Free, File, EmptyDirectory, Blocked };
BackupName backupName(const std::string& backup);
// Files of updates of this executable that were cut short, removed once no running update
// can still be writing them.
void removeLeftovers(const std::string& dir, const std::string& exeName);

}  // namespace update_detail

}  // namespace kelvra
