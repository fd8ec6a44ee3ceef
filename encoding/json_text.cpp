#include "json_text.h"

namespace kelvra {

namespace {

// The reader's cursor over one string's characters.
class StringCursor {
public:
    StringCursor(const char* p, const char* end) : p_(p), end_(end) {}

    const char* position() const { return p_; }
    bool escapes() const { return escapes_; }

    // The characters up to the closing quote (consumed), or (`toEnd`) up to the end of the range.
    bool characters(std::string& out, bool toEnd) {
        out.clear();
        for (;;) {
            const char* run = p_;
            p_ = skipPlain(p_, end_);
            out.append(run, static_cast<size_t>(p_ - run));
            if (p_ == end_) return toEnd;
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return !toEnd;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++p_;
                escapes_ = true;
                if (!escape(out)) return false;
                continue;
            }
            size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                          reinterpret_cast<const unsigned char*>(end_));
            if (n == 0) return false;
            out.append(p_, n);
            p_ += n;
        }
    }

private:
    bool hex4(uint32_t& v) {
        if (end_ - p_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    static void appendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool escape(std::string& out) {
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        uint32_t cp = 0;
        if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, cp);
        return true;
    }

    const char* p_;
    const char* end_;
    bool escapes_ = false;
};

}  // namespace

JsonStringForm jsonStringForm(std::string_view text) {
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const auto end = p + text.size();
    JsonStringForm form = kJsonPlain;
    while (p < end) {
        p = reinterpret_cast<const unsigned char*>(
            skipPlain(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end)));
        if (p == end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') form = kJsonEscaped;
            ++p;
            continue;
        }
        size_t n = utf8SequenceLength(p, end);
        if (n == 0) return kJsonInvalid;
        p += n;
    }
    return form;
}

void appendJsonEscaped(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* const end = p + text.size();
    // The exact size first, then one pass that writes into it: no growth byte by byte.
    size_t size = 0;
    for (const char* q = p; q < end;) {
        const char* run = q;
        q = skipPlain(q, end);
        size += static_cast<size_t>(q - run);
        if (q == end) break;
        const unsigned char c = static_cast<unsigned char>(*q++);
        size += c < 0x80 ? escapedWidth(c) : 1;
    }
    const size_t at = out.size();
    out.resize(at + size);
    char* o = &out[at];
    while (p < end) {
        const char* run = p;
        p = skipPlain(p, end);
        o = copyRun(o, run, p);
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        char letter = 0;
        switch (c) {
            case '"': letter = '"'; break;
            case '\\': letter = '\\'; break;
            case '\b': letter = 'b'; break;
            case '\t': letter = 't'; break;
            case '\n': letter = 'n'; break;
            case '\f': letter = 'f'; break;
            case '\r': letter = 'r'; break;
            default:
                if (c >= 0x20) {
                    *o++ = static_cast<char>(c);  // a byte of a multi-byte sequence
                } else {
                    std::memcpy(o, "\\u00", 4);
                    o[4] = hex[c >> 4];
                    o[5] = hex[c & 0xF];
                    o += 6;
                }
                continue;
        }
        o[0] = '\\';
        o[1] = letter;
        o += 2;
    }
}

bool readJsonString(const char*& p, const char* end, std::string& out, bool* escapes) {
    if (p == end || *p != '"') return false;
    StringCursor cursor(p + 1, end);
    if (!cursor.characters(out, false)) return false;
    p = cursor.position();
    if (escapes) *escapes = cursor.escapes();
    return true;
}

bool readJsonStringInside(const char* begin, const char* end, std::string& out) {
    return StringCursor(begin, end).characters(out, true);
}

namespace {

// The compact text of a reply with a long "data" string escaped by hand. `owned`, when given,
// is that string in a reply about to be dropped: a clean one then becomes the text itself,
// the members around it put in place, instead of being copied once more.
std::string replyText(const nlohmann::json& reply, std::string* owned) {
    constexpr size_t kLong = 65536;
    const auto data = reply.is_object() ? reply.find("data") : reply.end();
    if (data == reply.end() || !data->is_string()) return toCompactJson(reply);
    const auto& text = data->get_ref<const std::string&>();
    const JsonStringForm form = text.size() < kLong ? kJsonInvalid : jsonStringForm(text);
    if (form == kJsonInvalid) return toCompactJson(reply);  // short, or the serialiser's refusal
    std::string head = "{", tail = "\"";
    bool past = false;
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        std::string& part = past ? tail : head;
        if (it != reply.begin()) part += ',';
        part += toCompactJson(nlohmann::json(it.key()));
        part += ':';
        if (it == data) {
            part += '"';
            past = true;
        } else {
            part += toCompactJson(*it);
        }
    }
    tail += '}';
    if (form == kJsonPlain && owned && owned->capacity() - owned->size() >= head.size() + tail.size()) {
        std::string out = std::move(*owned);
        out.insert(0, head);
        out += tail;
        return out;
    }
    std::string out;
    out.reserve(head.size() + text.size() + (form == kJsonPlain ? 0 : text.size() / 4) + tail.size());
    out += head;
    if (form == kJsonPlain)
        out += text;
    else
        appendJsonEscaped(out, text);
    out += tail;
    return out;
}

}  // namespace

std::string compactReplyText(const nlohmann::json& reply) { return replyText(reply, nullptr); }

std::string compactReplyText(nlohmann::json&& reply) {
    const auto data = reply.is_object() ? reply.find("data") : reply.end();
    const bool owned = data != reply.end() && data->is_string();
    return replyText(reply, owned ? &data->get_ref<std::string&>() : nullptr);
}

}  // namespace kelvra
