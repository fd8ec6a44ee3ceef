#include <cstdio>
#include <string>
#include <vector>

#include "crypto.h"

namespace kelvra {

// Zero has no case and would come out as UNKNOWN_ERROR, so callers test for a non-zero status
// first, as VerifySignHash does.
std::string verifyErrorToString(uint32_t status) {
    switch (status) {
        case 1: return "INVALID_REFS_AND_VALUES";
        case 2: return "SIGNER_NOT_FOUND";
        case 3: return "NO_VALID_SIGNATURE_TIMESTAMP";
        case 4: return "REFS_AND_VALUES_NO_MATCH";
        case 5: return "NO_CHAIN";
        case 6: return "END_CERT_REVOCATION";
        case 7: return "CHAIN_CERT_REVOCATION";
        case 8: return "BAD_SIGNATURE";
        case 9: return "NO_VALID_CADES_C_TIMESTAMP";
        case 10: return "BAD_POLICY";
        case 11: return "UNSUPPORTED_ATTRIBUTE";
        case 12: return "FAILED_POLICY";
        case 13: return "ECONTENTTYPE_NO_MATCH";
        case 14: return "NO_VALID_ARCHIVE_TIMESTAMP";
        default: return "UNKNOWN_ERROR";
    }
}

namespace {

// The trust error bits with their names, in the order of the chain engine's table.
struct TrustBit {
    uint32_t bit;
    const char* name;
};
constexpr TrustBit trustBits[] = {
    {csp::CERT_TRUST_IS_NOT_TIME_VALID, "IS_NOT_TIME_VALID"},
    {csp::CERT_TRUST_IS_NOT_TIME_NESTED, "IS_NOT_TIME_NESTED"},
    {csp::CERT_TRUST_IS_REVOKED, "IS_REVOKED"},
    {csp::CERT_TRUST_IS_NOT_SIGNATURE_VALID, "IS_NOT_SIGNATURE_VALID"},
    {csp::CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "IS_NOT_VALID_FOR_USAGE"},
    {csp::CERT_TRUST_IS_UNTRUSTED_ROOT, "IS_UNTRUSTED_ROOT"},
    {csp::CERT_TRUST_REVOCATION_STATUS_UNKNOWN, "REVOCATION_STATUS_UNKNOWN"},
    {csp::CERT_TRUST_IS_CYCLIC, "IS_CYCLIC"},
    {csp::CERT_TRUST_INVALID_EXTENSION, "INVALID_EXTENSION"},
    {csp::CERT_TRUST_INVALID_POLICY_CONSTRAINTS, "INVALID_POLICY_CONSTRAINTS"},
    {csp::CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "INVALID_BASIC_CONSTRAINTS"},
    {csp::CERT_TRUST_INVALID_NAME_CONSTRAINTS, "INVALID_NAME_CONSTRAINTS"},
    {csp::CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, "HAS_NOT_SUPPORTED_NAME_CONSTRAINT"},
    {csp::CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT, "HAS_NOT_DEFINED_NAME_CONSTRAINT"},
    {csp::CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, "HAS_NOT_PERMITTED_NAME_CONSTRAINT"},
    {csp::CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, "HAS_EXCLUDED_NAME_CONSTRAINT"},
    {csp::CERT_TRUST_IS_OFFLINE_REVOCATION, "IS_OFFLINE_REVOCATION"},
    {csp::CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY, "NO_ISSUANCE_CHAIN_POLICY"},
    {csp::CERT_TRUST_IS_EXPLICIT_DISTRUST, "IS_EXPLICIT_DISTRUST"},
};

}  // namespace

// The whole status is looked up: a mask with several bits set is not split into names.
std::string certTrustErrorToString(uint32_t status) {
    if (status == csp::CERT_TRUST_NO_ERROR) return "NO_ERROR";
    for (const TrustBit& b : trustBits) {
        if (status == b.bit) return b.name;
    }
    return "UNKNOWN_ERROR";
}

// Every bit's name in the table's order; bits the table does not name end the list as one
// "UNKNOWN_ERROR".
std::vector<std::string> certTrustErrorNames(uint32_t status) {
    std::vector<std::string> names;
    uint32_t named = 0;
    for (const TrustBit& b : trustBits) {
        if (status & b.bit) names.emplace_back(b.name);
        named |= b.bit;
    }
    if (status & ~named) names.emplace_back("UNKNOWN_ERROR");
    return names;
}

// Empty text when the CSP cannot convert the time (or is not loaded): callers then leave
// the time out rather than print fields that were never filled in.
std::string FileTimeToString(FILETIME time) {
    // Read once into a local, so that the pointer tested is the pointer called.
    auto toSystemTime = cryptoApi()->FileTimeToSystemTime.load();
    if (!toSystemTime) return {};
    SYSTEMTIME st{};
    if (!toSystemTime(&time, &st)) return {};
    char text[64];
    // Gives text such as 2024-03-05T07:08:09, in UTC without a zone suffix; milliseconds are
    // dropped. Even six five-digit fields and five separators need only 35 characters. The
    // unsigned{} casts match %u, since a WORD would otherwise be promoted to int.
    int n = std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned{st.wYear}, unsigned{st.wMonth},
                          unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute}, unsigned{st.wSecond});
    // A negative n is a formatting error, and n at or above the buffer size means the text was
    // cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return {};
    return std::string(text, static_cast<size_t>(n));
}

}  // namespace kelvra
