#include <cstdio>
#include <string>

#include "crypto.h"
#include "handlers.h"
#include "request_checks.h"

namespace kelvra {

namespace {

void logLine(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

json handleSign(json& request) {
    return checkThenCall(request, checks::sign, [](std::string&& pin, const std::string& container, std::string& data) {
        return crypto.Sign(container, std::move(pin), std::move(data));
    });
}

json handleAttachedSign(json& request) {
    return checkThenCall(request, checks::attachedSign,
                         [](std::string&& pin, const std::string& container, std::string& data) {
                             logLine("AttachedSign: данные размером " + std::to_string(data.size()) + " символов");
                             json reply = crypto.AttachedSign(container, std::move(pin), std::move(data));
                             const auto success = reply.is_object() ? reply.find("success") : reply.end();
                             const bool ok = success != reply.end() && success->is_boolean() && success->get<bool>();
                             logLine(std::string("AttachedSign: завершено, успех=") + (ok ? "да" : "нет"));
                             return reply;
                         });
}

json handleAddSign(json& request) {
    return checkThenCall(
        request, checks::addSign,
        [](std::string&& pin, const std::string& container, std::string& data, const std::string& signature) {
            return crypto.AddSign(container, std::move(pin), std::move(data), signature);
        });
}

json handleAddAttachedSign(json& request) {
    return checkThenCall(request, checks::addAttachedSign,
                         [](std::string&& pin, const std::string& container, std::string& message) {
                             return crypto.AddAttachedSign(container, std::move(pin), std::move(message));
                         });
}

json handleSimpleSign(json& request) {
    return checkThenCall(request, checks::simpleSign,
                         [](std::string&& pin, const std::string& container, const std::string& data) {
                             return crypto.SimpleSign(container, std::move(pin), data);
                         });
}

json handleSignHash(json& request) {
    return checkThenCall(request, checks::signHash,
                         [](std::string&& pin, const std::string& container, const std::string& hash) {
                             return crypto.SignHash(container, std::move(pin), hash);
                         });
}

// Neither container nor PIN is read.
json handleHash(json& request) {
    return checkThenCall(request, checks::hash, [](const std::string& data) { return crypto.hash(data); });
}

}  // namespace kelvra
