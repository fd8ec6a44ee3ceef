// Helpers shared by the chunk handlers; not part of the module's interface.
#pragma once

#include <cstring>

#include "chunking.h"

namespace chunking_detail {

// The two-member error form, without a message.
inline json errorReply(const char* code) { return json{{"error", code}, {"success", false}}; }

// The member `name` of an object request, or nullptr.
inline const json* member(const json& request, const char* name) {
    if (!request.is_object()) return nullptr;
    auto it = request.find(name);
    return it == request.end() ? nullptr : &*it;
}

// True when `t` lies more than the idle limit before `now`; written so that no
// subtraction can overflow, whatever a session file claimed.
inline bool idleTooLong(MonoTime t, MonoTime now) { return t < now - kSessionIdleLimit; }

// ---- Text inside JSON strings, as the strict compact serialiser writes it ------------------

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
// '\\'), eight at a time: pieces are mostly Base64.
inline const char* skipPlain(const char* p, const char* end) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto hasByte = [](uint64_t w, uint64_t b) { uint64_t x = w ^ (ones * b); return (x - ones) & ~x & highs; };
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if ((w & highs) || ((w - ones * 0x20) & ~w & highs) || hasByte(w, '"') || hasByte(w, '\\')) break;
        p += 8;
    }
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
    }
    return p;
}

// Bytes an ASCII byte takes inside a JSON string.
inline size_t escapedWidth(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 2;
    return c < 0x20 ? 6 : 1;
}

}  // namespace chunking_detail
