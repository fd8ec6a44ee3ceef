// What the host calls: the "chunk" and "get-chunk" handlers and the writer's way to a
// chunked reply. The sessions behind them, the store and the seams have headers of their own.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvra {

using json = nlohmann::json;

inline constexpr size_t kChunkedReplyThreshold = 819200;
inline constexpr size_t kResponsePieceSize = 716800;
// A piece once escaped inside a JSON string: what leaves room for the members around it, so
// that no first or "get-chunk" reply exceeds the threshold (and none is chunked again).
inline constexpr size_t kResponsePieceEscapedSize = kChunkedReplyThreshold - 1024;
// Room held behind a large request's text: an attached signature is written over its
// content's text and is longer by the signer's part. Reserved room that is never used is
// never touched.
inline constexpr size_t kLargeRequestText = size_t{1} << 20;
inline constexpr size_t kSignerRoom = 64 * 1024;
// Capacity for a request's text of n bytes, body or joined chunks.
inline size_t requestTextCapacity(size_t n) { return n >= kLargeRequestText ? n + kSignerRoom : n; }

// What a completed chunk session may run, handed in by the host from its route table:
// chunking itself knows no handler. `supports` tells whether a chunk session may finish with
// a type; `run` runs a rebuilt request of such a type (its "type" member names it), which it
// may consume.
struct FinalRequests {
    bool (*supports)(const std::string& type);
    json (*run)(json& request);
};

json handleChunk(const json& request, const FinalRequests& finalRequests);
json handleGetChunk(const json& request);

// The writer calls this with the compact text it has already made (longer than the
// threshold); returns the first reply.
json createChunkedResponseFromText(std::string serialized);
json createChunkedResponse(const json& reply);

}  // namespace kelvra
