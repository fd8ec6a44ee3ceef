#include "base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "byte_lanes.h"
#include "word_store.h"

namespace kelvra {

namespace {

constexpr char kAlphabet[64] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
                                'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
                                'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
                                'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

constexpr uint32_t kBad = 0x80000000u;

// Decoding tables, one per position in a group of four: each entry is the character's
// 6 bits already shifted into place within the 24-bit group, or kBad. OR-ing the four
// lookups yields the group and one test of the top bit finds any stray character.
struct DecodeTables {
    std::array<std::array<uint32_t, 256>, 4> pos{};
    constexpr DecodeTables() {
        for (auto& t : pos)
            for (auto& e : t) e = kBad;
        for (uint32_t v = 0; v < 64; ++v) {
            auto c = static_cast<unsigned char>(kAlphabet[v]);
            pos[0][c] = v << 18;
            pos[1][c] = v << 12;
            pos[2][c] = v << 6;
            pos[3][c] = v;
        }
    }
};
constexpr DecodeTables kDec;

// Two output characters per 12 bits of input, as the 16-bit value a little-endian store
// puts in memory in the right order.
struct EncodeTable {
    std::array<uint16_t, 4096> pair{};
    constexpr EncodeTable() {
        for (uint32_t i = 0; i < 4096; ++i)
            pair[i] = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[i >> 6]) |
                                            (static_cast<uint8_t>(kAlphabet[i & 63]) << 8));
    }
};
constexpr EncodeTable kEnc;


// Sixteen characters or bytes a step where the processor has a byte shuffle (SSSE3 on x86-64,
// checked once at run time; NEON's table lookup on 64-bit Arm).
#if defined(__x86_64__)
#define KELVRA_BYTE_SHUFFLE __attribute__((target("ssse3")))
bool byteShuffleAvailable() {
    static const bool available = __builtin_cpu_supports("ssse3");
    return available;
}
#else
#define KELVRA_BYTE_SHUFFLE
bool byteShuffleAvailable() { return littleEndianHost(); }
#endif

typedef uint32_t Words4 __attribute__((vector_size(16)));

// Which of the alphabet's five ranges each lane's character falls in.
struct AlphabetRanges {
    explicit AlphabetRanges(Lanes16 x)
        : upper(reinterpret_cast<Lanes16>(static_cast<Lanes16>(x - 'A') < 26)),
          lower(reinterpret_cast<Lanes16>(static_cast<Lanes16>(x - 'a') < 26)),
          digit(reinterpret_cast<Lanes16>(static_cast<Lanes16>(x - '0') < 10)),
          plus(reinterpret_cast<Lanes16>(x == '+')),
          slash(reinterpret_cast<Lanes16>(x == '/')) {}
    Lanes16 outside() const { return ~(upper | lower | digit | plus | slash); }
    Lanes16 upper, lower, digit, plus, slash;
};

// Lanes of characters outside the alphabet.
inline Lanes16 notAlphabetLanes(Lanes16 x) { return AlphabetRanges(x).outside(); }

// Decodes blocks of four groups (16 characters into 12 bytes) while every character of a
// block is in the alphabet; returns the number of groups done. Stores exactly 12 bytes a
// block, each after its block is loaded.
KELVRA_BYTE_SHUFFLE size_t decodeBlocks(const unsigned char* s, size_t groups, char* o) {
    size_t i = 0;
    for (; i + 4 <= groups; i += 4, s += 16, o += 12) {
        Lanes16 x;
        std::memcpy(&x, s, 16);
        const AlphabetRanges r(x);
        if (anyLane(r.outside())) break;
        // Each character's value: the character plus the offset of its range (mod 256).
        const Lanes16 v =
            x + ((r.upper & static_cast<unsigned char>(-'A')) | (r.lower & static_cast<unsigned char>(26 - 'a')) |
                 (r.digit & static_cast<unsigned char>(52 - '0')) | (r.plus & static_cast<unsigned char>(62 - '+')) |
                 (r.slash & static_cast<unsigned char>(63 - '/')));
        // Four values a word, first in its lowest byte: the group's 24 bits, then its bytes
        // in order, packed.
        const auto w = reinterpret_cast<Words4>(v);
        const Words4 g = ((w & 0xFF) << 18) | ((w & 0xFF00) << 4) | ((w >> 10) & 0xFC0) | (w >> 24);
        const auto bytes = reinterpret_cast<Lanes16>(g);
        const Lanes16 packed =
            __builtin_shufflevector(bytes, bytes, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 3, 7, 11, 15);
        std::memcpy(o, &packed, 12);
    }
    return i;
}

// Encodes blocks of four groups (12 bytes into 16 characters) from p, `groups` whole groups
// available, leaving at least two unread (a block loads 16 bytes); returns the groups done.
KELVRA_BYTE_SHUFFLE size_t encodeBlocks(const unsigned char* p, size_t groups, char* o) {
    size_t i = 0;
    for (; i + 6 <= groups; i += 4, p += 12, o += 16) {
        Lanes16 x;
        std::memcpy(&x, p, 16);
        // A group's three bytes as a word, most significant first.
        const auto w =
            reinterpret_cast<Words4>(__builtin_shufflevector(x, x, 2, 1, 0, 0, 5, 4, 3, 3, 8, 7, 6, 6, 11, 10, 9, 9)) &
            0xFFFFFF;
        // Its four 6-bit values, first in the lowest byte.
        const Words4 six = (w >> 18) | ((w >> 4) & 0x3F00) | ((w << 10) & 0x3F0000) | ((w << 24) & 0x3F000000);
        const auto v = reinterpret_cast<Lanes16>(six);
        // 'A' + v, then the offsets of the later ranges added as v passes them.
        const Lanes16 offset = static_cast<unsigned char>('A') +
                               (reinterpret_cast<Lanes16>(v > 25) & static_cast<unsigned char>('a' - 26 - 'A')) +
                               (reinterpret_cast<Lanes16>(v > 51) & static_cast<unsigned char>('0' - 52 - ('a' - 26))) +
                               (reinterpret_cast<Lanes16>(v > 61) & static_cast<unsigned char>('+' - 62 - ('0' - 52))) +
                               (reinterpret_cast<Lanes16>(v > 62) & static_cast<unsigned char>('/' - 63 - ('+' - 62)));
        const Lanes16 text = v + offset;
        std::memcpy(o, &text, 16);
    }
    return i;
}

inline uint32_t group(const unsigned char* s) {
    return kDec.pos[0][s[0]] | kDec.pos[1][s[1]] | kDec.pos[2][s[2]] | kDec.pos[3][s[3]];
}

inline void put3(char* o, uint32_t g) {
    o[0] = static_cast<char>(g >> 16);
    o[1] = static_cast<char>(g >> 8);
    o[2] = static_cast<char>(g);
}

// Three bytes and one spare that the next group overwrites: needs one byte of room.
inline void put3wide(char* o, uint32_t g) {
    uint32_t v = __builtin_bswap32(g << 8);
    std::memcpy(o, &v, 4);
}

// Decodes whole valid groups from s into o; returns the number of groups done. Stops
// before the first group that holds a non-alphabet character (which includes "=").
// The wide path writes one byte past the groups it decodes: o needs that byte of room
// beyond groups * 3.
size_t decodeGroups(const unsigned char* s, size_t groups, char* o) {
    size_t i = 0;
    if (byteShuffleAvailable()) {
        i = decodeBlocks(s, groups, o);
        s += i * 4;
        o += i * 3;
    }
    if (littleEndianHost()) {
        for (; i + 4 <= groups; i += 4) {
            uint32_t a = group(s), b = group(s + 4), c = group(s + 8), d = group(s + 12);
            if ((a | b | c | d) & kBad) break;
            put3wide(o, a);
            put3wide(o + 3, b);
            put3wide(o + 6, c);
            put3wide(o + 9, d);
            s += 16;
            o += 12;
        }
    }
    for (; i < groups; ++i) {
        uint32_t g = group(s);
        if (g & kBad) break;
        put3(o, g);
        s += 4;
        o += 3;
    }
    return i;
}

}  // namespace

const std::string base64_chars(kAlphabet, sizeof kAlphabet);

namespace {

// Writes the Base64 of bytes[0, length) to o. Every group (or turn of four) is loaded before
// its characters are stored, so o may lie up to the input itself as long as the stores never
// reach input not yet read: true when the input ends where the text ends.
void encodeInto(const unsigned char* p, size_t length, char* o) {
    size_t full = length / 3;
    size_t i = 0;
    if (byteShuffleAvailable()) {
        i = encodeBlocks(p, full, o);
        p += i * 3;
        o += i * 4;
    }
    // Four groups per turn when eight bytes can be loaded at once.
    if (littleEndianHost()) {
        // The second load reaches p[13]; five whole groups (15 bytes) left keep it inside.
        for (; i + 5 <= full; i += 4) {
            uint64_t w0, w1;
            std::memcpy(&w0, p, 8);
            std::memcpy(&w1, p + 6, 8);
            auto g0 = static_cast<uint32_t>(__builtin_bswap32(static_cast<uint32_t>(w0)) >> 8);
            auto g1 = static_cast<uint32_t>(__builtin_bswap32(static_cast<uint32_t>(w0 >> 24)) >> 8);
            auto g2 = static_cast<uint32_t>(__builtin_bswap32(static_cast<uint32_t>(w1)) >> 8);
            auto g3 = static_cast<uint32_t>(__builtin_bswap32(static_cast<uint32_t>(w1 >> 24)) >> 8);
            const auto& t = kEnc.pair;
            store64(o, uint64_t{t[g0 >> 12]} | uint64_t{t[g0 & 0xFFF]} << 16 | uint64_t{t[g1 >> 12]} << 32 |
                           uint64_t{t[g1 & 0xFFF]} << 48);
            store64(o + 8, uint64_t{t[g2 >> 12]} | uint64_t{t[g2 & 0xFFF]} << 16 | uint64_t{t[g3 >> 12]} << 32 |
                               uint64_t{t[g3 & 0xFFF]} << 48);
            p += 12;
            o += 16;
        }
    }
    for (; i < full; ++i) {
        uint32_t g = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
        o[0] = kAlphabet[g >> 18];
        o[1] = kAlphabet[(g >> 12) & 63];
        o[2] = kAlphabet[(g >> 6) & 63];
        o[3] = kAlphabet[g & 63];
        p += 3;
        o += 4;
    }
    size_t rest = length - full * 3;
    if (rest) {
        uint32_t g = uint32_t{p[0]} << 16;
        if (rest == 2) g |= uint32_t{p[1]} << 8;
        o[0] = kAlphabet[g >> 18];
        o[1] = kAlphabet[(g >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(g >> 6) & 63] : '=';
        o[3] = '=';
    }
}

}  // namespace

size_t base64_encoded_length(size_t n) { return (n + 2) / 3 * 4; }

std::string base64_encode(const unsigned char* bytes, size_t length) {
    std::string out;
    if (length == 0) return out;
    const size_t n = base64_encoded_length(length);
    out.reserve(n + base64_reply_room);
    out.resize(n);
    encodeInto(bytes, length, out.data());
    return out;
}

void base64_encode_in_place(std::string& buffer, size_t length) {
    // With the input at the end, group i is read from offset (size - length) + 3i, at least
    // 4i + 4 for every group (size - length >= the number of groups), before characters
    // 4i to 4i + 3 are stored; a turn of four groups reads 14 bytes before storing 16.
    if (buffer.size() != base64_encoded_length(length)) throw std::invalid_argument("base64_encode_in_place");
    if (length == 0) return;
    char* o = buffer.data();
    encodeInto(reinterpret_cast<const unsigned char*>(o + buffer.size() - length), length, o);
}

namespace {

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Lenient decoding of one text, fed in consecutive parts: white space is skipped, and
// decoding stops for good at the first "=" or other character outside the alphabet.
class LenientDecoder {
public:
    bool stopped() const { return stopped_; }
    unsigned pending() const { return pending_; }

    // Decodes s[0, n) into o, which needs room for (pending() + n) / 4 * 3 + 1 bytes; returns
    // the number of bytes produced.
    size_t feed(const unsigned char* s, size_t n, char* o) {
        size_t i = 0, out = 0;
        while (i < n && !stopped_) {
            if (pending_ == 0) {
                const size_t groups = decodeGroups(s + i, (n - i) / 4, o + out);
                i += groups * 4;
                out += groups * 3;
                if (i == n) break;
            }
            const unsigned char c = s[i++];
            if (isSpace(c)) continue;
            const uint32_t v = kDec.pos[pending_][c];
            if (v & kBad) {
                stopped_ = true;
                break;
            }
            carry_ |= v;
            if (++pending_ == 4) {
                put3(o + out, carry_);
                out += 3;
                carry_ = 0;
                pending_ = 0;
            }
        }
        return out;
    }

    // The bytes of an unfinished group: 2 or 3 characters give 1 or 2 bytes, a single one
    // nothing; leftover bits are dropped untested.
    size_t finish(char* o) {
        size_t out = 0;
        if (pending_ >= 2) {
            o[out++] = static_cast<char>(carry_ >> 16);
            if (pending_ == 3) o[out++] = static_cast<char>(carry_ >> 8);
        }
        carry_ = 0;
        pending_ = 0;
        return out;
    }

private:
    uint32_t carry_ = 0;
    unsigned pending_ = 0;
    bool stopped_ = false;
};

}  // namespace

size_t base64_decoded_bound(size_t textLength) { return textLength / 4 * 3 + 4; }

size_t base64_decode_into(const std::string& text, unsigned char* out) {
    LenientDecoder decoder;
    auto* o = reinterpret_cast<char*>(out);
    size_t produced = decoder.feed(reinterpret_cast<const unsigned char*>(text.data()), text.size(), o);
    return produced + decoder.finish(o + produced);
}

size_t base64_decode_in_place(std::string& text) {
    // Four characters in give three bytes out (the wide path's spare byte included, the
    // next group's first), and white space only widens the gap.
    return base64_decode_into(text, reinterpret_cast<unsigned char*>(text.data()));
}

std::string base64_decode(const std::string& text) {
    std::string out;
    if (text.empty()) return out;
    out.resize(base64_decoded_bound(text.size()));
    out.resize(base64_decode_into(text, reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

bool base64_decode_pieces(const std::string& text, size_t pieceBytes,
                          const std::function<bool(const char*, size_t, bool)>& sink) {
    // At most this many characters (pending ones included) per piece, so that a piece
    // never holds more than pieceBytes, or 3, bytes.
    const size_t groupsPerPiece = std::max<size_t>(pieceBytes / 3, 1);
    const size_t pieceText = groupsPerPiece * 4;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    std::string buffer(std::min(n, pieceText) / 4 * 3 + 4, '\0');
    LenientDecoder decoder;
    for (size_t at = 0;;) {
        const size_t length = std::min(pieceText - decoder.pending(), n - at);
        size_t produced = decoder.feed(s + at, length, buffer.data());
        at += length;
        const bool last = decoder.stopped() || at == n;
        if (last) produced += decoder.finish(buffer.data() + produced);
        if (!sink(buffer.data(), produced, last)) return false;
        if (last) return true;
    }
}

bool base64_blank(const std::string& text) {
    for (const char c : text)
        if (!isSpace(static_cast<unsigned char>(c))) return false;
    return true;
}

bool base64_well_formed(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const auto& t = kDec.pos[0];
    size_t i = 0, letters = 0, pads = 0;
    while (i < n) {
        // Runs of alphabet characters 64, then 16, at a time.
        if (pads == 0) {
            const size_t run = laneRun(s + i, n - i, notAlphabetLanes);
            i += run;
            letters += run;
        }
        if (i == n) break;
        const unsigned char c = s[i++];
        if (!(t[c] & kBad)) {
            if (pads) return false;  // only white space may follow the padding
            ++letters;
        } else if (c == '=') {
            if (++pads > 2) return false;
        } else if (!isSpace(c)) {
            return false;
        }
    }
    // A lone character of a last group carries no whole byte; padding must end its group.
    return letters % 4 != 1 && (pads == 0 || (letters + pads) % 4 == 0);
}

bool base64_decode_strict(const std::string& text, std::string& out) {
    out.clear();
    size_t n = text.size();
    if (n == 0 || n % 4 != 0) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t pads = 0;
    if (s[n - 1] == '=') pads = s[n - 2] == '=' ? 2 : 1;
    // "=" anywhere but the last two positions (or "=x" at the end) is a stray character
    // and fails the table lookups below.
    std::string bytes;
    bytes.resize(n / 4 * 3);
    size_t groups = n / 4;
    // The last group follows the others in the buffer: room for the wide path's spare byte.
    if (decodeGroups(s, groups - 1, bytes.data()) != groups - 1) return false;
    const unsigned char* last = s + (groups - 1) * 4;
    uint32_t g = kDec.pos[0][last[0]] | kDec.pos[1][last[1]];
    if (pads < 2) g |= kDec.pos[2][last[2]];
    if (pads < 1) g |= kDec.pos[3][last[3]];
    if (g & kBad) return false;
    char* o = bytes.data() + (groups - 1) * 3;
    put3(o, g);
    bytes.resize(bytes.size() - pads);
    out.swap(bytes);
    return true;
}

}  // namespace kelvra
