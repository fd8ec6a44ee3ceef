// Status names and signing-time text, in process. Times go through the soft CSP's
// FileTimeToSystemTime, loaded the way the host loads it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "crypto.h"

using namespace kelvra;

namespace {

TEST(VerifyStatusNames, CadesStatusByNumber) {
    const std::vector<std::pair<uint32_t, const char*>> rows = {
        {1, "INVALID_REFS_AND_VALUES"},
        {2, "SIGNER_NOT_FOUND"},
        {3, "NO_VALID_SIGNATURE_TIMESTAMP"},
        {4, "REFS_AND_VALUES_NO_MATCH"},
        {5, "NO_CHAIN"},
        {6, "END_CERT_REVOCATION"},
        {7, "CHAIN_CERT_REVOCATION"},
        {8, "BAD_SIGNATURE"},
        {9, "NO_VALID_CADES_C_TIMESTAMP"},
        {10, "BAD_POLICY"},
        {11, "UNSUPPORTED_ATTRIBUTE"},
        {12, "FAILED_POLICY"},
        {13, "ECONTENTTYPE_NO_MATCH"},
        {14, "NO_VALID_ARCHIVE_TIMESTAMP"},
        {0, "UNKNOWN_ERROR"},
        {15, "UNKNOWN_ERROR"},
        {0x80000008u, "UNKNOWN_ERROR"},
    };
    for (const auto& [status, name] : rows) EXPECT_EQ(verifyErrorToString(status), name) << status;
}

TEST(VerifyStatusNames, TrustStatusIsLookedUpWhole) {
    const std::vector<std::pair<uint32_t, const char*>> rows = {
        {0x0, "NO_ERROR"},
        {0x1, "IS_NOT_TIME_VALID"},
        {0x2, "IS_NOT_TIME_NESTED"},
        {0x4, "IS_REVOKED"},
        {0x8, "IS_NOT_SIGNATURE_VALID"},
        {0x10, "IS_NOT_VALID_FOR_USAGE"},
        {0x20, "IS_UNTRUSTED_ROOT"},
        {0x40, "REVOCATION_STATUS_UNKNOWN"},
        {0x80, "IS_CYCLIC"},
        {0x100, "INVALID_EXTENSION"},
        {0x200, "INVALID_POLICY_CONSTRAINTS"},
        {0x400, "INVALID_BASIC_CONSTRAINTS"},
        {0x800, "INVALID_NAME_CONSTRAINTS"},
        {0x1000, "HAS_NOT_SUPPORTED_NAME_CONSTRAINT"},
        {0x2000, "HAS_NOT_DEFINED_NAME_CONSTRAINT"},
        {0x4000, "HAS_NOT_PERMITTED_NAME_CONSTRAINT"},
        {0x8000, "HAS_EXCLUDED_NAME_CONSTRAINT"},
        {0x1000000, "IS_OFFLINE_REVOCATION"},
        {0x2000000, "NO_ISSUANCE_CHAIN_POLICY"},
        {0x4000000, "IS_EXPLICIT_DISTRUST"},
        // Several bits are not split into names; unnamed bits have no name either.
        {0x20 | 0x40 | 0x1000000, "UNKNOWN_ERROR"},
        {0x1 | 0x4, "UNKNOWN_ERROR"},
        {0x10000, "UNKNOWN_ERROR"},
        {0x8000000, "UNKNOWN_ERROR"},
    };
    for (const auto& [status, name] : rows) EXPECT_EQ(certTrustErrorToString(status), name) << std::hex << status;
}

TEST(VerifyStatusNames, TrustBitsNamedOneByOneInTableOrder) {
    using Names = std::vector<std::string>;
    const std::vector<std::pair<uint32_t, Names>> rows = {
        {0x0, {}},
        {0x4, {"IS_REVOKED"}},
        {0x1000000 | 0x40 | 0x20, {"IS_UNTRUSTED_ROOT", "REVOCATION_STATUS_UNKNOWN", "IS_OFFLINE_REVOCATION"}},
        {0x4000000 | 0x1, {"IS_NOT_TIME_VALID", "IS_EXPLICIT_DISTRUST"}},
        // Bits without a name are said once, last.
        {0x10000 | 0x8000000 | 0x8, {"IS_NOT_SIGNATURE_VALID", "UNKNOWN_ERROR"}},
        {0x80000000u, {"UNKNOWN_ERROR"}},
        {0x0700ffffu,
         {"IS_NOT_TIME_VALID", "IS_NOT_TIME_NESTED", "IS_REVOKED", "IS_NOT_SIGNATURE_VALID", "IS_NOT_VALID_FOR_USAGE",
          "IS_UNTRUSTED_ROOT", "REVOCATION_STATUS_UNKNOWN", "IS_CYCLIC", "INVALID_EXTENSION",
          "INVALID_POLICY_CONSTRAINTS", "INVALID_BASIC_CONSTRAINTS", "INVALID_NAME_CONSTRAINTS",
          "HAS_NOT_SUPPORTED_NAME_CONSTRAINT", "HAS_NOT_DEFINED_NAME_CONSTRAINT", "HAS_NOT_PERMITTED_NAME_CONSTRAINT",
          "HAS_EXCLUDED_NAME_CONSTRAINT", "IS_OFFLINE_REVOCATION", "NO_ISSUANCE_CHAIN_POLICY", "IS_EXPLICIT_DISTRUST"}},
    };
    for (const auto& [status, names] : rows) EXPECT_EQ(certTrustErrorNames(status), names) << std::hex << status;
}

FILETIME fileTime(uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

TEST(SigningTimeText, ThroughTheCspConversion) {
    ASSERT_TRUE(cryptoApi()->cspAvailable()) << "soft CSP not built in " KELVRA_CSP_DIR;
    const std::vector<std::pair<uint64_t, const char*>> rows = {
        {128753390450000000ull, "2009-01-02T03:04:05"},
        {128753390450000000ull + 9999999, "2009-01-02T03:04:05"},  // fraction dropped, not rounded
        {133540960890000000ull, "2024-03-05T07:08:09"},
        {0, "1601-01-01T00:00:00"},
        // The CSP cannot convert this one: no text rather than fields never filled in.
        {0x8000000000000000ull, ""},
    };
    for (const auto& [ticks, text] : rows) EXPECT_EQ(FileTimeToString(fileTime(ticks)), text) << ticks;
}

}  // namespace
