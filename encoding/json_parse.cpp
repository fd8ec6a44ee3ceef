#include "json_parse.h"

#include <cstdint>
#include <cstring>

#include "byte_lanes.h"
#include "wipe.h"

namespace kelvra {

namespace jsonparse {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters of a number or literal token (the parser judges the token itself).
bool isTokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

inline bool isSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// Index of the first byte in p[0, n) that is a quotation mark, a reverse solidus, a
// control character or not ASCII (the bytes that end a plain stretch of string text), or n.
size_t findSpecial(const unsigned char* p, size_t n) {
    size_t i = laneRun(p, n, jsonSpecialLanes);
    for (; i < n; ++i)
        if (isSpecial(p[i])) return i;
    return n;
}

class Scanner {
public:
    Scanner(const std::string& text) : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    // True when the text is one object, its members scalars or arrays of scalars (a list of
    // certificates), with exactly one member named "data" (written without escapes) whose
    // value is a string of printable ASCII; its content is then [dataBegin, dataEnd). Any
    // other shape, valid or not, is left to the parser.
    bool scan() {
        skipSpace();
        if (!take('{')) return false;
        skipSpace();
        unsigned dataMembers = 0;
        for (;;) {
            size_t keyBegin, keyEnd;
            if (!plainKey(keyBegin, keyEnd)) return false;
            const bool isData = keyEnd - keyBegin == 4 && std::memcmp(p_ + keyBegin, "data", 4) == 0;
            skipSpace();
            if (!take(':')) return false;
            skipSpace();
            if (isData) {
                if (++dataMembers > 1 || !plainString()) return false;
            } else if (!skipValue()) {
                return false;
            }
            skipSpace();
            if (take('}')) break;
            if (!take(',')) return false;
            skipSpace();
        }
        skipSpace();
        return dataMembers == 1 && i_ == n_;
    }

    size_t dataBegin = 0;
    size_t dataEnd = 0;

private:
    void skipSpace() {
        while (i_ < n_ && isSpace(p_[i_])) ++i_;
    }
    bool take(char c) {
        if (i_ < n_ && p_[i_] == static_cast<unsigned char>(c)) {
            ++i_;
            return true;
        }
        return false;
    }
    // A member name without escapes: what is written is its name.
    bool plainKey(size_t& begin, size_t& end) {
        if (!take('"')) return false;
        begin = i_;
        while (i_ < n_ && p_[i_] != '"') {
            if (p_[i_] == '\\') return false;
            ++i_;
        }
        if (i_ == n_) return false;
        end = i_++;
        return true;
    }
    // The "data" string: printable ASCII (and DEL), no escapes, so its bytes are its value.
    bool plainString() {
        if (!take('"')) return false;
        dataBegin = i_;
        i_ += findSpecial(p_ + i_, n_ - i_);
        if (i_ == n_ || p_[i_] != '"') return false;
        dataEnd = i_++;
        return true;
    }
    // Any other member value: a scalar, or an array of them (not nested, so that no input can
    // make the scan deep).
    bool skipValue() {
        if (!take('[')) return skipScalar();
        skipSpace();
        if (take(']')) return true;
        for (;;) {
            if (!skipScalar()) return false;
            skipSpace();
            if (take(']')) return true;
            if (!take(',')) return false;
            skipSpace();
        }
    }
    // A string (escapes stepped over) or a number or literal token.
    bool skipScalar() {
        if (take('"')) {
            while (i_ < n_ && p_[i_] != '"') i_ += p_[i_] == '\\' ? 2 : 1;
            if (i_ >= n_) return false;
            ++i_;
            return true;
        }
        const size_t begin = i_;
        while (i_ < n_ && isTokenChar(p_[i_])) ++i_;
        return i_ > begin;
    }

    const unsigned char* p_;
    size_t n_;
    size_t i_ = 0;
};

}  // namespace

nlohmann::json parse(const char* first, const char* last) {
    // Declared before the document, so that a half-built one is wiped as it goes.
    FreedMemoryWipe wipeFreed;
    // The parser takes a zero byte for the end of its input and would accept a value
    // followed by one and anything after it. No JSON text holds a raw zero byte.
    if (std::memchr(first, 0, static_cast<size_t>(last - first)) != nullptr)
        throw std::invalid_argument("zero byte in a JSON text");
    nlohmann::json root;
    MovingDomBuilder builder(root);
    nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    return root;
}

bool parseFlatRequest(std::string& body, nlohmann::json& out) {
    Scanner scanner(body);
    if (!scanner.scan()) return false;
    const size_t begin = scanner.dataBegin, end = scanner.dataEnd;
    // Everything but the string's content: the parser meets the same tokens in the same
    // order, with "data" empty. Whatever it accepts or refuses, it does so for the body too.
    std::string rest;
    WipeOnExit wipeRest(rest);
    rest.reserve(body.size() - (end - begin));
    rest.append(body, 0, begin).append(body, end, std::string::npos);
    nlohmann::json doc;
    try {
        doc = parse(rest.data(), rest.data() + rest.size());
    } catch (...) {
        secure_wipe(body);
        throw;
    }
    auto data = doc.is_object() ? doc.find("data") : doc.end();
    if (data == doc.end() || !data->is_string() || !data->get_ref<const std::string&>().empty()) return false;

    const size_t length = end - begin;
    std::memmove(&body[0], body.data() + begin, length);
    secure_wipe(&body[length], body.size() - length);
    body.resize(length);
    data->get_ref<std::string&>() = std::move(body);
    body = std::string();
    out = std::move(doc);
    return true;
}

nlohmann::json parseRequest(std::string& body) {
    nlohmann::json out;
    if (parseFlatRequest(body, out)) return out;
    WipeOnExit wipeBody(body);
    return parse(body.data(), body.data() + body.size());
}

}  // namespace jsonparse

}  // namespace kelvra
