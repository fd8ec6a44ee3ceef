/*
 * Turns status numbers and times from the CSP and CAdES libraries into the text that the
 * verification methods place in their JSON results. The two status functions are plain lookups
 * with a common fallback name, while the time function needs the loaded CSP and answers with empty
 * text when it cannot convert.
 */
#include <cstdio>

#include "crypto.h"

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

// The whole status is looked up: a mask with several bits set is not split into names.
std::string certTrustErrorToString(uint32_t status) {
    // For example, 0x20 gives IS_UNTRUSTED_ROOT, but 0x21, an untrusted root that is also out of
    // date, matches no case and gives UNKNOWN_ERROR.
    switch (status) {
        case csp::CERT_TRUST_NO_ERROR: return "NO_ERROR";
        case csp::CERT_TRUST_IS_NOT_TIME_VALID: return "IS_NOT_TIME_VALID";
        case csp::CERT_TRUST_IS_NOT_TIME_NESTED: return "IS_NOT_TIME_NESTED";
        case csp::CERT_TRUST_IS_REVOKED: return "IS_REVOKED";
        case csp::CERT_TRUST_IS_NOT_SIGNATURE_VALID: return "IS_NOT_SIGNATURE_VALID";
        case csp::CERT_TRUST_IS_NOT_VALID_FOR_USAGE: return "IS_NOT_VALID_FOR_USAGE";
        case csp::CERT_TRUST_IS_UNTRUSTED_ROOT: return "IS_UNTRUSTED_ROOT";
        case csp::CERT_TRUST_REVOCATION_STATUS_UNKNOWN: return "REVOCATION_STATUS_UNKNOWN";
        case csp::CERT_TRUST_IS_CYCLIC: return "IS_CYCLIC";
        case csp::CERT_TRUST_INVALID_EXTENSION: return "INVALID_EXTENSION";
        case csp::CERT_TRUST_INVALID_POLICY_CONSTRAINTS: return "INVALID_POLICY_CONSTRAINTS";
        case csp::CERT_TRUST_INVALID_BASIC_CONSTRAINTS: return "INVALID_BASIC_CONSTRAINTS";
        case csp::CERT_TRUST_INVALID_NAME_CONSTRAINTS: return "INVALID_NAME_CONSTRAINTS";
        case csp::CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT: return "HAS_NOT_SUPPORTED_NAME_CONSTRAINT";
        case csp::CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT: return "HAS_NOT_DEFINED_NAME_CONSTRAINT";
        case csp::CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT: return "HAS_NOT_PERMITTED_NAME_CONSTRAINT";
        case csp::CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT: return "HAS_EXCLUDED_NAME_CONSTRAINT";
        case csp::CERT_TRUST_IS_OFFLINE_REVOCATION: return "IS_OFFLINE_REVOCATION";
        case csp::CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY: return "NO_ISSUANCE_CHAIN_POLICY";
        case csp::CERT_TRUST_IS_EXPLICIT_DISTRUST: return "IS_EXPLICIT_DISTRUST";
        default: return "UNKNOWN_ERROR";
    }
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
