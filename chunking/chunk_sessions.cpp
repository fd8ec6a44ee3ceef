#include <iterator>

#include "chunking_internal.h"
#include "pin_wipe.h"
#include "wipe.h"

namespace kelvra {

using namespace chunking_detail;

std::map<std::string, ChunkSession> activeSessions;

ChunkSession::~ChunkSession() { secure_wipe(pin); }

uint64_t inboundSessionBytes() {
    uint64_t total = 0;
    for (const auto& entry : activeSessions) total += entry.second.chargedBytes;
    return total;
}

namespace {

// Copies an optional text member straight into place (no temporary holding a PIN).
void takeText(const json& request, const char* name, std::string& into) {
    const json* value = member(request, name);
    if (value && value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        into.assign(text.data(), text.size());
    }
}

// Copies an optional member of any JSON type.
void takeValue(const json& request, const char* name, json& into) {
    if (const json* value = member(request, name)) into = *value;
}

// What a copied member holds, about.
uint64_t valueBytes(const json& value) { return value.is_null() ? 0 : value.dump().size(); }

// What a stored chunk costs besides its text: the map node and the string in it.
constexpr uint64_t kSlotOverhead = 96;

json completeSession(ChunkSession& session, const FinalRequests& finalRequests) {
    json reply;
    if (finalRequests.supports(session.finalType)) {
        // Joined once; each chunk is released as soon as it is copied. A large text may
        // become the reply's, as a request's body does.
        std::string joined;
        joined.reserve(requestTextCapacity(session.totalSize));
        for (auto& entry : session.chunks) {
            joined += entry.second;
            std::string().swap(entry.second);
        }
        json request = json::object();
        RequestPinWipe wipe(request);
        request["type"] = session.finalType;
        request["data"] = std::move(joined);
        if (!session.container.empty()) request["container"] = session.container;
        if (!session.pin.empty()) {
            // Copied once into a string of its own size, which the wipe above erases.
            auto& pin = request["pin"];
            pin = json::string_t();
            pin.get_ref<std::string&>().assign(session.pin.data(), session.pin.size());
        }
        if (!session.signature.empty()) request["signature"] = session.signature;
        if (!session.certificate.empty()) request["certificate"] = session.certificate;
        if (!session.recipients.is_null()) request["recipients"] = std::move(session.recipients);
        if (!session.algorithm.is_null()) request["algorithm"] = std::move(session.algorithm);
        reply = finalRequests.run(request);
    } else {
        reply = errorReply("ERR_UNSUPPORTED_FINAL_TYPE");
    }
    reply["chunks_processed"] = true;
    reply["session_id"] = session.sessionId;
    return reply;
}

}  // namespace

void cleanupExpiredSessions() {
    dropIdleSessions(activeSessions);
    cleanupExpiredSessionFiles();
}

json handleChunk(const json& request, const FinalRequests& finalRequests) {
    cleanupExpiredSessions();

    static constexpr Required kMembers[] = {{"session_id", "ERR_MISSING_SESSION_ID"},
                                            {"chunk_index", "ERR_MISSING_CHUNK_INDEX"},
                                            {"total_chunks", "ERR_MISSING_TOTAL_CHUNKS"},
                                            {"data", "ERR_MISSING_CHUNK_DATA"},
                                            {"final_type", "ERR_MISSING_FINAL_TYPE"}};
    const json* found[std::size(kMembers)];
    if (const char* missing = findRequired(request, kMembers, found)) return errorReply(missing);
    const json *sessionId = found[0], *chunkIndex = found[1], *totalChunks = found[2], *data = found[3],
               *finalType = found[4];

    const uint64_t index = readUnsigned64(*chunkIndex);
    const uint64_t total = readUnsigned64(*totalChunks);
    if (index >= total) return errorReply("ERR_INVALID_CHUNK_PARAMS");
    if (total > kMaxChunksPerSession) return errorReply("ERR_TOO_MANY_CHUNKS");

    const auto& id = sessionId->get_ref<const std::string&>();
    const auto& type = finalType->get_ref<const std::string&>();
    auto it = activeSessions.find(id);
    if (it == activeSessions.end()) {
        if (activeSessions.size() >= kMaxChunkSessions) return errorReply("ERR_TOO_MANY_SESSIONS");
        ChunkSession fresh;
        fresh.sessionId = id;
        fresh.finalType = type;
        fresh.totalChunks = total;
        fresh.lastActivity = monotonicNow();
        it = activeSessions.emplace(id, std::move(fresh)).first;
        ChunkSession& s = it->second;
        takeText(request, "container", s.container);
        takeText(request, "pin", s.pin);
        takeText(request, "signature", s.signature);
        takeText(request, "certificate", s.certificate);
        takeValue(request, "recipients", s.recipients);
        takeValue(request, "algorithm", s.algorithm);
        s.chargedBytes = sizeof(ChunkSession) + 2 * id.size() + type.size() + s.container.size() + s.pin.size() +
                         s.signature.size() + s.certificate.size() + valueBytes(s.recipients) + valueBytes(s.algorithm);
    } else {
        if (it->second.totalChunks != total) return errorReply("ERR_CHUNK_COUNT_MISMATCH");
        if (it->second.finalType != type) return errorReply("ERR_FINAL_TYPE_MISMATCH");
    }

    ChunkSession& session = it->second;
    if (session.chunks.count(index)) return errorReply("ERR_CHUNK_ALREADY_RECEIVED");
    const auto& text = data->get_ref<const std::string&>();
    // One budget for all sessions together as well as the limit of each.
    const uint64_t charge = text.size() + kSlotOverhead;
    if (session.totalSize + text.size() > kMaxChunkSessionBytes ||
        inboundSessionBytes() + charge > inboundSessionBudget()) {
        activeSessions.erase(it);
        return errorReply("ERR_SESSION_TOO_LARGE");
    }

    session.chunks.emplace(index, text);
    session.totalSize += text.size();
    session.chargedBytes += charge;
    session.lastActivity = monotonicNow();

    if (session.receivedChunks() < session.totalChunks) {
        return successReply({{"session_id", session.sessionId},
                             {"chunks_received", session.receivedChunks()},
                             {"chunks_total", session.totalChunks},
                             {"chunks_remaining", session.totalChunks - session.receivedChunks()}});
    }

    // Out of the map before the handler runs: whatever it returns or throws, the
    // session is gone and its PIN wiped.
    auto node = activeSessions.extract(it);
    return completeSession(node.mapped(), finalRequests);
}

}  // namespace kelvra
