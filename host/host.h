#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvra {

using json = nlohmann::json;

void runMessagingLoop();
// The same loop over chosen descriptors: frames are read from inFd, replies written to outFd.
void runMessagingLoop(int inFd, int outFd);

// The host's only writer to standard output.
void sendJsonResponse(const json& reply);
// The writer onto a chosen descriptor. Never throws: a reply that cannot be serialised
// (invalid UTF-8) or chunked (no memory) is replaced by one error reply.
void sendJsonResponse(const json& reply, int outFd);
// The same for a reply the caller gives up: its long "data" text is not copied again.
void sendJsonResponse(json&& reply, int outFd);

// Validation and dispatch of one parsed request, which the handler may consume (a large
// member taken over); exceptions propagate to the loop.
json processRequest(json& request);
json processRequest(json&& request);

// The request types that a chunk session may finish with, from the same route table.
bool isChunkFinalType(const std::string& type);
// All of them, in the table's order.
std::vector<std::string> chunkFinalTypes();
// Requests whose reply, or a reply piece they serve or drop, may hold decrypted content, by
// their route: every block freed while they are answered is wiped.
bool mayCarryPlaintext(const json& request);
// Runs the handler of such a type on a reassembled request and returns its reply; for any
// other type `supported` is false and nothing runs (the reply is null). Exceptions propagate.
json runFinalRequest(const std::string& type, json& request, bool& supported);

// Largest accepted request body.
inline constexpr uint32_t kMaxRequestLength = 67108864;

}  // namespace kelvra
