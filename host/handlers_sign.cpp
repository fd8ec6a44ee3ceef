#include <cstdio>
#include <string>

#include "crypto.h"
#include "handlers.h"
#include "wipe.h"

namespace {

json refusal(const char* code) { return json{{"success", false}, {"error", code}}; }

bool has(const json& request, const char* member) { return request.is_object() && request.contains(member); }

// A member that is not a string throws json::type_error here; the loop answers it.
const std::string& text(const json& request, const char* member) {
    return request.at(member).get_ref<const std::string&>();
}

std::string pinOf(const json& request) { return request.contains("pin") ? text(request, "pin") : std::string(); }

// The members of a request that names a container and data, read after all presence
// tests and before all emptiness tests.
// The PIN copy is wiped when the handler is done, also when the operation took it over.
struct SignFields {
    const std::string* container = nullptr;
    std::string pin;
    const std::string* data = nullptr;
    SignFields() = default;
    ~SignFields() { secure_wipe(pin); }
    SignFields(const SignFields&) = delete;
    SignFields& operator=(const SignFields&) = delete;
};

// Returns true when the request may go on; otherwise `reply` holds the refusal.
bool readContainerAndData(const json& request, const char* emptyDataCode, SignFields& fields, json& reply) {
    if (!has(request, "container")) {
        reply = refusal("ERR_MISSING_CONTAINER");
        return false;
    }
    if (!request.contains("data")) {
        reply = refusal("ERR_MISSING_DATA");
        return false;
    }
    fields.container = &text(request, "container");
    fields.pin = pinOf(request);
    fields.data = &text(request, "data");
    if (fields.container->empty()) {
        reply = refusal("ERR_EMPTY_CONTAINER");
        return false;
    }
    if (fields.data->empty()) {
        reply = refusal(emptyDataCode);
        return false;
    }
    return true;
}

void logLine(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

json handleSign(const json& request) {
    json reply;
    SignFields f;
    if (!readContainerAndData(request, "ERR_EMPTY_DATA", f, reply)) return reply;
    return crypto.Sign(*f.container, std::move(f.pin), *f.data);
}

json handleAttachedSign(const json& request) {
    json reply;
    SignFields f;
    if (!readContainerAndData(request, "ERR_EMPTY_DATA", f, reply)) return reply;
    logLine("AttachedSign: данные размером " + std::to_string(f.data->size()) + " символов");
    reply = crypto.AttachedSign(*f.container, std::move(f.pin), *f.data);
    const auto success = reply.is_object() ? reply.find("success") : reply.end();
    const bool ok = success != reply.end() && success->is_boolean() && success->get<bool>();
    logLine(std::string("AttachedSign: завершено, успех=") + (ok ? "да" : "нет"));
    return reply;
}

json handleAddSign(const json& request) {
    if (!has(request, "container")) return refusal("ERR_MISSING_CONTAINER");
    if (!request.contains("data")) return refusal("ERR_MISSING_DATA");
    if (!request.contains("signature")) return refusal("ERR_MISSING_SIGNATURE");
    const std::string& container = text(request, "container");
    std::string pin = pinOf(request);
    WipeOnExit wipePin(pin);
    const std::string& data = text(request, "data");
    const std::string& signature = text(request, "signature");
    if (container.empty()) return refusal("ERR_EMPTY_CONTAINER");
    if (data.empty()) return refusal("ERR_EMPTY_DATA");
    if (signature.empty()) return refusal("ERR_EMPTY_SIGNATURE");
    return crypto.AddSign(container, std::move(pin), data, signature);
}

json handleAddAttachedSign(const json& request) {
    json reply;
    SignFields f;
    if (!readContainerAndData(request, "ERR_EMPTY_DATA", f, reply)) return reply;
    return crypto.AddAttachedSign(*f.container, std::move(f.pin), *f.data);
}

json handleSimpleSign(const json& request) {
    json reply;
    SignFields f;
    if (!readContainerAndData(request, "ERR_EMPTY_DATA", f, reply)) return reply;
    return crypto.SimpleSign(*f.container, std::move(f.pin), *f.data);
}

json handleSignHash(const json& request) {
    json reply;
    SignFields f;
    if (!readContainerAndData(request, "ERR_EMPTY_HASH", f, reply)) return reply;
    return crypto.SignHash(*f.container, std::move(f.pin), *f.data);
}

json handleHash(const json& request) {
    if (!has(request, "data")) return refusal("ERR_MISSING_DATA");
    const std::string& data = text(request, "data");
    if (data.empty()) return refusal("ERR_EMPTY_DATA");
    return crypto.hash(data);
}
