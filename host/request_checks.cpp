#include "request_checks.h"

#include <iterator>

#include "base64.h"

namespace {

constexpr MemberCheck kContainer{"container", "ERR_MISSING_CONTAINER", "ERR_EMPTY_CONTAINER", nullptr};
constexpr MemberCheck kData{"data", "ERR_MISSING_DATA", "ERR_EMPTY_DATA", "ERR_INVALID_DATA_FORMAT"};
// Hex, which its decoder checks itself.
constexpr MemberCheck kHashInData{"data", "ERR_MISSING_DATA", "ERR_EMPTY_HASH", nullptr};
constexpr MemberCheck kCertificateInData{"data", "ERR_MISSING_DATA", "ERR_EMPTY_CERTIFICATE",
                                         "ERR_INVALID_CERTIFICATE_FORMAT"};
constexpr MemberCheck kSignature{"signature", "ERR_MISSING_SIGNATURE", "ERR_EMPTY_SIGNATURE",
                                 "ERR_INVALID_SIGNATURE_FORMAT"};
constexpr MemberCheck kCertificate{"certificate", "ERR_MISSING_CERTIFICATE", "ERR_EMPTY_CERTIFICATE",
                                   "ERR_INVALID_CERTIFICATE_FORMAT"};

struct RequestChecks {
    CheckedRequest which;
    bool readsPin;
    size_t count;
    MemberCheck members[kMaxCheckedMembers];
};

// Only the requests that name a container carry a PIN; an absent one is the empty text.
constexpr RequestChecks kRequestChecks[] = {
    {CheckedRequest::Sign, true, 2, {kContainer, kData}},
    {CheckedRequest::AttachedSign, true, 2, {kContainer, kData}},
    {CheckedRequest::AddSign, true, 3, {kContainer, kData, kSignature}},
    {CheckedRequest::AddAttachedSign, true, 2, {kContainer, kData}},
    {CheckedRequest::SimpleSign, true, 2, {kContainer, kData}},
    {CheckedRequest::SignHash, true, 2, {kContainer, kHashInData}},
    {CheckedRequest::Hash, false, 1, {kData}},
    {CheckedRequest::VerifySign, false, 2, {kData, kSignature}},
    {CheckedRequest::VerifyAttachedSign, false, 1, {kData}},
    {CheckedRequest::VerifyHash, false, 2, {kHashInData, kSignature}},
    {CheckedRequest::VerifySimpleSign, false, 3, {kCertificate, kData, kSignature}},
    // The certificate to check travels in "data"; a "certificate" member is not looked at.
    {CheckedRequest::VerifyCertificate, false, 1, {kCertificateInData}},
};

constexpr bool rowsInEnumOrder() {
    for (size_t i = 0; i < std::size(kRequestChecks); ++i)
        if (static_cast<size_t>(kRequestChecks[i].which) != i) return false;
    return true;
}

// Throws json::type_error when the member is not a string; no copy.
const std::string& text(const json& request, const char* member) {
    return request.at(member).get_ref<const std::string&>();
}

}  // namespace

const char* checkRequest(const json& request, CheckedRequest which, CheckedMembers& members) {
    static_assert(std::size(kRequestChecks) == static_cast<size_t>(CheckedRequest::VerifyCertificate) + 1);
    static_assert(rowsInEnumOrder());
    const RequestChecks& row = kRequestChecks[static_cast<size_t>(which)];
    const MemberCheck* const begin = row.members;
    const MemberCheck* const end = row.members + row.count;

    if (!request.is_object()) return begin->missing;
    for (const MemberCheck* m = begin; m != end; ++m)
        if (!request.contains(m->member)) return m->missing;

    for (size_t i = 0; i < row.count; ++i) members.texts_[i] = &text(request, row.members[i].member);
    if (row.readsPin && request.contains("pin")) members.pin_.assign(text(request, "pin"));

    for (size_t i = 0; i < row.count; ++i)
        if (members[i].empty() || (row.members[i].malformed && base64_blank(members[i])))
            return row.members[i].empty;
    // A decoder that stopped at a stray character would sign or hash a shortened content.
    for (size_t i = 0; i < row.count; ++i)
        if (row.members[i].malformed && !base64_well_formed(members[i])) return row.members[i].malformed;
    return nullptr;
}
