// The per-user response session store: its directory and its files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sessions.h"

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
// Removes the oldest session files until `bytes` more fit within sessionDirectoryBudget(),
// not counting the file named `replacing` (which the new text replaces). False, and nothing
// removed, when the bytes would not fit even alone, or when there is no directory.
bool makeRoomForSessionFile(uint64_t bytes, const std::string& replacing);
// Rewrites the whole file through a temporary file renamed over it: readers find the old
// file or the new one, never none.
void saveResponseSessionToDisk(const std::string& sessionId, const ResponseChunkSession& session);
// Writes a new session's file; never replaces an existing one. False when the file was
// not written; `exists` then tells whether a file of that name was in the way.
bool createResponseSessionFile(const std::string& sessionId, const ResponseChunkSession& session, bool& exists);
// Sets "lastActivity" of the file in place when its digits keep their length; false when
// that is not possible and the file must be rewritten.
bool touchResponseSessionFile(const std::string& sessionId, MonoTime lastActivity, uint64_t expectedBytes);
bool loadResponseSessionFromDisk(const std::string& sessionId, ResponseChunkSession& session);

// One piece straight from a session file, without reading the rest of it.
struct FilePiece {
    std::string piece;
    uint64_t totalChunks = 0;
    uint64_t fileBytes = 0;
};
enum class PieceLookup {
    kFound,     // `piece` and `totalChunks` filled
    kBadIndex,  // the file is sound but has no such piece
    kMissing,   // no file, or one refused for its owner, mode or type
    kUnsure,    // not the usual shape: the full reader decides
};
PieceLookup readResponsePieceFromDisk(const std::string& sessionId, uint64_t index, FilePiece& out);
void removeResponseSessionFromDisk(const std::string& sessionId);
bool readSessionFileSecure(const std::string& path, std::string& content);
void cleanupExpiredSessionFiles();
