// Inbound chunk sessions, chunked replies and the per-user response session store.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

inline constexpr size_t kChunkedReplyThreshold = 819200;
inline constexpr size_t kResponsePieceSize = 716800;
// A piece once escaped inside a JSON string: what leaves room for the members around it, so
// that no first or "get-chunk" reply exceeds the threshold (and none is chunked again).
inline constexpr size_t kResponsePieceEscapedSize = kChunkedReplyThreshold - 1024;

// What a completed chunk session may run, handed in by the host from its route table:
// chunking itself knows no handler. `supports` tells whether a chunk session may finish with
// a type; `run` runs a rebuilt request of such a type (its "type" member names it).
struct FinalRequests {
    bool (*supports)(const std::string& type);
    json (*run)(const json& request);
};

json handleChunk(const json& request, const FinalRequests& finalRequests);
json handleGetChunk(const json& request);

// The writer calls this with the compact text it has already made (longer than the
// threshold); returns the first reply.
json createChunkedResponseFromText(std::string serialized);
json createChunkedResponse(const json& reply);


// ---- Limits -------------------------------------------------------------------------------

inline constexpr uint64_t kMaxChunksPerSession = 100000;
inline constexpr size_t kMaxChunkSessions = 64;
inline constexpr uint64_t kMaxChunkSessionBytes = 5368709120ULL;  // 5 GiB
inline constexpr std::chrono::seconds kSessionIdleLimit{300};

using MonoTime = std::chrono::steady_clock::time_point;

// ---- Inbound chunk sessions ---------------------------------------------------------------

struct ChunkSession {
    std::string sessionId;
    std::string finalType;
    std::string container;
    std::string pin;
    std::string signature;
    std::string certificate;
    // Only the chunks received: a session announcing 100000 chunks costs nothing until
    // they come. An empty chunk has its (empty) entry, so it counts once.
    std::map<uint64_t, std::string> chunks;
    uint64_t totalChunks = 0;
    uint64_t receivedChunks = 0;
    uint64_t totalSize = 0;
    MonoTime lastActivity{};
    // What the session holds against the budget of all inbound sessions.
    uint64_t chargedBytes = 0;

    ChunkSession() = default;
    ChunkSession(ChunkSession&&) = default;
    ChunkSession& operator=(ChunkSession&&) = delete;
    ChunkSession(const ChunkSession&) = delete;
    ChunkSession& operator=(const ChunkSession&) = delete;
    // Wipes the PIN however the session ends: completed, too large, expired or at exit.
    ~ChunkSession();
};

extern std::map<std::string, ChunkSession> activeSessions;

void cleanupExpiredSessions();
// Bytes charged to all inbound sessions together.
uint64_t inboundSessionBytes();

// ---- Response sessions --------------------------------------------------------------------

struct ResponseChunkSession {
    std::string responseSessionId;
    std::vector<std::string> responseChunks;
    uint64_t totalChunks = 0;
    MonoTime lastActivity{};

    // Per piece, how it goes into a JSON string; filled by the first save or by reading the
    // file. Pieces never change, so every save writes clean pieces straight from memory.
    mutable std::vector<uint8_t> pieceForms;
    // Byte length of the file this process last wrote for the session; 0 when none.
    mutable uint64_t fileBytes = 0;
};

extern std::map<std::string, ResponseChunkSession> responseChunkSessions;

// Pieces of at most pieceSize bytes, never cut inside a UTF-8 sequence, each at most
// escapedLimit bytes once written inside a JSON string.
std::vector<std::string> splitResponseIntoChunks(const std::string& text, size_t pieceSize,
                                                 size_t escapedLimit = SIZE_MAX);
std::string generateResponseSessionId();
// True for identifiers of the form the host makes, resp_<ms>_<counter>_<32 hex digits>, and
// of the form earlier versions made, resp_<ms>_<counter>: each names only its own file.
bool isResponseSessionId(const std::string& id);
// Bytes of pieces held in memory by all response sessions together.
uint64_t responseSessionBytes();

// ---- Session store ------------------------------------------------------------------------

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

// ---- Numbers and clocks -------------------------------------------------------------------

// A JSON number as an unsigned 64-bit integer: negative integers wrap, a fraction is dropped,
// negative floating values give 0 and floating values at or above 2^64 the largest value.
uint64_t readUnsigned64(const json& number);
// A JSON number as a signed 64-bit integer; floating values saturate.
int64_t readSigned64(const json& number);

MonoTime monotonicNow();
timespec wallNow();

// Unit tests replace the clocks here; nullptr restores the real ones. The host never calls it.
using MonotonicClockFn = MonoTime (*)();
using WallClockFn = timespec (*)();
void setChunkingClocksForTesting(MonotonicClockFn monotonic, WallClockFn wall);

// Fills the buffer from the system's random source (getrandom).
void randomBytes(void* buffer, size_t size);
// That many random bytes as lower-case hex digits.
std::string randomHex(size_t bytes);
using RandomFn = void (*)(void*, size_t);
void setChunkingRandomForTesting(RandomFn random);

// ---- Memory budgets -----------------------------------------------------------------------

// The memory the process may use: the least of physical memory, its address-space limit
// and the limits of its control groups.
uint64_t processMemoryLimit();
// All inbound sessions together: a quarter of that, since completing a session takes about
// twice its size again (the joined text, the decoded bytes and the result).
uint64_t inboundSessionBudget();
// Pieces of response sessions kept in memory: an eighth; beyond it the oldest of those that
// have a file live on disk only. A session without a file is never dropped before it is
// served or expires; a new reply that can be neither kept within it nor written to a file
// is refused (ERR_OUT_OF_MEMORY).
uint64_t responseMemoryBudget();
// All session files together: a quarter, as for inbound sessions (under XDG_RUNTIME_DIR the
// files sit in memory too). The oldest files make room for a new one.
uint64_t sessionDirectoryBudget();
// Unit tests set the budgets here; 0 restores the computed ones.
void setChunkingBudgetsForTesting(uint64_t inbound, uint64_t response, uint64_t directory = 0);
