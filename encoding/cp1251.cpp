#include "cp1251.h"

#include "wipe.h"

#include <utf8.h>

#include <exception>
#include <iterator>

namespace kelvra {

namespace {

// Windows-1251, bytes 0x80..0xBF (0x98 is undefined in the code page). The rest is
// arithmetic: ASCII below, and 0xC0..0xFF = U+0410..U+044F.
std::map<uint8_t, uint32_t> invert(const std::map<uint32_t, uint8_t>& forward) {
    std::map<uint8_t, uint32_t> back;
    for (const auto& [cp, byte] : forward) back.emplace(byte, cp);
    return back;
}

constexpr uint32_t kCyrillicOffset = 0x350;

}  // namespace

const std::map<uint32_t, uint8_t> unicode_to_cp1251 = {
    {0x0402, 0x80}, {0x0403, 0x81}, {0x201A, 0x82}, {0x0453, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x20AC, 0x88}, {0x2030, 0x89}, {0x0409, 0x8A}, {0x2039, 0x8B}, {0x040A, 0x8C}, {0x040C, 0x8D},
    {0x040B, 0x8E}, {0x040F, 0x8F}, {0x0452, 0x90}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94},
    {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x2122, 0x99}, {0x0459, 0x9A}, {0x203A, 0x9B}, {0x045A, 0x9C},
    {0x045C, 0x9D}, {0x045B, 0x9E}, {0x045F, 0x9F}, {0x00A0, 0xA0}, {0x040E, 0xA1}, {0x045E, 0xA2}, {0x0408, 0xA3},
    {0x00A4, 0xA4}, {0x0490, 0xA5}, {0x00A6, 0xA6}, {0x00A7, 0xA7}, {0x0401, 0xA8}, {0x00A9, 0xA9}, {0x0404, 0xAA},
    {0x00AB, 0xAB}, {0x00AC, 0xAC}, {0x00AD, 0xAD}, {0x00AE, 0xAE}, {0x0407, 0xAF}, {0x00B0, 0xB0}, {0x00B1, 0xB1},
    {0x0406, 0xB2}, {0x0456, 0xB3}, {0x0491, 0xB4}, {0x00B5, 0xB5}, {0x00B6, 0xB6}, {0x00B7, 0xB7}, {0x0451, 0xB8},
    {0x2116, 0xB9}, {0x0454, 0xBA}, {0x00BB, 0xBB}, {0x0458, 0xBC}, {0x0405, 0xBD}, {0x0455, 0xBE}, {0x0457, 0xBF},
};

const std::map<uint8_t, uint32_t> cp1251_to_unicode = invert(unicode_to_cp1251);

namespace {

// The Windows-1251 byte of a code point, or -1 when the code page has none.
int ansiByte(uint32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    if (cp >= 0x410 && cp <= 0x44F) return static_cast<int>(cp - kCyrillicOffset);
    auto found = unicode_to_cp1251.find(cp);
    return found != unicode_to_cp1251.end() ? found->second : -1;
}

}  // namespace

std::string Utf8ToAnsi(const std::string& text) {
    if (text.empty()) return std::string();
    try {
        std::string out;
        out.reserve(text.size());
        auto it = text.begin();
        const auto end = text.end();
        while (it != end) {
            const int byte = ansiByte(utf8::next(it, end));
            out.push_back(byte >= 0 ? static_cast<char>(byte) : '?');
        }
        return out;
    } catch (const std::exception&) {
        // Not UTF-8 (or no memory): the caller gets its text back untouched.
        return text;
    }
}

bool Utf8ToAnsiStrict(const std::string& text, std::string& out) {
    secure_wipe(out);
    try {
        // Reserved once: a secret is never left behind in a block given up on growth.
        out.reserve(text.size());
        auto it = text.begin();
        const auto end = text.end();
        while (it != end) {
            const int byte = ansiByte(utf8::next(it, end));
            if (byte < 0) {
                secure_wipe(out);
                return false;
            }
            out.push_back(static_cast<char>(byte));
        }
        return true;
    } catch (const std::exception&) {
        secure_wipe(out);
        return false;
    }
}

std::string AnsiToUtf8(const std::string& text) {
    if (text.empty()) return std::string();
    try {
        std::string out;
        out.reserve(text.size() * 2);
        auto sink = std::back_inserter(out);
        for (char ch : text) {
            auto byte = static_cast<uint8_t>(ch);
            uint32_t cp;
            if (byte < 0x80) {
                cp = byte;
            } else if (byte >= 0xC0) {
                cp = byte + kCyrillicOffset;
            } else {
                auto found = cp1251_to_unicode.find(byte);
                cp = found != cp1251_to_unicode.end() ? found->second : uint32_t{'?'};
            }
            sink = utf8::append(cp, sink);
        }
        return out;
    } catch (const std::exception&) {
        return text;
    }
}

}  // namespace kelvra
