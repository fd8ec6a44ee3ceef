#include "request_checks.h"

#include <iterator>

namespace {

constexpr MemberCheck kContainer{"container", "ERR_MISSING_CONTAINER", "ERR_EMPTY_CONTAINER"};
constexpr MemberCheck kData{"data", "ERR_MISSING_DATA", "ERR_EMPTY_DATA"};
constexpr MemberCheck kHashInData{"data", "ERR_MISSING_DATA", "ERR_EMPTY_HASH"};
constexpr MemberCheck kCertificateInData{"data", "ERR_MISSING_DATA", "ERR_EMPTY_CERTIFICATE"};
constexpr MemberCheck kSignature{"signature", "ERR_MISSING_SIGNATURE", "ERR_EMPTY_SIGNATURE"};
constexpr MemberCheck kCertificate{"certificate", "ERR_MISSING_CERTIFICATE", "ERR_EMPTY_CERTIFICATE"};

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
        if (members[i].empty()) return row.members[i].empty;
    return nullptr;
}
