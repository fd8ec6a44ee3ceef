// Decoded inputs of 4 GiB or more (only a reassembled chunked request can carry them) are
// refused rather than cut to a 32-bit length for the CSP. In process, through the soft CSP.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto.h"
#include "verify_support.h"

using namespace kelvra;

namespace {

uint64_t availableMemory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024;
    }
    return 0;
}

TEST(LargeInput, RefusedNotTruncated) {
#ifdef KELVRA_SANITIZE
    GTEST_SKIP() << "needs about 10 GiB; not under the sanitizers";
#endif
    if (availableMemory() < (12ull << 30)) GTEST_SKIP() << "needs about 10 GiB of free memory";
    ASSERT_TRUE(cryptoApi()->cspAvailable());

    verifytest::ScratchDir dir;
    verifytest::OsslSigner signer = verifytest::makeOsslSigner(dir, "large");
    verifytest::writeFile(dir.file("content"), "x");
    const std::string signature = verifytest::b64(verifytest::opensslCms(dir, verifytest::by(signer)));

    // Decodes to 2^32 + 2 zero bytes: a cast to 32 bits would leave 2.
    const std::string huge(5726623064ull, 'A');
    const std::string expected = R"({"error":"ERR_DATA_TOO_LARGE","success":false})";
    EXPECT_EQ(crypto.VerifySign(huge, signature).dump(), expected) << "content";
    EXPECT_EQ(crypto.VerifyAttachedSign(huge).dump(), expected) << "attached message";
    EXPECT_EQ(crypto.VerifySimpleSign(verifytest::b64(signer.certDer), huge, "AAAA").dump(), expected)
        << "raw-signed data";
}

}  // namespace
