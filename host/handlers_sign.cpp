#include <cstdio>
#include <string>

#include "crypto.h"
#include "handlers.h"
#include "request_checks.h"

namespace {

void logLine(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

// The members as the rows list them: container, data and, for add-sign, signature.

json handleSign(const json& request) {
    return checkThenCall(request, CheckedRequest::Sign,
                         [](CheckedMembers& m) { return crypto.Sign(m[0], m.pin(), m[1]); });
}

json handleAttachedSign(const json& request) {
    return checkThenCall(request, CheckedRequest::AttachedSign, [](CheckedMembers& m) {
        logLine("AttachedSign: данные размером " + std::to_string(m[1].size()) + " символов");
        json reply = crypto.AttachedSign(m[0], m.pin(), m[1]);
        const auto success = reply.is_object() ? reply.find("success") : reply.end();
        const bool ok = success != reply.end() && success->is_boolean() && success->get<bool>();
        logLine(std::string("AttachedSign: завершено, успех=") + (ok ? "да" : "нет"));
        return reply;
    });
}

json handleAddSign(const json& request) {
    return checkThenCall(request, CheckedRequest::AddSign,
                         [](CheckedMembers& m) { return crypto.AddSign(m[0], m.pin(), m[1], m[2]); });
}

json handleAddAttachedSign(const json& request) {
    return checkThenCall(request, CheckedRequest::AddAttachedSign,
                         [](CheckedMembers& m) { return crypto.AddAttachedSign(m[0], m.pin(), m[1]); });
}

json handleSimpleSign(const json& request) {
    return checkThenCall(request, CheckedRequest::SimpleSign,
                         [](CheckedMembers& m) { return crypto.SimpleSign(m[0], m.pin(), m[1]); });
}

json handleSignHash(const json& request) {
    return checkThenCall(request, CheckedRequest::SignHash,
                         [](CheckedMembers& m) { return crypto.SignHash(m[0], m.pin(), m[1]); });
}

// Neither container nor PIN is read.
json handleHash(const json& request) {
    return checkThenCall(request, CheckedRequest::Hash, [](CheckedMembers& m) { return crypto.hash(m[0]); });
}
