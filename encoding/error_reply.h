// The error form without a message, {"error":CODE,"success":false}, which the loop, the
// validation, the request handlers and the chunk handlers answer with.
#pragma once

#include <nlohmann/json.hpp>

inline nlohmann::json errorReply(const char* code) { return nlohmann::json{{"error", code}, {"success", false}}; }

// The same reply as compact text, for replies that must go out when nothing can be
// allocated. `code` is a string literal.
#define KELVRA_ERROR_REPLY_TEXT(code) "{\"error\":\"" code "\",\"success\":false}"
