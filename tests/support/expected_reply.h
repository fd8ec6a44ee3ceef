// The error reply as the browser reads it, made here with the JSON library alone, so that no
// test takes its expectation from the code it checks. An empty message leaves it out.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

inline nlohmann::json errorObject(const std::string& code, const std::string& message = "") {
    nlohmann::json reply{{"error", code}, {"success", false}};
    if (!message.empty()) reply["message"] = message;
    return reply;
}

inline std::string errorText(const std::string& code, const std::string& message = "") {
    return errorObject(code, message).dump();
}

}  // namespace testsupport
