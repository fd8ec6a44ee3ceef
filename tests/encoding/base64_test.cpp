#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base64.h"

using namespace kelvra;

namespace {

std::string enc(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

struct Vector {
    const char* bytes;
    const char* text;
};
// RFC 4648, section 10.
const Vector kRfc4648[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};

TEST(Base64, Rfc4648VectorsAllThreeWays) {
    for (const auto& v : kRfc4648) {
        SCOPED_TRACE(v.bytes);
        EXPECT_EQ(enc(v.bytes), v.text);
        EXPECT_EQ(base64_decode(v.text), v.bytes);
        std::string out = "junk";
        EXPECT_EQ(base64_decode_strict(v.text, out), *v.bytes != '\0');
        EXPECT_EQ(out, v.bytes);
    }
    EXPECT_EQ(base64_chars, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

// Every length around the four-groups-at-a-time paths, all byte values.
TEST(Base64, RoundTripEveryLengthThroughTheWidePaths) {
    for (size_t n = 0; n < 200; ++n) {
        std::string bytes = randomBytes(n, static_cast<unsigned>(n));
        std::string text = enc(bytes);
        ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
        ASSERT_EQ(base64_decode(text), bytes) << n;
        std::string out;
        ASSERT_EQ(base64_decode_strict(text, out), n != 0) << n;
        ASSERT_EQ(out, bytes) << n;
    }
}

TEST(Base64, LenientDecodeSkipsWhiteSpaceAndStopsAtFirstCharacterThatDoesNotBelong) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const std::string longValid = enc(std::string(60, 'x'));  // 80 characters
    const Case cases[] = {
        {"Zm9v====", "foo"},
        {"Zm8", "fo"},
        {"Zm9", "fo"},
        {"Zm9vY", "foo"},  // a single leftover character yields nothing
        {"Zm9vYg", "foob"},
        {"Zm9v\nYmFy", "foobar"},
        {"Zm9v YmFy", "foobar"},
        {" Z\tm 9\r\nvYm\nFy\n", "foobar"},  // inside groups too
        {"Zm9v\vYmFy", "foo"},               // vertical tab is no white space here
        {"Zm8 =", "fo"},
        {"Z", ""},
        {"*Zm9v", ""},
        {"=Zm9v", ""},
        {"Zm=v", "f"},
        {"Zh", "f"},  // leftover bits are dropped untested
        {std::string("Zm\0v", 4), "f"},
        {"Zm9v\xC3\xA9", "foo"},
        {longValid + "-" + longValid, std::string(60, 'x')},
        {longValid.substr(0, 41) + "!" + longValid, std::string(30, 'x')},  // stop inside a group of the fast path
        {longValid.substr(0, 42) + "." + longValid, std::string(31, 'x')},
        {longValid.substr(0, 41) + "\r\n" + longValid.substr(41), std::string(60, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text), c.bytes);
    }
}

// What a request's Base64 member may hold: white space anywhere, padding or none; nothing
// else outside the alphabet, nothing after the padding, no lone last character.
TEST(Base64, WellFormedRequestText) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string mime = [] {
        std::string wrapped, text = enc(std::string(100, '\x7f') + "z");
        for (size_t at = 0; at < text.size(); at += 76) wrapped += text.substr(at, 76) + "\r\n";
        return wrapped;
    }();
    const Case cases[] = {
        {"Zm9vYmFy", true},
        {"Zg==", true},
        {"Zm8=", true},
        {"Zg", true},  // unpadded
        {"Zm8", true},
        {"", true},
        {" \t\r\n", true},
        {mime, true},
        {"Z g = =\n", true},
        {"\tZm9v\r\nYmFy ", true},
        {"Zh==", true},    // leftover bits untested
        {"Zm9vY", false},  // a lone character
        {"Zm9vY===", false},
        {"Zg=", false},  // padding short of the group
        {"Zm9v=", false},
        {"Zm8==", false},
        {"=", false},
        {"====", false},
        {"Zg==Zg==", false},  // "=" inside
        {"Zm=v", false},
        {"Zm8=garbage", false},
        {"Zm8= x", false},
        {"@@@@", false},
        {"data:text/plain;base64,SGVsbG8=", false},
        {"Zm9v\vYmFy", false},
        {"Zm9v\fYmFy", false},
        {"Zm9v\xC3\xA9", false},
        {std::string("Zm\0v", 4), false},
        {"Zm-v", false},
        {"Zm_v", false},
        {mime + "*", false},
        {mime.substr(0, 50) + "!" + mime.substr(50), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_well_formed(c.text), c.ok);
    }
    EXPECT_EQ(base64_decode(mime), std::string(100, '\x7f') + "z");
    EXPECT_TRUE(base64_blank(""));
    EXPECT_TRUE(base64_blank(" \r\n\t"));
    EXPECT_FALSE(base64_blank(" = "));
    EXPECT_FALSE(base64_blank("\v"));
}

// Decoding in pieces hands out exactly the bytes of the whole decoding, in order, for
// stops, tails and white space that fall before, on and after the edges of a piece.
TEST(Base64, DecodeInPiecesGivesTheWholeDecoding) {
    const std::string text = enc(std::string(300, '\x5a') + "tail");  // 408 characters
    std::vector<std::string> texts = {"", "Z", "Zm8", "*Zm9v", text};
    for (size_t at : {1, 2, 3, 5, 37, 49, 50, 203})
        texts.push_back(text.substr(0, at) + " \r\n" + text.substr(at, 100) + "\t" + text.substr(at + 100));
    for (size_t stop : {0, 1, 2, 3, 4, 5, 47, 48, 49, 50, 51, 95, 96, 97, 200, 403, 404, 405, 406, 407})
        texts.push_back(text.substr(0, stop) + "!" + text.substr(stop));
    for (size_t cut : {1, 2, 3, 4, 5, 48, 49, 50, 51, 406, 407}) texts.push_back(text.substr(0, text.size() - cut));
    for (const std::string& t : texts)
        for (size_t piece : {1, 2, 3, 4, 6, 36, 37, 38, 300, 306, 10000}) {
            std::string joined;
            size_t calls = 0, lasts = 0;
            const bool ok = base64_decode_pieces(t, piece, [&](const char* bytes, size_t n, bool last) {
                EXPECT_LE(n, std::max<size_t>(piece, 3));
                EXPECT_EQ(lasts, 0u);  // nothing after the last
                joined.append(bytes, n);
                ++calls;
                lasts += last;
                return true;
            });
            ASSERT_TRUE(ok);
            ASSERT_EQ(joined, base64_decode(t)) << t << " in pieces of " << piece;
            ASSERT_GE(calls, 1u);
            ASSERT_EQ(lasts, 1u);
        }
    // A sink that refuses ends the decoding at once.
    size_t calls = 0;
    EXPECT_FALSE(base64_decode_pieces(text, 30, [&](const char*, size_t, bool) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2u);
}

// Decoding over the text itself gives the bytes that decoding into a new buffer gives, for
// every length of the last group, padded or not, with white space anywhere (which widens the
// gap between reading and writing) and with a stop part way.
TEST(Base64, InPlaceDecodeGivesTheLenientDecoding) {
    std::vector<std::string> texts = {"", " ", "Z", "Zm8", "Zm9v====", "Zm8 =", "*Zm9v", "Zm=v", "Zh"};
    for (size_t n = 0; n < 160; ++n) {
        const std::string text = enc(randomBytes(n, static_cast<unsigned>(n) + 1000));
        std::string unpadded = text;
        unpadded.erase(std::remove(unpadded.begin(), unpadded.end(), '='), unpadded.end());
        std::string wrapped, spaced;
        for (size_t i = 0; i < text.size(); ++i) {
            wrapped += text[i];
            if (i % 76 == 75) wrapped += "\r\n";
            spaced += text[i];
            spaced += " \t\n\r"[i % 4];
        }
        texts.insert(texts.end(), {text, unpadded, wrapped + "\r\n", spaced, " \n" + text});
        if (text.size() > 8) texts.push_back(text.substr(0, text.size() / 2) + "!" + text);
    }
    for (const std::string& text : texts) {
        std::string buffer = text;
        const size_t n = base64_decode_in_place(buffer);
        ASSERT_EQ(buffer.size(), text.size());
        ASSERT_EQ(buffer.substr(0, n), base64_decode(text)) << text;
    }
}

// Encoding bytes that sit at the end of the buffer, over the buffer itself, gives exactly the
// text of base64_encode: every length up to past the four-group turns, and a few large ones.
TEST(Base64, InPlaceEncodeFromTheEndGivesTheSameText) {
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 100; ++n) sizes.push_back(n);
    for (size_t n : {size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{1} << 20) + 2, size_t{3000001}})
        sizes.push_back(n);
    for (size_t n : sizes) {
        const std::string bytes = randomBytes(n, static_cast<unsigned>(n) + 7);
        std::string buffer(base64_encoded_length(n), '?');
        std::copy(bytes.begin(), bytes.end(), buffer.end() - static_cast<std::ptrdiff_t>(n));
        base64_encode_in_place(buffer, n);
        ASSERT_EQ(buffer, enc(bytes)) << n;
    }
    std::string wrongSize(9, 'x');
    EXPECT_THROW(base64_encode_in_place(wrongSize, 6), std::invalid_argument);
}

TEST(Base64, StrictDecodeAcceptsOnlyWellFormedPaddedText) {
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    const std::string longValid = enc(std::string(60, 'x'));
    const Case cases[] = {
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zh==", true, "f"},  // leftover bits untested
        {"////", true, "\xFF\xFF\xFF"},
        {"", false, ""},
        {"Zm8", false, ""},
        {"Zm=v", false, ""},
        {"Z===", false, ""},
        {"====", false, ""},
        {"Zm9v====", false, ""},
        {"Zg==Zm8=", false, ""},
        {"Zm9v\nYmE=", false, ""},
        {"Zm9v YmE", false, ""},
        {"Zm9\x80", false, ""},
        {std::string("Zm\0v", 4), false, ""},
        {longValid.substr(0, 40) + "*AAA" + longValid, false, ""},
        {longValid + "-AAA", false, ""},
        {"Zm-v", false, ""},
        {"Zm_v", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "left over";
        EXPECT_EQ(base64_decode_strict(c.text, out), c.ok);
        EXPECT_EQ(out, c.bytes);
    }
}

}  // namespace
