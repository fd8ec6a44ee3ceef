#pragma once

#include <nlohmann/json.hpp>

using json = nlohmann::json;

void runMessagingLoop();
// The host's only writer to standard output.
void sendJsonResponse(const json& reply);
// Validation and dispatch of one parsed request; exceptions propagate to the loop.
json processRequest(const json& request);
