// The pieces of the signing layer that need no CSP.
#include <cstring>

#include <gtest/gtest.h>

#include "crypto.h"

namespace {

TEST(HashByKeyAlgorithm, ExactOidsOnly) {
    struct Case {
        const char* keyOid;
        uint32_t alg;
        const char* hashOid;
    } cases[] = {
        {"1.2.643.2.2.19", 0x801E, "1.2.643.2.2.9"},
        {"1.2.643.7.1.1.1.1", 0x8021, "1.2.643.7.1.1.2.2"},
        {"1.2.643.7.1.1.1.2", 0x8022, "1.2.643.7.1.1.2.3"},
        {"1.2.643.7.1.1.1.2 ", 0, ""},
        {"1.2.643.7.1.1.1", 0, ""},
        {"1.2.840.113549.1.1.1", 0, ""},
        {"", 0, ""},
        {nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetHashAlgorithmByPubliKeyAlgorithm(c.keyOid), c.alg) << (c.keyOid ? c.keyOid : "null");
        EXPECT_STREQ(GetHashAlgorithmOIDByPubliKeyAlgorithm(c.keyOid), c.hashOid) << (c.keyOid ? c.keyOid : "null");
    }
}

// A decoded input of 4 GiB or more cannot be handed to the CSP's 32-bit lengths; the
// operations refuse it with ERR_DATA_TOO_LARGE instead of truncating.
TEST(CspLength, FourGibAndAboveIsRefused) {
    EXPECT_TRUE(FitsCspLength(0));
    EXPECT_TRUE(FitsCspLength(0xFFFFFFFFull));
    EXPECT_FALSE(FitsCspLength(0x100000000ull));
    EXPECT_FALSE(FitsCspLength(5ull << 30));
}

}  // namespace
