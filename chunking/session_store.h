// The per-user response session store: its directory and its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sessions.h"

namespace kelvra {

// The session directory and every path looked at to find it: the first choice (TMPDIR,
// else the user's private XDG_RUNTIME_DIR, else /tmp), then, only when something other
// than a directory of the user holds that name, the user's cache directory
// (XDG_CACHE_HOME, else ~/.cache). `dir` is empty when none is usable.
struct SessionDirChoice {
    std::string dir;
    std::vector<std::string> tried;
};
SessionDirChoice chooseSessionDir();
std::string getSessionDir();
std::string getSessionFilePath(const std::string& sessionId);
// The file name of a session inside the directory.
std::string sessionFileName(const std::string& sessionId);
// The session directory locked (flock) while this lives, so that the host processes of the
// user check the bound and make their files one after another and never pass it together.
class SessionDirLock {
public:
    explicit SessionDirLock(const std::string& dir);
    ~SessionDirLock();
    SessionDirLock(const SessionDirLock&) = delete;
    SessionDirLock& operator=(const SessionDirLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};
// Under that lock: whether `bytes` more fit within sessionDirectoryBudget() beside the
// files in `dir`, not counting the file named `replacing` (which the new text replaces).
// Expired files are removed on the way; no other file is.
bool roomForSessionFile(const std::string& dir, uint64_t bytes, const std::string& replacing);
// Rewrites the whole file through a temporary file renamed over it: readers find the old
// file or the new one, never none. Nothing changes when the new text would pass the bound.
void saveResponseSessionToDisk(const std::string& sessionId, const ResponseChunkSession& session);
enum class FileCreation {
    kWritten,
    kNameTaken,  // a file of that name is in the way; it is left as it is
    kNoRoom,     // the file would pass the bound beside the files of unexpired replies
    kFailed,     // no usable directory, text that is not UTF-8, or a failed write (full disk,
                 // file-size limit): nothing is left behind
};
// Writes a new session's file; never replaces an existing one.
FileCreation createResponseSessionFile(const std::string& sessionId, const ResponseChunkSession& session);
// Sets "lastActivity" of the file in place when its digits keep their length; false when
// that is not possible and the file must be rewritten.
bool touchResponseSessionFile(const std::string& sessionId, MonoTime lastActivity, uint64_t expectedBytes);
bool loadResponseSessionFromDisk(const std::string& sessionId, ResponseChunkSession& session);

// One piece straight from a session file, without reading the rest of it.
struct FilePiece {
    std::string piece;
    uint64_t totalPieces = 0;
    uint64_t fileBytes = 0;
};
enum class PieceLookup {
    kFound,     // `piece` and `totalPieces` filled
    kBadIndex,  // the file is sound but has no such piece
    kMissing,   // no file, or one refused for its owner, mode or type
    kUnsure,    // not the usual shape: the full reader decides
};
PieceLookup readResponsePieceFromDisk(const std::string& sessionId, uint64_t index, FilePiece& out);
void removeResponseSessionFromDisk(const std::string& sessionId);
bool readSessionFileSecure(const std::string& path, std::string& content);
void cleanupExpiredSessionFiles();

}  // namespace kelvra
