// The "chunk" and "get-chunk" requests as the extension sends them.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

// Index and total stay JSON values so tests can send -1.5 or 1e300 unconverted. The default "ping"
// may not end a session, so completing one gives ERR_UNSUPPORTED_FINAL_TYPE.
inline nlohmann::json chunk(const std::string& id, nlohmann::json index, nlohmann::json total, const std::string& data,
                            const std::string& finalType = "ping") {
    return nlohmann::json{{"type", "chunk"},
                          {"session_id", id},
                          {"chunk_index", std::move(index)},
                          {"total_chunks", std::move(total)},
                          {"data", data},
                          {"final_type", finalType}};
}

// The identifier goes under response_session_id, not session_id; indices start at 0, so 1 asks for
// the second piece.
inline nlohmann::json getChunk(const std::string& id, nlohmann::json index) {
    return nlohmann::json{{"type", "get-chunk"}, {"response_session_id", id}, {"chunk_index", std::move(index)}};
}
