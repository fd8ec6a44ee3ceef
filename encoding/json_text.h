// The one serialisation of every reply, session file and signed manifest text: compact,
// members sorted by name, raw UTF-8, strict (invalid UTF-8 throws json::type_error 316).
// Beside it, the text of JSON strings by hand, byte for byte as that serialiser writes it
// and as the parser reads it, for the places where a document of the whole text costs too much.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "byte_lanes.h"

namespace kelvra {

inline std::string toCompactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The compact serialisation of a reply, byte for byte toCompactJson (and throwing what it
// throws), with a long "data" string escaped by hand: pieces and signatures are written at
// memory speed.
std::string compactReplyText(const nlohmann::json& reply);
// The same text from a reply that is given up: a long clean "data" string is not copied when
// it has room for the members around it.
std::string compactReplyText(nlohmann::json&& reply);

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0.
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Skips bytes that go into a JSON string as they are (printable ASCII other than '"' and
// '\\'), 64 at a time: the long strings are mostly Base64.
inline const char* skipPlain(const char* p, const char* end) {
    auto special = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; };
    if (p < end && special(static_cast<unsigned char>(*p))) return p;  // escape-dense text: no lanes set up
    p += laneRun(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(end - p), jsonSpecialLanes);
    while (p < end && !special(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Copies [run, end) to `o` and returns its end: dense text has many runs of a byte or none,
// not worth a call each.
inline char* copyRun(char* o, const char* run, const char* end) {
    const size_t n = static_cast<size_t>(end - run);
    if (n > 16) {
        std::memcpy(o, run, n);
        return o + n;
    }
    while (run < end) *o++ = *run++;
    return o;
}

// Bytes an ASCII byte takes inside a JSON string.
inline size_t escapedWidth(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 2;
    return c < 0x20 ? 6 : 1;
}

// How a text goes into a JSON string: as it is, with escapes, or not at all (not UTF-8).
enum JsonStringForm : uint8_t { kJsonPlain = 1, kJsonEscaped = 2, kJsonInvalid = 3 };
JsonStringForm jsonStringForm(std::string_view text);

// Appends `text` (valid UTF-8) as the inside of a JSON string, escaped as the serialiser does.
void appendJsonEscaped(std::string& out, std::string_view text);

// Reads the JSON string whose opening quote is at `p` into `out`, leaving `p` just past its
// closing quote. Accepts exactly what the parser accepts for a string token. `escapes`, when
// given, is set when the string held an escape.
bool readJsonString(const char*& p, const char* end, std::string& out, bool* escapes = nullptr);
// The whole range as the inside of one JSON string, without its quotes.
bool readJsonStringInside(const char* begin, const char* end, std::string& out);

}  // namespace kelvra
