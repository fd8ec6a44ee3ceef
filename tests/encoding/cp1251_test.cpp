#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cp1251.h"

using namespace kelvra;

namespace {

// glibc's converter is the independent reference for the code page.
std::optional<std::string> iconvConvert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string src = in;
    std::string out(16 + in.size() * 4, '\0');
    char* ip = src.data();
    size_t il = src.size();
    char* op = out.data();
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || il != 0) return std::nullopt;
    out.resize(out.size() - ol);
    return out;
}

std::string utf8Of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

TEST(Cp1251, EveryByteMatchesTheCodePageAndComesBack) {
    ASSERT_TRUE(iconvConvert("UTF-8", "CP1251", "A").has_value()) << "glibc CP1251 converter missing";
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        std::string byte(1, static_cast<char>(b));
        auto expected = iconvConvert("UTF-8", "CP1251", byte);
        if (b == 0x98) {
            EXPECT_FALSE(expected.has_value());
            EXPECT_EQ(AnsiToUtf8(byte), "?");
            EXPECT_EQ(cp1251_to_unicode.count(0x98), 0u);
            continue;
        }
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(AnsiToUtf8(byte), *expected);
        EXPECT_EQ(Utf8ToAnsi(*expected), byte);
    }
    EXPECT_EQ(unicode_to_cp1251.size(), 63u);
    EXPECT_EQ(cp1251_to_unicode.size(), 63u);
    for (const auto& [byte, cp] : cp1251_to_unicode) {
        EXPECT_GE(byte, 0x80);
        EXPECT_LE(byte, 0xBF);
        EXPECT_EQ(unicode_to_cp1251.at(cp), byte);
    }
}

// Everything outside the code page becomes exactly one "?", whatever its UTF-8 length.
TEST(Cp1251, EveryCodePointMapsToItsByteOrOneQuestionMark) {
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 0x3FF)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string u = utf8Of(cp);
        auto expected = iconvConvert("CP1251", "UTF-8", u);
        ASSERT_EQ(Utf8ToAnsi(u), expected.value_or("?")) << std::hex << cp;
    }
}

// The strict form used for PINs: the same bytes where the code page has them, and a
// refusal (never a "?") for every character it has not, so that no two PINs meet.
TEST(Cp1251, StrictConversionRefusesWhatTheCodePageCannotHold) {
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 0x3FF)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string u = "pin" + utf8Of(cp);
        const auto expected = iconvConvert("CP1251", "UTF-8", u);
        std::string out = "left over";
        ASSERT_EQ(Utf8ToAnsiStrict(u, out), expected.has_value()) << std::hex << cp;
        ASSERT_EQ(out, expected.value_or("")) << std::hex << cp;
    }
    struct Case {
        const char* name;
        std::string in;
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ascii_question_marks", "????", true, "????"},
        {"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8", true, "\xCF\xF0\xE8"},
        {"zero_byte_kept", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"emoji", "\xF0\x9F\x98\x80", false, ""},
        {"good_then_bad", "\xD0\x9F\xE4\xB8\xAD", false, ""},
        {"cut_off_sequence", "\xD0", false, ""},
        {"already_cp1251", "\xCF", false, ""},
        {"surrogate", "\xED\xA0\x80", false, ""},
        {"overlong", "\xC0\xAF", false, ""},
    };
    for (const Case& c : cases) {
        std::string out = "left over";
        EXPECT_EQ(Utf8ToAnsiStrict(c.in, out), c.ok) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
}

TEST(Cp1251, Utf8ToAnsiConvertsOrReturnsTheInputUnchanged) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xCF\xF0\xE8\xE2\xE5\xF2"},  // Привет
        {"\xD0\x81", "\xA8"},                                                              // Ё
        {"\xD1\x91", "\xB8"},                                                              // ё
        {"\xE2\x84\x96", "\xB9"},                                                          // №
        {"\xE2\x82\xAC", "\x88"},                                                          // €
        {"\xC3\xA9", "?"},                                                                 // é
        {"\xF0\x9F\x98\x80", "?"},                                                         // an emoji
        {"\xEF\xBB\xBF"
         "a",
         "?a"},  // U+FEFF
        {"\xC2\x80", "?"},
        {std::string("a\0\xD0\x96", 4), std::string("a\0\xC6", 3)},
        {"", ""},
        // Not UTF-8: the whole input comes back, nothing half converted.
        {"\xCF", "\xCF"},
        {"\xD0\x9F\xD1", "\xD0\x9F\xD1"},          // cut in the middle of a sequence
        {"\xD0\x9F\xC0\x80", "\xD0\x9F\xC0\x80"},  // overlong NUL
        {"\xE0\x80\xAF", "\xE0\x80\xAF"},          // overlong "/"
        {"\xED\xA0\x80", "\xED\xA0\x80"},          // surrogate
        {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // above U+10FFFF
        {"\xD0\x9F\x80", "\xD0\x9F\x80"},          // stray continuation byte
        {"\xFF\xFE", "\xFF\xFE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Utf8ToAnsi(c.in), c.out);
    }
}

TEST(Cp1251, AnsiRoundTripOfAllBytesTogether) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        if (b != 0x98) all.push_back(static_cast<char>(b));
    std::string utf8 = AnsiToUtf8(all);
    EXPECT_EQ(utf8, iconvConvert("UTF-8", "CP1251", all).value());
    EXPECT_EQ(Utf8ToAnsi(utf8), all);
    EXPECT_EQ(AnsiToUtf8(std::string("\x98\0\xCF", 3)), std::string("?\0\xD0\x9F", 4));
}

}  // namespace
