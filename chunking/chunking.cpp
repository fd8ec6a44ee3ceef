#include "chunking.h"

#include "json_text.h"

json handleChunk(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json handleGetChunk(const json&) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json createChunkedResponseFromText(std::string) { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
json createChunkedResponse(const json& reply) { return createChunkedResponseFromText(toCompactJson(reply)); }
