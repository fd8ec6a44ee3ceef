// Member-type validation and dispatch by "type".
#include <string>
#include <string_view>
#include <vector>

#include "chunking.h"
#include "crypto.h"
#include "reply_envelope.h"
#include "handlers.h"
#include "host.h"
#include "update.h"

namespace kelvra {

namespace {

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

#ifndef KELVRA_SELF_UPDATE
#define KELVRA_SELF_UPDATE 1
#endif

// A host that its package manager installs cannot replace its own file and is updated with
// its package: built with KELVRA_SELF_UPDATE=0, "update" is answered here, at once, and no
// update code (no download, no file work) runs.
json routeUpdate(json&) {
#if KELVRA_SELF_UPDATE
    return handleUpdate();
#else
    return errorReply("ERR_UPDATE_DISABLED");
#endif
}

struct Route {
    std::string_view type;
    // Given the request to consume: a handler may take its members over.
    json (*call)(json&);
    // A chunk session may name this type as its "final_type".
    bool chunkFinal;
    // Its reply, or a reply piece it serves or drops, may hold decrypted content.
    bool carriesPlaintext = false;
};

// What a chunk session may finish with: the rows of the table below marked for it.
const FinalRequests kFinalRequests{isChunkFinalType, [](json& request) {
                                       bool supported = false;
                                       return runFinalRequest(request.at("type").get_ref<const std::string&>(), request,
                                                              supported);
                                   }};

const Route kRoutes[] = {
    {"ping", handlePing, false},
    {"info", [](json&) { return crypto.CheckCSP(); }, false},
    {"containers", [](json&) { return crypto.Containers(); }, false},
    {"update", routeUpdate, false},
    {"sign", handleSign, true},
    {"attached-sign", handleAttachedSign, true},
    {"add-sign", handleAddSign, true},
    {"add-attached-sign", handleAddAttachedSign, true},
    {"simple-sign", handleSimpleSign, true},
    {"sign-hash", handleSignHash, true},
    {"hash", handleHash, true},
    {"verify-sign", handleVerifySign, true},
    {"verify-attached-sign", handleVerifyAttachedSign, true},
    {"verify-hash", handleVerifyHash, true},
    {"verify-simple-sign", handleVerifySimpleSign, true},
    {"verify-certificate", handleVerifyCertificate, true},
    {"encrypt", handleEncrypt, true},
    {"decrypt", handleDecrypt, true, true},
    {"chunk", [](json& request) { return handleChunk(request, kFinalRequests); }, false, true},
    {"get-chunk", [](json& request) { return handleGetChunk(request); }, false, true},
};

const Route* findRoute(std::string_view type) {
    for (const auto& route : kRoutes)
        if (route.type == type) return &route;
    return nullptr;
}

const Route* findFinalRoute(std::string_view type) {
    const Route* route = findRoute(type);
    return route != nullptr && route->chunkFinal ? route : nullptr;
}

}  // namespace

json handlePing(json& request) {
    json reply = successReply({{"data", nullptr}});
    if (request.is_object()) {
        auto data = request.find("data");
        if (data != request.end()) reply["data"] = *data;
    }
    return reply;
}

json processRequest(json& request) {
    if (!request.is_object()) return errorReply("ERR_MISSING_TYPE");
    auto type = request.find("type");
    if (type == request.end()) return errorReply("ERR_MISSING_TYPE");
    if (!type->is_string()) return errorReply("ERR_INVALID_TYPE_FORMAT");
    for (const auto& rule : kFieldRules) {
        auto member = request.find(rule.member);
        if (member != request.end() && !rule.accepts(*member)) return errorReply(rule.error);
    }
    if (const Route* route = findRoute(type->get_ref<const std::string&>())) return route->call(request);
    return errorReply("ERR_UNKNOWN_TYPE");
}

json processRequest(json&& request) { return processRequest(request); }

bool isChunkFinalType(const std::string& type) { return findFinalRoute(type) != nullptr; }

std::vector<std::string> chunkFinalTypes() {
    std::vector<std::string> types;
    for (const auto& route : kRoutes)
        if (route.chunkFinal) types.emplace_back(route.type);
    return types;
}

bool mayCarryPlaintext(const json& request) {
    if (!request.is_object()) return false;
    auto type = request.find("type");
    if (type == request.end() || !type->is_string()) return false;
    const Route* route = findRoute(type->get_ref<const std::string&>());
    return route != nullptr && route->carriesPlaintext;
}

json runFinalRequest(const std::string& type, json& request, bool& supported) {
    const Route* route = findFinalRoute(type);
    supported = route != nullptr;
    return supported ? route->call(request) : json();
}

}  // namespace kelvra
