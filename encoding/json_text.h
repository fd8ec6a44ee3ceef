// The one serialisation of every reply, session file and signed manifest text: compact,
// members sorted by name, raw UTF-8, strict (invalid UTF-8 throws json::type_error 316).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

inline std::string toCompactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}
