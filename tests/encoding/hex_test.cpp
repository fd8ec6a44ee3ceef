#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "hex.h"

using namespace kelvra;

namespace {

std::string hexEnc(const std::string& bytes) {
    return hex_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(Hex, EncodeUpperCaseAndRoundTripAllBytes) {
    EXPECT_EQ(hexEnc("\x0A\xFF"), "0AFF");
    EXPECT_EQ(hexEnc(""), "");
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::string text = hexEnc(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 4), "FEFF");
    EXPECT_EQ(hex_decode(text), all);
}

// The lower-case form is the upper-case one in the other case, byte for byte, on both the
// wide path and the tail.
TEST(Hex, LowerCaseIsTheSameDigitsInLowerCase) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (size_t length : {0, 1, 3, 4, 5, 256}) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(all.data());
        std::string upper = hex_encode(bytes, length);
        for (auto& c : upper) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(hex_encode_lower(bytes, length), upper) << length;
    }
    EXPECT_EQ(hex_decode(hex_encode_lower(reinterpret_cast<const unsigned char*>(all.data()), all.size())), all);
}

TEST(Hex, DecodeSkipsFourSpacingBytesAndRefusesEverythingElse) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"0a ff", "\x0A\xFF"},
        {"0AFF", "\x0A\xFF"},
        {"0a\r\nff", "\x0A\xFF"},
        {"\t0 a f\tf\n", "\x0A\xFF"},  // spacing inside a byte as well
        {"aBcD", "\xAB\xCD"},
        {"0AF", ""},
        {"0G", ""},
        {"0a\vff", ""},
        {"0a\fff", ""},
        {"0x0AFF", ""},
        {"0AFF0G", ""},  // malformed late: no prefix
        // Longer than one block of eight digits, spacing at odd places.
        {"001122334455667 78899AABBCCDDEEFF",
         std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16)},
        {"0011223344556677\n8899aabbccddeeff0", ""},
        {"00112233445566778899aabbccddeefg", ""},
        {std::string("0A\0F", 4), ""},
        {"", ""},
        {" \r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hex_decode(c.text), c.bytes);
    }
}

}  // namespace
