#include <string.h>

#include "chunking_internal.h"
#include "handlers.h"

using namespace chunking_detail;

std::map<std::string, ChunkSession> activeSessions;

ChunkSession::~ChunkSession() {
    if (!pin.empty()) explicit_bzero(pin.data(), pin.size());
    pin.clear();
}

namespace {

using Handler = json (*)(const json&);

Handler handlerFor(const std::string& finalType) {
    static const std::pair<const char*, Handler> table[] = {
        {"sign", handleSign},
        {"sign-hash", handleSignHash},
        {"attached-sign", handleAttachedSign},
        {"add-sign", handleAddSign},
        {"add-attached-sign", handleAddAttachedSign},
        {"simple-sign", handleSimpleSign},
        {"hash", handleHash},
        {"verify-sign", handleVerifySign},
        {"verify-attached-sign", handleVerifyAttachedSign},
        {"verify-hash", handleVerifyHash},
        {"verify-simple-sign", handleVerifySimpleSign},
        {"verify-certificate", handleVerifyCertificate},
    };
    for (const auto& [name, handler] : table)
        if (finalType == name) return handler;
    return nullptr;
}

// Copies an optional text member straight into place (no temporary holding a PIN).
void takeText(const json& request, const char* name, std::string& into) {
    const json* value = member(request, name);
    if (value && value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        into.assign(text.data(), text.size());
    }
}

// Wipes the PIN of a rebuilt request once its handler has returned or thrown.
struct RequestPinWipe {
    json& request;
    ~RequestPinWipe() {
        auto it = request.find("pin");
        if (it != request.end() && it->is_string()) {
            auto& pin = it->get_ref<std::string&>();
            if (!pin.empty()) explicit_bzero(pin.data(), pin.size());
        }
    }
};

json completeSession(ChunkSession& session) {
    json reply;
    if (Handler handler = handlerFor(session.finalType)) {
        // Joined once; each piece is released as soon as it is copied.
        std::string joined;
        joined.reserve(session.totalSize);
        for (auto& piece : session.chunks) {
            joined += piece;
            std::string().swap(piece);
        }
        json request = json::object();
        RequestPinWipe wipe{request};
        request["type"] = session.finalType;
        request["data"] = std::move(joined);
        if (!session.container.empty()) request["container"] = session.container;
        if (!session.pin.empty()) request["pin"] = session.pin;
        if (!session.signature.empty()) request["signature"] = session.signature;
        if (!session.certificate.empty()) request["certificate"] = session.certificate;
        reply = handler(request);
    } else {
        reply = errorReply("ERR_UNSUPPORTED_FINAL_TYPE");
    }
    reply["chunks_processed"] = true;
    reply["session_id"] = session.sessionId;
    return reply;
}

}  // namespace

void cleanupExpiredSessions() {
    MonoTime now = monotonicNow();
    for (auto it = activeSessions.begin(); it != activeSessions.end();) {
        if (idleTooLong(it->second.lastActivity, now))
            it = activeSessions.erase(it);
        else
            ++it;
    }
    cleanupExpiredSessionFiles();
}

json handleChunk(const json& request) {
    cleanupExpiredSessions();

    const json* sessionId = member(request, "session_id");
    if (!sessionId || !sessionId->is_string()) return errorReply("ERR_MISSING_SESSION_ID");
    const json* chunkIndex = member(request, "chunk_index");
    if (!chunkIndex || !chunkIndex->is_number()) return errorReply("ERR_MISSING_CHUNK_INDEX");
    const json* totalChunks = member(request, "total_chunks");
    if (!totalChunks || !totalChunks->is_number()) return errorReply("ERR_MISSING_TOTAL_CHUNKS");
    const json* data = member(request, "data");
    if (!data || !data->is_string()) return errorReply("ERR_MISSING_CHUNK_DATA");
    const json* finalType = member(request, "final_type");
    if (!finalType || !finalType->is_string()) return errorReply("ERR_MISSING_FINAL_TYPE");

    const uint64_t index = readUnsigned64(*chunkIndex);
    const uint64_t total = readUnsigned64(*totalChunks);
    if (index >= total) return errorReply("ERR_INVALID_CHUNK_PARAMS");
    if (total > kMaxChunksPerSession) return errorReply("ERR_TOO_MANY_CHUNKS");

    const auto& id = sessionId->get_ref<const std::string&>();
    const auto& type = finalType->get_ref<const std::string&>();
    auto it = activeSessions.find(id);
    if (it == activeSessions.end()) {
        if (activeSessions.size() >= kMaxChunkSessions) return errorReply("ERR_TOO_MANY_SESSIONS");
        // Every slot is set up here, before the session enters the map.
        ChunkSession fresh;
        fresh.sessionId = id;
        fresh.finalType = type;
        fresh.totalChunks = total;
        fresh.chunks.resize(total);
        fresh.received.assign(total, false);
        fresh.lastActivity = monotonicNow();
        it = activeSessions.emplace(id, std::move(fresh)).first;
        ChunkSession& s = it->second;
        takeText(request, "container", s.container);
        takeText(request, "pin", s.pin);
        takeText(request, "signature", s.signature);
        takeText(request, "certificate", s.certificate);
    } else {
        if (it->second.totalChunks != total) return errorReply("ERR_CHUNK_COUNT_MISMATCH");
        if (it->second.finalType != type) return errorReply("ERR_FINAL_TYPE_MISMATCH");
    }

    ChunkSession& session = it->second;
    if (session.received[index]) return errorReply("ERR_CHUNK_ALREADY_RECEIVED");
    const auto& text = data->get_ref<const std::string&>();
    if (session.totalSize + text.size() > kMaxChunkSessionBytes) {
        activeSessions.erase(it);
        return errorReply("ERR_SESSION_TOO_LARGE");
    }

    session.chunks[index] = text;
    session.received[index] = true;
    session.receivedChunks += 1;
    session.totalSize += text.size();
    session.lastActivity = monotonicNow();

    if (session.receivedChunks < session.totalChunks) {
        return json{{"success", true},
                    {"session_id", session.sessionId},
                    {"chunks_received", session.receivedChunks},
                    {"chunks_total", session.totalChunks},
                    {"chunks_remaining", session.totalChunks - session.receivedChunks}};
    }

    // Out of the map before the handler runs: whatever it returns or throws, the
    // session is gone and its PIN wiped.
    auto node = activeSessions.extract(it);
    return completeSession(node.mapped());
}
