#include "chunking_internal.h"
#include "json_text.h"

using namespace chunking_detail;

std::map<std::string, ResponseChunkSession> responseChunkSessions;

namespace {
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::vector<std::string> splitResponseIntoChunks(const std::string& text, size_t pieceSize) {
    std::vector<std::string> pieces;
    if (pieceSize == 0) pieceSize = 1;
    pieces.reserve(text.size() / pieceSize + 1);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.size() - pos <= pieceSize ? text.size() : pos + pieceSize;
        // A cut inside a UTF-8 sequence moves back to its lead byte (at most three bytes),
        // so every piece can travel in a JSON string. Bytes that are no valid UTF-8 are
        // cut where they fall.
        if (end < text.size()) {
            size_t cut = end;
            for (int back = 0; back < 3 && cut > pos && isContinuation(text[cut]); ++back) --cut;
            if (cut > pos && !isContinuation(text[cut])) end = cut;
        }
        pieces.emplace_back(text, pos, end - pos);
        pos = end;
    }
    return pieces;
}

std::string generateResponseSessionId() {
    static int32_t sequence = 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(monotonicNow().time_since_epoch()).count();
    sequence = static_cast<int32_t>(static_cast<uint32_t>(sequence) + 1u);
    return "resp_" + std::to_string(ms) + "_" + std::to_string(sequence);
}

json createChunkedResponseFromText(std::string serialized) {
    const size_t totalSize = serialized.size();
    std::string id = generateResponseSessionId();
    std::vector<std::string> pieces = splitResponseIntoChunks(serialized, kResponsePieceSize);
    std::string().swap(serialized);

    json first{{"success", true},
               {"chunked_response", true},
               {"response_session_id", id},
               {"chunk_index", 0},
               {"total_chunks", pieces.size()},
               {"data", pieces.empty() ? std::string() : pieces.front()},
               {"chunk_size", pieces.empty() ? 0 : pieces.front().size()},
               {"total_size", totalSize}};
    if (pieces.empty()) return first;

    ResponseChunkSession& session = responseChunkSessions[id];
    session.responseSessionId = id;
    session.totalChunks = pieces.size();
    session.responseChunks = std::move(pieces);
    session.lastActivity = monotonicNow();
    saveResponseSessionToDisk(id, session);
    return first;
}

json createChunkedResponse(const json& reply) { return createChunkedResponseFromText(toCompactJson(reply)); }

json handleGetChunk(const json& request) {
    MonoTime now = monotonicNow();
    for (auto it = responseChunkSessions.begin(); it != responseChunkSessions.end();) {
        if (idleTooLong(it->second.lastActivity, now))
            it = responseChunkSessions.erase(it);
        else
            ++it;
    }
    cleanupExpiredSessionFiles();

    const json* sessionId = member(request, "response_session_id");
    if (!sessionId || !sessionId->is_string()) return errorReply("ERR_MISSING_RESPONSE_SESSION_ID");
    const json* chunkIndex = member(request, "chunk_index");
    if (!chunkIndex || !chunkIndex->is_number()) return errorReply("ERR_MISSING_RESPONSE_CHUNK_INDEX");
    const auto& id = sessionId->get_ref<const std::string&>();
    const uint64_t index = readUnsigned64(*chunkIndex);

    auto it = responseChunkSessions.find(id);
    if (it == responseChunkSessions.end()) {
        ResponseChunkSession loaded;
        if (!loadResponseSessionFromDisk(id, loaded)) return errorReply("ERR_RESPONSE_SESSION_NOT_FOUND");
        it = responseChunkSessions.emplace(id, std::move(loaded)).first;
    }
    ResponseChunkSession& session = it->second;
    if (index >= session.totalChunks || index >= session.responseChunks.size())
        return errorReply("ERR_INVALID_RESPONSE_CHUNK_INDEX");

    session.lastActivity = monotonicNow();
    std::string& piece = session.responseChunks[index];
    json reply{{"success", true},
               {"response_session_id", id},
               {"chunk_index", index},
               {"total_chunks", session.totalChunks},
               {"chunk_size", piece.size()}};
    if (index == session.totalChunks - 1) {
        reply["data"] = std::move(piece);
        reply["last_chunk"] = true;
        responseChunkSessions.erase(it);
        removeResponseSessionFromDisk(id);
    } else {
        reply["data"] = piece;
        saveResponseSessionToDisk(id, session);
    }
    return reply;
}
