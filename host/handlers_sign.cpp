#include "handlers.h"

// Placeholders until the operations land.
json handleSign(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleAttachedSign(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleAddSign(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleAddAttachedSign(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleSimpleSign(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleSignHash(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleHash(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
