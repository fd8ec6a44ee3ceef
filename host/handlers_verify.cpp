#include "handlers.h"

// Placeholders until the operations land.
json handleVerifySign(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleVerifyAttachedSign(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleVerifyHash(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleVerifySimpleSign(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleVerifyCertificate(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
