// Member-type validation and dispatch by "type".
#include <string_view>

#include "chunking.h"
#include "crypto.h"
#include "handlers.h"
#include "host.h"
#include "update.h"

namespace {

json errorReply(const char* code) { return json{{"success", false}, {"error", code}}; }

bool isString(const json& v) { return v.is_string(); }
bool isBoolean(const json& v) { return v.is_boolean(); }
bool isNumber(const json& v) { return v.is_number(); }

struct FieldRule {
    const char* member;
    bool (*accepts)(const json&);
    const char* error;
};

// Checked in this order; the first failure decides. Absent members pass.
const FieldRule kFieldRules[] = {
    {"data", isString, "ERR_INVALID_DATA_FORMAT"},
    {"pin", isString, "ERR_INVALID_PIN_FORMAT"},
    {"container", isString, "ERR_INVALID_CONTAINER_FORMAT"},
    {"attached", isBoolean, "ERR_INVALID_ATTACHED_FORMAT"},
    {"signature", isString, "ERR_INVALID_SIGNATURE_FORMAT"},
    {"certificate", isString, "ERR_INVALID_CERTIFICATE_FORMAT"},
    {"session_id", isString, "ERR_INVALID_SESSION_ID_FORMAT"},
    {"chunk_index", isNumber, "ERR_INVALID_CHUNK_INDEX_FORMAT"},
    {"total_chunks", isNumber, "ERR_INVALID_TOTAL_CHUNKS_FORMAT"},
    {"final_type", isString, "ERR_INVALID_FINAL_TYPE_FORMAT"},
    {"response_session_id", isString, "ERR_INVALID_RESPONSE_SESSION_ID_FORMAT"},
};

struct Route {
    std::string_view type;
    json (*call)(const json&);
};

const Route kRoutes[] = {
    {"ping", handlePing},
    {"info", [](const json&) { return crypto.CheckCSP(); }},
    {"containers", [](const json&) { return crypto.Containers(); }},
    {"update", [](const json&) { return handleUpdate(); }},
    {"sign", handleSign},
    {"attached-sign", handleAttachedSign},
    {"add-sign", handleAddSign},
    {"add-attached-sign", handleAddAttachedSign},
    {"simple-sign", handleSimpleSign},
    {"sign-hash", handleSignHash},
    {"hash", handleHash},
    {"verify-sign", handleVerifySign},
    {"verify-attached-sign", handleVerifyAttachedSign},
    {"verify-hash", handleVerifyHash},
    {"verify-simple-sign", handleVerifySimpleSign},
    {"verify-certificate", handleVerifyCertificate},
    {"chunk", handleChunk},
    {"get-chunk", handleGetChunk},
};

}  // namespace

json handlePing(const json& request) {
    json reply = {{"success", true}, {"data", nullptr}};
    if (request.is_object()) {
        auto data = request.find("data");
        if (data != request.end()) reply["data"] = *data;
    }
    return reply;
}

json processRequest(const json& request) {
    if (!request.is_object()) return errorReply("ERR_MISSING_TYPE");
    auto type = request.find("type");
    if (type == request.end()) return errorReply("ERR_MISSING_TYPE");
    if (!type->is_string()) return errorReply("ERR_INVALID_TYPE_FORMAT");
    for (const auto& rule : kFieldRules) {
        auto member = request.find(rule.member);
        if (member != request.end() && !rule.accepts(*member)) return errorReply(rule.error);
    }
    const auto& name = type->get_ref<const std::string&>();
    for (const auto& route : kRoutes)
        if (route.type == name) return route.call(request);
    return errorReply("ERR_UNKNOWN_TYPE");
}
