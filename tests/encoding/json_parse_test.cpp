// The request parser: the shortcut for the common shape must give exactly what the plain
// parse gives, or leave the body to it; and it must not copy the "data" text.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "json_parse.h"

using namespace kelvra;

namespace {

using nlohmann::json;

// The plain parse, or the text of the failure.
struct Outcome {
    bool ok = false;
    json value;
};

Outcome plain(const std::string& body) {
    try {
        return {true, jsonparse::parse(body.data(), body.data() + body.size())};
    } catch (const std::invalid_argument&) {
        return {};
    }
}

Outcome viaRequest(std::string body) {
    try {
        return {true, jsonparse::parseRequest(body)};
    } catch (const std::invalid_argument&) {
        return {};
    }
}

const std::string kLong(5000, 'Q');

struct Case {
    const char* name;
    std::string body;
    bool shortcut;  // taken by the shortcut
};

const Case kCases[] = {
    {"common", R"({"type":"sign","container":"c","pin":"1","data":"QUJD"})", true},
    {"data_first", R"({"data":"QUJD","type":"hash"})", true},
    {"long_data", R"({"type":"hash","data":")" + kLong + R"("})", true},
    {"spacing", " \t\r\n{ \"type\" : \"hash\" ,\n\"data\"\t:\r\"QUJD\" } \n", true},
    {"numbers_and_literals",
     R"({"type":"chunk","chunk_index":-0,"total_chunks":1.5e3,"attached":true,"x":null,"data":"AA"})", true},
    {"big_number", R"({"type":"ping","n":123456789012345678901234567890,"data":"A"})", true},
    {"empty_data", R"({"type":"ping","data":""})", true},
    {"printable_data",
     R"({"type":"ping","data":" !#$%&'()*+,-./:;<=>?@[]^_`{|}~)"
     "\x7f"
     R"("})",
     true},
    {"escape_elsewhere", R"({"type":"si\u0067n","pin":"a\"b\\c","data":"QUJD"})", true},
    {"cyrillic_elsewhere", R"({"type":"sign","container":"Контейнер","data":"QUJD"})", true},
    {"duplicate_other_member", R"({"type":"x","type":"hash","data":"QUJD"})", true},
    {"array_member", R"({"type":"ping","data":"QUJD","x":[1, true ,null]})", true},
    {"list_of_texts", R"({"type":"encrypt","recipients":["MII\"B","TUlJ"],"data":"QUJD","algorithm":"gost28147"})",
     true},
    {"empty_list", R"({"type":"encrypt","recipients":[ ],"data":"QUJD"})", true},
    {"bad_token_in_list", R"({"type":"encrypt","recipients":[tru],"data":"QUJD"})", true},
    // Left to the parser.
    {"duplicate_data", R"({"type":"ping","data":"QUJD","data":"RUZH"})", false},
    {"escaped_key_names_data_too", R"({"type":"ping","data":"QUJD","d\u0061ta":"RUZH"})", false},
    {"escape_in_data", R"({"type":"ping","data":"QU\/JD"})", false},
    {"cyrillic_in_data", R"({"type":"ping","data":"Привет"})", false},
    {"data_not_string", R"({"type":"ping","data":5})", false},
    {"no_data", R"({"type":"ping"})", false},
    {"nested", R"({"type":"ping","data":"QUJD","x":{"data":"AA"}})", false},
    {"nested_array", R"({"type":"ping","data":"QUJD","x":[1,[2]]})", false},
    {"object_in_array", R"({"type":"ping","data":"QUJD","x":[{}]})", false},
    {"unterminated_array", R"({"type":"ping","data":"QUJD","x":[1,2})", false},
    {"bom",
     "\xEF\xBB\xBF"
     R"({"type":"ping","data":"QUJD"})",
     false},
    {"not_object", R"(["data","QUJD"])", false},
    {"empty_object", "{}", false},
    // Malformed, one way or another: both refuse.
    {"trailing_garbage", R"({"type":"ping","data":"QUJD"}x)", false},
    {"two_values", R"({"type":"ping","data":"QUJD"}{})", false},
    {"cut_short", R"({"type":"ping","data":"QUJD")", false},
    {"unterminated_data", R"({"type":"ping","data":"QUJD})", false},
    {"control_in_data", "{\"type\":\"ping\",\"data\":\"QU\tJD\"}", false},
    {"zero_byte_in_data", std::string("{\"type\":\"ping\",\"data\":\"QU\0JD\"}", 30), false},
    {"zero_byte_after", std::string("{\"type\":\"ping\",\"data\":\"QUJD\"}\0x", 31), false},
    {"bad_escape_before", R"({"type":"p\xng","data":"QUJD"})", true},
    {"bad_number_before", R"({"n":01,"data":"QUJD"})", true},
    {"bad_literal_after", R"({"data":"QUJD","n":tru})", true},
    {"words_run_together", R"({"n":truefalse,"data":"QUJD"})", true},
    {"comment", R"({"type":"ping",/*x*/"data":"QUJD"})", false},
    {"missing_colon", R"({"type":"ping","data""QUJD"})", false},
    {"trailing_comma", R"({"type":"ping","data":"QUJD",})", false},
    {"invalid_utf8_elsewhere", "{\"type\":\"\xC3\x28\",\"data\":\"QUJD\"}", true},
    {"lone_surrogate_elsewhere", R"({"type":"\ud800","data":"QUJD"})", true},
    {"control_elsewhere", "{\"type\":\"a\nb\",\"data\":\"QUJD\"}", true},
};

TEST(RequestParse, ShortcutGivesExactlyWhatThePlainParseGives) {
    for (const Case& c : kCases) {
        const Outcome expected = plain(c.body);
        const Outcome got = viaRequest(c.body);
        ASSERT_EQ(got.ok, expected.ok) << c.name;
        if (expected.ok) {
            EXPECT_EQ(got.value, expected.value) << c.name;
            EXPECT_EQ(got.value.dump(), expected.value.dump()) << c.name;
        }
    }
}

TEST(RequestParse, ShortcutTakesOnlyTheCommonShape) {
    for (const Case& c : kCases) {
        std::string body = c.body;
        json out;
        bool taken = false;
        try {
            taken = jsonparse::parseFlatRequest(body, out);
        } catch (const std::invalid_argument&) {
            taken = true;  // it took the body and found the parser refusing it
        }
        EXPECT_EQ(taken, c.shortcut) << c.name;
        // A body it declines is left as it was, for the plain parse.
        if (!taken) {
            EXPECT_EQ(body, c.body) << c.name;
        }
    }
}

// A byte that ends a plain stretch of text is seen wherever it stands in a long "data",
// inside a block of the wide scan or in the bytes after the last one.
TEST(RequestParse, StrayByteAnywhereInTheDataIsSeen) {
    for (const std::string stray : {"\t", "\\/", "\xC3\xA9", "\x01"})
        for (size_t at = 0; at < 200; ++at) {
            const std::string data = std::string(at, 'A') + stray + std::string(199 - at, 'B');
            const std::string body = R"({"type":"ping","data":")" + data + R"("})";
            std::string taken = body;
            json out;
            bool shortcut = false;
            try {
                shortcut = jsonparse::parseFlatRequest(taken, out);
            } catch (const std::invalid_argument&) {
                shortcut = true;
            }
            ASSERT_FALSE(shortcut) << at;
            const Outcome expected = plain(body), got = viaRequest(body);
            ASSERT_EQ(got.ok, expected.ok) << at;
            if (expected.ok) {
                ASSERT_EQ(got.value, expected.value) << at;
            }
        }
}

// The frame's own buffer becomes the "data" string: the text is not copied, and nothing
// of the other members (a PIN among them) is left in the buffer behind it.
TEST(RequestParse, DataTextKeepsTheBodyBuffer) {
    std::string body = R"({"type":"sign","pin":"PIN-SECRET","container":"c","data":")" + kLong + R"("})";
    const char* buffer = body.data();
    const size_t size = body.size();
    json request = jsonparse::parseRequest(body);
    const std::string& data = request.at("data").get_ref<const std::string&>();
    EXPECT_EQ(data, kLong);
    EXPECT_EQ(data.data(), buffer);
    const std::string behind(data.data() + data.size(), size - data.size());
    EXPECT_EQ(behind.find("PIN-SECRET"), std::string::npos);
    EXPECT_EQ(behind.find_first_not_of('\0', 1), std::string::npos);
    EXPECT_TRUE(body.empty());
}

// Declined or refused, the body is wiped and emptied all the same.
TEST(RequestParse, BodyIsConsumedWhateverTheWay) {
    for (const std::string text :
         {R"({"type":"ping","pin":"PIN-SECRET","data":5})", R"({"type":"ping","pin":"PIN-SECRET","data":"QUJD")"}) {
        std::string body = text;
        try {
            jsonparse::parseRequest(body);
        } catch (const std::invalid_argument&) {
        }
        EXPECT_TRUE(body.empty()) << text;
    }
}

}  // namespace
