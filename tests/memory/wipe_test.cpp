// Blocks freed through the program's operator delete inside a FreedMemoryWipe scope reach
// the C library's free wiped; outside one they are freed as they are. free is replaced for
// this executable only, to look at each block before it goes back.
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "wipe.h"

using namespace kelvra;

extern "C" void __libc_free(void*);

namespace {

constexpr char kSecret[] = "SECRET-5831-0274-SECRET";
std::atomic<bool> watching{false};
std::atomic<int> freedWithSecret{0};

}  // namespace

extern "C" void free(void* p) {
    if (p && watching && memmem(p, malloc_usable_size(p), kSecret, sizeof kSecret - 1)) ++freedWithSecret;
    __libc_free(p);
}

namespace {

int freedHoldingTheSecret(bool wiping) {
    freedWithSecret = 0;
    auto* block = new char[256];
    memcpy(block + 100, kSecret, sizeof kSecret);
    watching = true;
    if (wiping) {
        FreedMemoryWipe wipe;
        delete[] block;
    } else {
        delete[] block;
    }
    watching = false;
    return freedWithSecret;
}

TEST(FreedMemoryWipe, WipesOnlyInsideItsScope) {
    EXPECT_EQ(freedHoldingTheSecret(false), 1) << "the probe does not see freed blocks";
    EXPECT_EQ(freedHoldingTheSecret(true), 0);
}

TEST(SecureWipe, StringsAndTheirWholeCapacity) {
    std::string s(kSecret);
    s.reserve(100);
    const char* data = s.data();
    const size_t capacity = s.capacity();
    { WipeOnExit wipe(s); }
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], '\0') << i;
}

}  // namespace
