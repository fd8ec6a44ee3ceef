// How every session file must read: the general JSON parser, member by member. The
// store's own reader is compared with it.
#pragma once

#include <string>

#include "chunking.h"
#include "json_numbers.h"
#include "sessions.h"

using namespace kelvra;

inline bool referenceLoad(const std::string& text, ResponseChunkSession& s) {
    json j = json::parse(text, nullptr, false, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto id = j.find("responseSessionId");
    auto total = j.find("totalChunks");
    auto chunks = j.find("responseChunks");
    auto last = j.find("lastActivity");
    if (id == j.end() || !id->is_string() || total == j.end() || !total->is_number() || chunks == j.end() ||
        !chunks->is_array() || last == j.end() || !last->is_number())
        return false;
    s.responseSessionId = *id;
    s.totalChunks = readUnsigned64(*total);
    std::vector<std::string> pieces;
    for (const auto& c : *chunks) {
        if (!c.is_string()) return false;
        pieces.push_back(c);
    }
    s.responseChunks = ResponsePieces(pieces);
    int64_t ms = readSigned64(*last);
    int64_t ns;
    if (__builtin_mul_overflow(ms, 1000000, &ns)) ns = ms < 0 ? INT64_MIN : INT64_MAX;
    s.lastActivity = MonoTime(std::chrono::nanoseconds(ns));
    return true;
}
