// Inbound chunk sessions and response sessions: what they hold, their maps and limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "seams.h"

namespace kelvra {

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
    // "recipients" and "algorithm" of the creating chunk, whatever their JSON type, for the
    // handler to judge; null when it had none.
    nlohmann::json recipients;
    nlohmann::json algorithm;
    // Only the chunks received: a session announcing 100000 chunks costs nothing until
    // they come. An empty chunk has its (empty) entry, so it counts once.
    std::map<uint64_t, std::string> chunks;
    uint64_t totalChunks = 0;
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

    uint64_t receivedChunks() const { return chunks.size(); }
};

extern std::map<std::string, ChunkSession> activeSessions;

void cleanupExpiredSessions();
// Bytes charged to all inbound sessions together.
uint64_t inboundSessionBytes();

// ---- Response sessions --------------------------------------------------------------------

// The pieces of one reply: its text, held once, and where each piece ends. A piece is a
// view into the text; cutting a reply copies nothing.
class ResponsePieces {
public:
    ResponsePieces() = default;
    // Keeps `text` as the storage; `ends` are the pieces' end offsets, ascending, the last at
    // the text's end.
    ResponsePieces(std::string text, std::vector<size_t> ends);
    // Pieces given one by one, copied into one text (a session read from its file).
    explicit ResponsePieces(const std::vector<std::string>& pieces);

    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view piece(size_t i) const {
        const size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }
    std::string_view operator[](size_t i) const { return piece(i); }
    // The pieces joined: the whole reply.
    std::string_view text() const { return text_; }
    // What the storage takes in memory: the text's allocation.
    uint64_t heldBytes() const { return text_.capacity(); }

    void reserve(size_t bytes, size_t pieces);
    void append(std::string_view piece);
    // Gives up the storage as a string holding piece i alone: the last piece served leaves
    // in memory already touched, not in a fresh copy. Empty afterwards.
    std::string release(size_t i);

    bool operator==(const ResponsePieces& other) const { return ends_ == other.ends_ && text_ == other.text_; }
    bool operator!=(const ResponsePieces& other) const { return !(*this == other); }

private:
    std::string text_;
    std::vector<size_t> ends_;
};

struct ResponseChunkSession {
    std::string responseSessionId;
    ResponsePieces responseChunks;
    uint64_t totalChunks = 0;
    MonoTime lastActivity{};

    // Per piece, how it goes into a JSON string; filled when the reply is cut, else by the
    // first save. Pieces never change, so every save writes clean pieces straight from memory.
    mutable std::vector<uint8_t> pieceForms;
    // Byte length of the file this process last wrote for the session; 0 when none.
    mutable uint64_t fileBytes = 0;
};

extern std::map<std::string, ResponseChunkSession> responseChunkSessions;

// Pieces of at most pieceSize bytes, never cut inside a UTF-8 sequence, each at most
// escapedLimit bytes once written inside a JSON string.
std::vector<std::string> splitResponseIntoChunks(const std::string& text, size_t pieceSize,
                                                 size_t escapedLimit = SIZE_MAX);
// The same cuts as end offsets; `forms`, when given, gets each piece's JsonStringForm.
std::vector<size_t> responsePieceEnds(std::string_view text, size_t pieceSize, size_t escapedLimit,
                                      std::vector<uint8_t>* forms = nullptr);
// The text cut as splitResponseIntoChunks cuts it, kept whole as the pieces' storage.
ResponsePieces cutResponse(std::string text, size_t pieceSize, size_t escapedLimit,
                           std::vector<uint8_t>* forms = nullptr);
std::string generateResponseSessionId();
// True for identifiers of the form the host makes, resp_<ms>_<counter>_<32 hex digits>, and
// of the form earlier versions made, resp_<ms>_<counter>: each names only its own file.
bool isResponseSessionId(const std::string& id);
// Bytes of reply text held in memory by all response sessions together.
uint64_t responseSessionBytes();

}  // namespace kelvra
