#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "chunking_internal.h"
#include "json_text.h"

namespace kelvra {

using namespace chunking_detail;

std::map<std::string, ResponseChunkSession> responseChunkSessions;

namespace {

constexpr char kIdPrefix[] = "resp_";
constexpr size_t kIdRandomBytes = 16;
// A clash of identifiers is a clash of 128 random bits; a few tries are more than enough.
constexpr int kCreateAttempts = 4;

bool allDigits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

uint64_t sessionBytes(const ResponseChunkSession& s) { return s.responseChunks.heldBytes(); }

// A session may leave memory only while its file, as this process last wrote or read it,
// is still there to serve it.
bool fileStillThere(const std::string& id, const ResponseChunkSession& session) {
    if (session.fileBytes == 0) return false;
    const std::string path = getSessionFilePath(id);
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != session.fileBytes) {
        session.fileBytes = 0;  // gone or changed: memory holds the only copy
        return false;
    }
    return true;
}

// Makes `extra` bytes fit beside the sessions in memory: the least recently served sessions
// that have a file leave memory (their files still serve them); a session without one stays
// until it is served or expires. False when the room cannot be made.
bool keepResponsesWithinBudget(uint64_t extra = 0) {
    if (responseChunkSessions.empty() && extra == 0) return true;  // a fresh process serving from a file
    uint64_t total = responseSessionBytes();
    const uint64_t budget = responseMemoryBudget();
    if (total <= budget && extra <= budget - total) return true;
    std::vector<std::map<std::string, ResponseChunkSession>::iterator> order;
    for (auto it = responseChunkSessions.begin(); it != responseChunkSessions.end(); ++it) order.push_back(it);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a->second.lastActivity < b->second.lastActivity; });
    for (auto it : order) {
        if (total <= budget && extra <= budget - total) break;
        if (!fileStillThere(it->first, it->second)) continue;
        total -= sessionBytes(it->second);
        responseChunkSessions.erase(it);
    }
    return total <= budget && extra <= budget - total;
}

// Whatever path a request takes, memory ends within the budget as far as files allow.
struct BudgetOnExit {
    ~BudgetOnExit() {
        try {
            keepResponsesWithinBudget();
        } catch (const std::exception&) {
            // No memory even for the bookkeeping: the next request tries again.
        }
    }
};

// Drops sessions idle too long from memory, and expired files from the directory.
void expireResponseSessions() {
    dropIdleSessions(responseChunkSessions);
    cleanupExpiredSessionFiles();
}

// After a piece other than the last: the file gets the new time, in place when it can.
void recordActivity(const std::string& id, const ResponseChunkSession& session) {
    if (!touchResponseSessionFile(id, session.lastActivity, session.fileBytes)) saveResponseSessionToDisk(id, session);
}

// A piece for a reply, with room behind it for the reply's other members: the writer then
// frames a clean piece where it lies instead of copying it once more.
std::string pieceCopy(std::string_view piece) {
    constexpr size_t kReplyRoom = 256;
    std::string copy;
    copy.reserve(piece.size() + kReplyRoom);
    copy.assign(piece);
    return copy;
}

json pieceReply(const std::string& id, uint64_t index, uint64_t total, std::string&& piece) {
    json reply = successReply(
        {{"response_session_id", id}, {"chunk_index", index}, {"total_chunks", total}, {"chunk_size", piece.size()}});
    reply["data"] = std::move(piece);
    if (index == total - 1) reply["last_chunk"] = true;
    return reply;
}

// A piece read straight from the file of a session this process does not hold.
json pieceFromFile(const std::string& id, uint64_t index, FilePiece& found) {
    const MonoTime now = monotonicNow();
    if (index == found.totalPieces - 1) {
        removeResponseSessionFromDisk(id);
    } else if (!touchResponseSessionFile(id, now, found.fileBytes)) {
        // The time needs more digits (or the file changed): rewrite it whole, as a holder would.
        ResponseChunkSession loaded;
        if (loadResponseSessionFromDisk(id, loaded)) {
            loaded.lastActivity = now;
            saveResponseSessionToDisk(id, loaded);
        }
    }
    return pieceReply(id, index, found.totalPieces, std::move(found.piece));
}

}  // namespace

std::string generateResponseSessionId() {
    static int32_t sequence = 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(monotonicNow().time_since_epoch()).count();
    sequence = static_cast<int32_t>(static_cast<uint32_t>(sequence) + 1u);
    return kIdPrefix + std::to_string(ms) + "_" + std::to_string(sequence) + "_" + randomHex(kIdRandomBytes);
}

bool isResponseSessionId(const std::string& id) {
    constexpr size_t prefix = sizeof kIdPrefix - 1, randomDigits = 2 * kIdRandomBytes;
    if (id.size() > 96 || id.compare(0, prefix, kIdPrefix) != 0) return false;
    const size_t first = id.find('_', prefix);
    if (first == std::string::npos || !allDigits(id, prefix, first)) return false;
    const size_t second = id.find('_', first + 1);
    // resp_<ms>_<n>, as made before the random part was added.
    if (second == std::string::npos) return allDigits(id, first + 1, id.size());
    if (!allDigits(id, first + 1, second)) return false;
    if (id.size() - second - 1 != randomDigits) return false;
    for (size_t i = second + 1; i < id.size(); ++i)
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
    return true;
}

uint64_t responseSessionBytes() {
    uint64_t total = 0;
    for (const auto& entry : responseChunkSessions) total += sessionBytes(entry.second);
    return total;
}

json createChunkedResponseFromText(std::string serialized) {
    expireResponseSessions();
    const size_t totalSize = serialized.size();
    std::vector<uint8_t> forms;
    ResponsePieces pieces = cutResponse(std::move(serialized), kResponsePieceSize, kResponsePieceEscapedSize, &forms);
    if (pieces.empty())
        return successReply({{"chunked_response", true},
                             {"response_session_id", generateResponseSessionId()},
                             {"chunk_index", 0},
                             {"total_chunks", 0},
                             {"data", ""},
                             {"chunk_size", 0},
                             {"total_size", 0}});

    ResponseChunkSession session;
    session.totalChunks = pieces.size();
    session.responseChunks = std::move(pieces);
    session.pieceForms = std::move(forms);
    session.lastActivity = monotonicNow();
    // A new session never takes the place of another one's file: on a clash it takes
    // another identifier. Without a usable store it lives in memory only.
    FileCreation file = FileCreation::kFailed;
    for (int attempt = 0;; ++attempt) {
        session.responseSessionId = generateResponseSessionId();
        file = createResponseSessionFile(session.responseSessionId, session);
        if (file != FileCreation::kNameTaken || attempt + 1 == kCreateAttempts) break;
    }
    // The files of unexpired replies fill the bound: none of them is given up for this one,
    // and this one is promised no piece.
    if (file == FileCreation::kNoRoom) return errorReply("ERR_OUT_OF_MEMORY");
    // Without a file the reply lives in memory only: promise no pieces that could not be kept.
    if (file != FileCreation::kWritten) {
        session.fileBytes = 0;
        if (!keepResponsesWithinBudget(sessionBytes(session))) return errorReply("ERR_OUT_OF_MEMORY");
    }
    const std::string id = session.responseSessionId;
    const std::string_view piece0 = session.responseChunks.piece(0);
    json first = successReply({{"chunked_response", true},
                               {"response_session_id", id},
                               {"chunk_index", 0},
                               {"total_chunks", session.totalChunks},
                               {"chunk_size", piece0.size()},
                               {"total_size", totalSize}});
    first["data"] = pieceCopy(piece0);
    responseChunkSessions.insert_or_assign(id, std::move(session));
    keepResponsesWithinBudget();
    return first;
}

json createChunkedResponse(const json& reply) { return createChunkedResponseFromText(toCompactJson(reply)); }

json handleGetChunk(const json& request) {
    BudgetOnExit budget;
    expireResponseSessions();

    static constexpr Required kMembers[] = {{"response_session_id", "ERR_MISSING_RESPONSE_SESSION_ID"},
                                            {"chunk_index", "ERR_MISSING_RESPONSE_CHUNK_INDEX"}};
    const json* members[std::size(kMembers)];
    if (const char* missing = findRequired(request, kMembers, members)) return errorReply(missing);
    const json *sessionId = members[0], *chunkIndex = members[1];
    const auto& id = sessionId->get_ref<const std::string&>();
    const uint64_t index = readUnsigned64(*chunkIndex);
    // Only identifiers the host makes: any other would name some session's file under a
    // second key and load another copy of it.
    if (!isResponseSessionId(id)) return errorReply("ERR_RESPONSE_SESSION_NOT_FOUND");

    auto it = responseChunkSessions.find(id);
    if (it == responseChunkSessions.end()) {
        // Not held here: the piece alone from the file, when the file has the usual shape.
        FilePiece found;
        switch (readResponsePieceFromDisk(id, index, found)) {
            case PieceLookup::kMissing: return errorReply("ERR_RESPONSE_SESSION_NOT_FOUND");
            case PieceLookup::kBadIndex: return errorReply("ERR_INVALID_RESPONSE_CHUNK_INDEX");
            case PieceLookup::kFound: return pieceFromFile(id, index, found);
            case PieceLookup::kUnsure: break;
        }
        ResponseChunkSession loaded;
        if (!loadResponseSessionFromDisk(id, loaded)) return errorReply("ERR_RESPONSE_SESSION_NOT_FOUND");
        // Kept only to serve a piece: a wrong index must not fill memory with whole files.
        if (index >= loaded.totalChunks || index >= loaded.responseChunks.size())
            return errorReply("ERR_INVALID_RESPONSE_CHUNK_INDEX");
        it = responseChunkSessions.insert_or_assign(id, std::move(loaded)).first;
    }
    ResponseChunkSession& session = it->second;
    if (index >= session.totalChunks || index >= session.responseChunks.size())
        return errorReply("ERR_INVALID_RESPONSE_CHUNK_INDEX");

    session.lastActivity = monotonicNow();
    const uint64_t total = session.totalChunks;
    if (index == total - 1) {
        json reply = pieceReply(id, index, total, session.responseChunks.release(index));
        responseChunkSessions.erase(it);
        removeResponseSessionFromDisk(id);
        return reply;
    }
    json reply = pieceReply(id, index, total, pieceCopy(session.responseChunks.piece(index)));
    recordActivity(id, session);
    return reply;
}

}  // namespace kelvra
