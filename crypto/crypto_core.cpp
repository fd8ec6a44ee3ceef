#include "crypto.h"

Crypto crypto;

json Crypto::CreateSuccessResponse(const json& data) {
    json reply = json::object();
    reply["success"] = true;
    if (!data.is_null()) reply["data"] = data;
    return reply;
}

json Crypto::CreateErrorResponse(const std::string& error, const std::string& message) {
    json reply = json::object();
    reply["success"] = false;
    reply["error"] = error;
    if (!message.empty()) reply["message"] = message;
    return reply;
}
