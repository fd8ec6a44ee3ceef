// The JSON string text written and read by hand, against the JSON library.
#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "json_text.h"

using namespace kelvra;

using json = nlohmann::json;

namespace {

// Texts with every kind of byte the serialiser treats apart.
TEST(JsonStringText, EscaperAndFormAgreeWithTheSerialiser) {
    struct Case {
        const char* name;
        std::string text;
        JsonStringForm form;
    } cases[] = {
        {"empty", "", kJsonPlain},
        {"base64", "QUJD+/=0123456789abcdefghijklmnopqrstuvwxyz", kJsonPlain},
        {"slash and delete stay", "a/b\x7f", kJsonPlain},
        {"cyrillic and emoji", "\xD0\x9F\xD1\x80\xE2\x82\xAC\xF0\x9F\x98\x80", kJsonPlain},
        {"quote and backslash", "say \"x\" \\ y", kJsonEscaped},
        {"short escapes", "\b\t\n\f\r", kJsonEscaped},
        {"other controls", std::string("\x00\x01\x1f", 3), kJsonEscaped},
        {"escape after eight plain bytes", "abcdefgh\"", kJsonEscaped},
        {"every ASCII byte between runs short and long",
         [] {
             std::string s;
             for (int c = 0; c < 0x80; ++c) s += std::string(c % 19, 'x') + static_cast<char>(c) + "\xD0\xAF";
             return s;
         }(),
         kJsonEscaped},
        {"overlong", "\xC0\xAF", kJsonInvalid},
        {"surrogate encoded", "\xED\xA0\x80", kJsonInvalid},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", kJsonInvalid},
        {"cut sequence", "abc\xD0", kJsonInvalid},
        {"lone continuation", "\x80", kJsonInvalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonStringForm(c.text), c.form) << c.name;
        if (c.form == kJsonInvalid) {
            EXPECT_THROW(toCompactJson(json(c.text)), json::type_error) << c.name;
            continue;
        }
        std::string written = "\"";
        appendJsonEscaped(written, c.text);
        written += '"';
        EXPECT_EQ(written, toCompactJson(json(c.text))) << c.name;
        const char* p = written.data();
        std::string back;
        bool escapes = false;
        ASSERT_TRUE(readJsonString(p, written.data() + written.size(), back, &escapes)) << c.name;
        EXPECT_EQ(p, written.data() + written.size()) << c.name;
        EXPECT_EQ(back, c.text) << c.name;
        EXPECT_EQ(escapes, c.form == kJsonEscaped) << c.name;
    }
}

// String tokens the parser accepts or refuses; the reader must decide the same and read the
// same value, and must stop right after the closing quote.
TEST(JsonStringText, ReaderAcceptsWhatTheParserAccepts) {
    const char* tokens[] = {
        R"("")",
        R"("abc")",
        R"("a\/b\"c\\d\b\f\n\r\t")",
        R"("\u00e9\u00E9\u0000")",
        R"("\ud83d\ude00")",
        R"("\uD83D\uDE00")",
        "\"\xD0\xAF\x7f\"",
        R"("\ud83d")",
        R"("\ude00")",
        R"("\ud83d\u0041")",
        R"("\ud83d\n")",
        R"("\ud83d\")",
        R"("\x")",
        R"("\u00g0")",
        R"("\u12")",
        R"("\)",
        R"("abc)",
        "\"a\tb\"",
        "\"\xC0\x80\"",
        "\"\xED\xA0\x80\"",
        "\"\xF0\x9F\x98\"",
        R"("abcdefgh\")",
        R"(abc")",
        R"(x)",
    };
    for (const std::string token : tokens) {
        json parsed = json::parse(token, nullptr, false, false);
        const bool accepted = !parsed.is_discarded() && parsed.is_string();
        const char* p = token.data();
        const char* const end = p + token.size();
        std::string value;
        const bool read = readJsonString(p, end, value) && p == end;
        EXPECT_EQ(read, accepted) << token;
        if (read && accepted) {
            EXPECT_EQ(value, parsed.get<std::string>()) << token;
        }
    }
    // Followed by more text: the reader stops at its own closing quote.
    const std::string text = R"("a\"b","next")";
    const char* p = text.data();
    std::string value;
    ASSERT_TRUE(readJsonString(p, text.data() + text.size(), value));
    EXPECT_EQ(value, "a\"b");
    EXPECT_EQ(std::string(p), R"(,"next")");
}

// A signature's text, given up with its reply, becomes the reply's text where it lies.
TEST(CompactReplyText, GivenUpTextIsFramedInPlace) {
    const std::string bytes(300000, '\x5a');
    json reply{{"data", base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())},
               {"success", true}};
    const std::string expected = toCompactJson(reply);
    const char* buffer = reply["data"].get_ref<const std::string&>().data();
    const std::string text = compactReplyText(std::move(reply));
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.data(), buffer);
}

// The writer's serialisation gives the serialiser's bytes for every reply, and fails the
// same way where the serialiser does.
TEST(CompactReplyText, SameBytesAsTheSerialiser) {
    const std::string longPlain(70000, 'Q');
    std::string longMixed;
    while (longMixed.size() < 70000) longMixed += "ab\"\\\x01\x1f\t\n\r\b\f\x7f/\xD0\xAF\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::string invalid = longPlain + "\xC0\xAF";
    struct Case {
        const char* name;
        json reply;
    } cases[] = {
        {"signature", json{{"data", longPlain}, {"success", true}}},
        {"escapes", json{{"data", longMixed}, {"success", true}, {"message", "\xD0\x9F\""}}},
        {"piece", json{{"success", true},
                       {"response_session_id", "resp_1_1_x"},
                       {"chunk_index", 3u},
                       {"total_chunks", 9u},
                       {"data", longMixed},
                       {"chunk_size", 70000u},
                       {"last_chunk", true}}},
        {"members before and after", json{{"a\"b", json::array({1, "x", nullptr})},
                                          {"data", longPlain},
                                          {"\xD0\xAF", json{{"k", -1.5}}},
                                          {"z", false}}},
        {"short data", json{{"data", "abc"}, {"success", true}}},
        {"data not a string", json{{"data", json::array({longPlain})}, {"success", true}}},
        {"no data", json{{"error", "ERR_X"}, {"success", false}}},
        {"not an object", json::array({longPlain})},
        {"data only", json{{"data", longMixed}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compactReplyText(c.reply), toCompactJson(c.reply)) << c.name;
        json given = c.reply;
        EXPECT_EQ(compactReplyText(std::move(given)), toCompactJson(c.reply)) << c.name << ", given up";
    }
    for (const json& bad : {json{{"data", invalid}, {"success", true}}, json{{"data", longPlain}, {"m", "\xFF"}}}) {
        try {
            compactReplyText(bad);
            ADD_FAILURE() << "invalid UTF-8 written";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 316);
        }
    }
}

}  // namespace
