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

json handleSign(const json& request) {
    return checkThenCall(request, checks::sign,
                         [](std::string&& pin, const std::string& container, const std::string& data) {
                             return crypto.Sign(container, std::move(pin), data);
                         });
}

json handleAttachedSign(const json& request) {
    return checkThenCall(request, checks::attachedSign,
                         [](std::string&& pin, const std::string& container, const std::string& data) {
                             logLine("AttachedSign: данные размером " + std::to_string(data.size()) + " символов");
                             json reply = crypto.AttachedSign(container, std::move(pin), data);
                             const auto success = reply.is_object() ? reply.find("success") : reply.end();
                             const bool ok = success != reply.end() && success->is_boolean() && success->get<bool>();
                             logLine(std::string("AttachedSign: завершено, успех=") + (ok ? "да" : "нет"));
                             return reply;
                         });
}

json handleAddSign(const json& request) {
    return checkThenCall(
        request, checks::addSign,
        [](std::string&& pin, const std::string& container, const std::string& data, const std::string& signature) {
            return crypto.AddSign(container, std::move(pin), data, signature);
        });
}

json handleAddAttachedSign(const json& request) {
    return checkThenCall(request, checks::addAttachedSign,
                         [](std::string&& pin, const std::string& container, const std::string& message) {
                             return crypto.AddAttachedSign(container, std::move(pin), message);
                         });
}

json handleSimpleSign(const json& request) {
    return checkThenCall(request, checks::simpleSign,
                         [](std::string&& pin, const std::string& container, const std::string& data) {
                             return crypto.SimpleSign(container, std::move(pin), data);
                         });
}

json handleSignHash(const json& request) {
    return checkThenCall(request, checks::signHash,
                         [](std::string&& pin, const std::string& container, const std::string& hash) {
                             return crypto.SignHash(container, std::move(pin), hash);
                         });
}

// Neither container nor PIN is read.
json handleHash(const json& request) {
    return checkThenCall(request, checks::hash, [](const std::string& data) { return crypto.hash(data); });
}
