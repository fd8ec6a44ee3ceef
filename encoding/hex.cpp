#include "hex.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "word_store.h"

namespace kelvra {

namespace {

using CharPair = std::array<char, 2>;

inline void store2(char* p, const CharPair& c) { std::memcpy(p, c.data(), 2); }

constexpr uint8_t kHexSkip = 0x40;  // space, tab, CR, LF
constexpr uint8_t kHexBad = 0x80;

// The two digits of every byte in one case, as a pair and as the 16-bit value a
// little-endian store puts in memory in the right order.
struct HexDigits {
    std::array<CharPair, 256> pair{};
    std::array<uint16_t, 256> pair16{};
    constexpr explicit HexDigits(const char (&digits)[17]) {
        for (uint32_t i = 0; i < 256; ++i) {
            pair[i] = CharPair{digits[i >> 4], digits[i & 15]};
            pair16[i] = static_cast<uint16_t>(static_cast<uint8_t>(digits[i >> 4]) |
                                              (static_cast<uint8_t>(digits[i & 15]) << 8));
        }
    }
};
constexpr HexDigits kUpper("0123456789ABCDEF");
constexpr HexDigits kLower("0123456789abcdef");

struct HexTable {
    std::array<uint8_t, 256> nibble{};  // 0..15, kHexSkip or kHexBad
    constexpr HexTable() {
        for (auto& n : nibble) n = kHexBad;
        for (int i = 0; i < 10; ++i) nibble['0' + i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 6; ++i) {
            nibble['A' + i] = static_cast<uint8_t>(10 + i);
            nibble['a' + i] = static_cast<uint8_t>(10 + i);
        }
        nibble[' '] = nibble['\t'] = nibble['\r'] = nibble['\n'] = kHexSkip;
    }
};
constexpr HexTable kHex;

std::string encodeWith(const HexDigits& digits, const unsigned char* bytes, size_t length) {
    std::string out;
    out.resize(length * 2);
    char* o = out.data();
    size_t i = 0;
    if (littleEndianHost()) {
        const auto& t = digits.pair16;
        for (; i + 4 <= length; i += 4, o += 8)
            store64(o, uint64_t{t[bytes[i]]} | uint64_t{t[bytes[i + 1]]} << 16 | uint64_t{t[bytes[i + 2]]} << 32 |
                           uint64_t{t[bytes[i + 3]]} << 48);
    }
    for (; i < length; ++i, o += 2) store2(o, digits.pair[bytes[i]]);
    return out;
}

}  // namespace

std::string hex_encode(const unsigned char* bytes, size_t length) { return encodeWith(kUpper, bytes, length); }

std::string hex_encode_lower(const unsigned char* bytes, size_t length) { return encodeWith(kLower, bytes, length); }

std::string hex_decode(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    std::string out;
    out.resize(n / 2);
    char* o = out.data();
    size_t produced = 0;
    int high = -1;  // a high nibble waiting for its low one
    size_t i = 0;
    for (;;) {
        // Eight digits at a time while no spacing or stray byte is in sight.
        if (high < 0) {
            const auto& t = kHex.nibble;
            for (; i + 8 <= n; i += 8) {
                const unsigned char* c = s + i;
                uint32_t h0 = t[c[0]], l0 = t[c[1]], h1 = t[c[2]], l1 = t[c[3]];
                uint32_t h2 = t[c[4]], l2 = t[c[5]], h3 = t[c[6]], l3 = t[c[7]];
                if ((h0 | l0 | h1 | l1 | h2 | l2 | h3 | l3) & (kHexSkip | kHexBad)) break;
                uint32_t word = (h0 << 4 | l0) | (h1 << 4 | l1) << 8 | (h2 << 4 | l2) << 16 | (h3 << 4 | l3) << 24;
                if (!littleEndianHost()) word = __builtin_bswap32(word);
                std::memcpy(o + produced, &word, 4);
                produced += 4;
            }
        }
        if (i >= n) break;
        uint8_t v = kHex.nibble[s[i++]];
        if (v == kHexSkip) continue;
        if (v == kHexBad) return std::string();
        if (high < 0) {
            high = v;
        } else {
            o[produced++] = static_cast<char>((high << 4) | v);
            high = -1;
        }
    }
    if (high >= 0) return std::string();
    out.resize(produced);
    return out;
}

}  // namespace kelvra
