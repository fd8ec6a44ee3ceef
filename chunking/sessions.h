// Inbound chunk sessions and response sessions: what they hold, their maps and limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "seams.h"

inline constexpr uint64_t kMaxChunksPerSession = 100000;
inline constexpr size_t kMaxChunkSessions = 64;
inline constexpr uint64_t kMaxChunkSessionBytes = 5368709120ULL;  // 5 GiB
inline constexpr std::chrono::seconds kSessionIdleLimit{300};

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
