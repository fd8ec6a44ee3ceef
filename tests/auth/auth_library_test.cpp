// The library under kelvra-auth-verify, where the command line cannot reach: the signed bytes
// and the time syntax.
#include <string>

#include <gtest/gtest.h>

#include "host_process.h"
#include "kelvra/auth.h"

namespace {

using kelvra::auth::Error;

// Each half is the digest in the byte order OpenSSL gives (RFC 6986's first example reads
// 9d151eef... that way), so that servers in other languages can check their own.
TEST(AuthLibrary, SignedBytesAreTheTwoStreebog256Digests) {
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    EXPECT_EQ(testsupport::hexLower(kelvra::auth::signedBytes(m1, "https://portal.example.ru")),
              "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"
              "128b5d69fabf80388d0cda1400f93a661ae4342567faaf44114fbf8b7182c975");
}

TEST(AuthLibrary, NeverAcceptsAnEmptyOriginOrNonce) {
    kelvra::auth::Verifier verifier;
    ASSERT_TRUE(verifier.addTrustPem(testsupport::readFile(std::string(KELVRA_AUTH_FIXTURES) + "/ca/ca.pem")));
    const std::string token = testsupport::readFile(std::string(KELVRA_AUTH_FIXTURES) + "/alice.token");
    const auto at = kelvra::auth::parseTime("2027-01-04T10:00:00Z");
    EXPECT_TRUE(verifier.verify(token, "https://portal.example.ru", "q7nXcE1sXw8pF0k3Jm2aV9tZ4yB6uR5oL1iH8gD2sWc=", at)
                    .valid());
    EXPECT_EQ(verifier.verify(token, "https://portal.example.ru", "", at).error, Error::TokenSignature);
    EXPECT_EQ(verifier.verify(token, "", "q7nXcE1sXw8pF0k3Jm2aV9tZ4yB6uR5oL1iH8gD2sWc=", at).error,
              Error::TokenSignature);
}

TEST(AuthLibrary, ParsesOnlyUtcTimesToTheSecond) {
    EXPECT_EQ(kelvra::auth::parseTime("2027-01-04T10:00:00Z"), 1799056800);
    EXPECT_EQ(kelvra::auth::parseTime("2028-02-29T23:59:59Z"), 1835481599);
    for (const char* bad :
         {"", "2027-01-04T10:00:00", "2027-01-04T10:00:00z", "2027-01-04t10:00:00Z", "2027-01-04T10:00:00.5Z",
          "2027-1-04T10:00:00Z", "2027-13-01T00:00:00Z", "2027-02-29T00:00:00Z", "2027-01-04T24:00:00Z",
          "2027-01-04T10:60:00Z", "２027-01-04T10:00:00Z", "2027-01-04T10:00:00Z "}) {
        EXPECT_EQ(kelvra::auth::parseTime(bad), std::nullopt) << bad;
    }
}

}  // namespace
