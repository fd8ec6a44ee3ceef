// The pieces of the signing layer that need no CSP.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"

using namespace kelvra;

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

// The guards with a release call that only records what it was given.
std::vector<int> released;
struct RecordRelease {
    static void release(int h) { released.push_back(h); }
};
using RecordingGuard = HandleGuard<int, RecordRelease>;

class HandleGuardTest : public ::testing::Test {
protected:
    void SetUp() override { released.clear(); }
};

TEST_F(HandleGuardTest, DestructorReleasesWhatIsHeldOnce) {
    {
        RecordingGuard empty;
        RecordingGuard held(7);
        held.reset();
        EXPECT_EQ(released, std::vector<int>{7});
    }
    EXPECT_EQ(released, std::vector<int>{7});  // neither the empty nor the released guard again
}

TEST_F(HandleGuardTest, ReleaseGivesUpOwnershipWithoutReleasing) {
    {
        RecordingGuard guard(5);
        EXPECT_EQ(guard.release(), 5);
        EXPECT_EQ(guard.get(), 0);
        EXPECT_EQ(guard.release(), 0);
    }
    EXPECT_TRUE(released.empty());
}

TEST_F(HandleGuardTest, OutReleasesWhatTheGuardHeldFirst) {
    RecordingGuard guard(3);
    int* slot = guard.out();
    EXPECT_EQ(released, std::vector<int>{3});
    EXPECT_EQ(*slot, 0);
    *slot = 4;  // what a call fills in
    EXPECT_TRUE(guard.Acquired(true));
    EXPECT_EQ(guard.get(), 4);
    guard.reset(6);
    EXPECT_EQ(released, (std::vector<int>{3, 4}));
}

// A failed call may leave any value in the out-parameter (the soft CSP's strict mode leaves
// one that aborts when released); it is dropped, never released.
TEST_F(HandleGuardTest, WhatAFailedCallLeftIsDroppedUnreleased) {
    {
        RecordingGuard guard;
        *guard.out() = 0x0BAD;
        EXPECT_FALSE(guard.Acquired(false));
        EXPECT_EQ(guard.get(), 0);
        *guard.out() = 0x0BAD;
        EXPECT_FALSE(guard.Acquired(false));
    }
    EXPECT_TRUE(released.empty());
}

}  // namespace
