// The reply envelope, the one shape of every reply. Success: "success": true beside the
// operation's members, most of which answer with one "data". Error: "success": false, an
// "error" code and, where the operation has one, the system's "message".
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kelvra {

// {"success":true} with `members` beside it.
inline nlohmann::json successReply(nlohmann::json members = nlohmann::json::object()) {
    members["success"] = true;
    return members;
}

// The success form with the result in "data"; a null result leaves "data" out.
inline nlohmann::json dataReply(nlohmann::json data) {
    nlohmann::json reply = successReply();
    if (!data.is_null()) reply["data"] = std::move(data);
    return reply;
}

// The error form; an empty message leaves "message" out.
inline nlohmann::json errorReply(const std::string& code, const std::string& message = std::string()) {
    nlohmann::json reply{{"error", code}, {"success", false}};
    if (!message.empty()) reply["message"] = message;
    return reply;
}

// The two-member error form as compact text, for replies that must go out when nothing can
// be allocated. `code` is a string literal.
#define KELVRA_ERROR_REPLY_TEXT(code) "{\"error\":\"" code "\",\"success\":false}"

}  // namespace kelvra
