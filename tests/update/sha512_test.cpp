#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release_fixture.h"
#include "sha512.h"

using namespace kelvra;

namespace {

std::string reference(const std::vector<unsigned char>& data) {
    unsigned char md[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha512(), nullptr);
    return updatetest::hex(md, n);
}

// Feeds `data` in pieces of the given sizes, cycling through them.
std::string pieces(const std::vector<unsigned char>& data, const std::vector<size_t>& sizes) {
    sha512_state st;
    EXPECT_EQ(sha512_init(&st), 0);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
        EXPECT_EQ(sha512_update(&st, data.data() + at, n), 0);
        at += n;
    }
    unsigned char md[64];
    EXPECT_EQ(sha512_final(&st, md), 0);
    return updatetest::hex(md, 64);
}

std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    return v;
}

}  // namespace

TEST(Sha512, FipsExamples) {
    struct Case {
        std::string message, digest;
    } cases[] = {
        {"abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {"",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
         "63b931bd47417a81a538327af927da3e"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnop"
         "qrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
    };
    for (const Case& c : cases) EXPECT_EQ(pieces(bytesOf(c.message), {1000}), c.digest) << c.message;
}

TEST(Sha512, EverySplitOfAShortInputMatchesOneShot) {
    // Lengths around the 112-byte padding limit and the block boundaries.
    const std::vector<unsigned char> data = pattern(300);
    for (size_t len : {0u, 111u, 112u, 127u, 128u, 129u, 239u, 240u, 300u}) {
        const std::vector<unsigned char> part(data.begin(), data.begin() + static_cast<long>(len));
        const std::string want = reference(part);
        for (size_t split = 0; split <= len; ++split) {
            sha512_state st;
            sha512_init(&st);
            sha512_update(&st, part.data(), split);
            sha512_update(&st, part.data() + split, len - split);
            unsigned char md[64];
            sha512_final(&st, md);
            ASSERT_EQ(updatetest::hex(md, 64), want) << "length " << len << " split " << split;
        }
    }
}

TEST(Sha512, PiecesOfALongInputMatchOneShot) {
    const std::vector<unsigned char> data = pattern(100000);
    const std::string want = reference(data);
    for (size_t piece : {1u, 127u, 128u, 129u}) EXPECT_EQ(pieces(data, {piece}), want) << piece;
    EXPECT_EQ(pieces(data, {1, 127, 128, 129, 5000}), want);
}

TEST(Sha512, BadArgumentsAreRefusedAndLeaveTheStateAlone) {
    sha512_state st;
    EXPECT_EQ(sha512_init(nullptr), 1);
    ASSERT_EQ(sha512_init(&st), 0);
    const unsigned char abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(sha512_update(&st, abc, 3), 0);
    const sha512_state before = st;
    EXPECT_EQ(sha512_update(&st, nullptr, 0), 1);
    EXPECT_EQ(sha512_update(&st, nullptr, 5), 1);
    EXPECT_EQ(sha512_update(nullptr, abc, 3), 1);
    EXPECT_EQ(std::memcmp(&before, &st, sizeof st), 0);

    unsigned char md[64];
    EXPECT_EQ(sha512_final(&st, nullptr), 1);
    EXPECT_EQ(sha512_final(nullptr, md), 1);
    sha512_state corrupt = st;
    corrupt.buffered = 129;
    EXPECT_EQ(sha512_update(&corrupt, abc, 3), 1);
    corrupt.buffered = 128;
    EXPECT_EQ(sha512_final(&corrupt, md), 1);

    ASSERT_EQ(sha512_final(&st, md), 0);
    EXPECT_EQ(updatetest::hex(md, 64).substr(0, 16), "ddaf35a193617aba");
}
