// Inbound chunk sessions, chunked replies and the per-user response session store.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

inline constexpr size_t kChunkedReplyThreshold = 819200;
inline constexpr size_t kResponsePieceSize = 716800;

json handleChunk(const json& request);
json handleGetChunk(const json& request);

// The writer calls this with the compact text it has already made (longer than the
// threshold); returns the first reply.
json createChunkedResponseFromText(std::string serialized);
json createChunkedResponse(const json& reply);
