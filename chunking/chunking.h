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

json handleChunk(const json& request);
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
    std::vector<std::string> chunks;
    // Receipt is kept apart from the text so that an empty chunk counts once.
    std::vector<bool> received;
    uint64_t totalChunks = 0;
    uint64_t receivedChunks = 0;
    uint64_t totalSize = 0;
    MonoTime lastActivity{};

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

// ---- Response sessions --------------------------------------------------------------------

struct ResponseChunkSession {
    std::string responseSessionId;
    std::vector<std::string> responseChunks;
    uint64_t totalChunks = 0;
    MonoTime lastActivity{};

    // Per piece, how it goes into a JSON string; filled by the first save or by reading the
    // file. Pieces never change, so every save writes clean pieces straight from memory.
    mutable std::vector<uint8_t> pieceForms;
};

extern std::map<std::string, ResponseChunkSession> responseChunkSessions;

std::vector<std::string> splitResponseIntoChunks(const std::string& text, size_t pieceSize);
std::string generateResponseSessionId();

// ---- Session store ------------------------------------------------------------------------

std::string getSessionDir();
std::string getSessionFilePath(const std::string& sessionId);
void saveResponseSessionToDisk(const std::string& sessionId, const ResponseChunkSession& session);
bool loadResponseSessionFromDisk(const std::string& sessionId, ResponseChunkSession& session);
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
