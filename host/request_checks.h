// What each request handler needs of its request, as data: the members it reads, in order,
// each with its error code for a missing and for an empty member and, for Base64 members,
// for a malformed one.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "error_reply.h"
#include "wipe.h"

using json = nlohmann::json;

struct MemberCheck {
    const char* member;
    const char* missing;
    const char* empty;
    // Base64 members: the error for text that is not well-formed Base64; nullptr otherwise.
    const char* malformed;
};

// The handlers, one row each in the table of request_checks.cpp.
enum class CheckedRequest : size_t {
    Sign,
    AttachedSign,
    AddSign,
    AddAttachedSign,
    SimpleSign,
    SignHash,
    Hash,
    VerifySign,
    VerifyAttachedSign,
    VerifyHash,
    VerifySimpleSign,
    VerifyCertificate,
};

inline constexpr size_t kMaxCheckedMembers = 3;

class CheckedMembers;

// All presence tests in the row's order, then the members read (one that is not a string
// throws json::type_error, which the loop answers), then all emptiness tests in the same
// order (a Base64 member of white space only is empty), then the Base64 members' form, so
// that nothing malformed reaches the CSP. Returns the error code of the first test that
// fails, or nullptr.
const char* checkRequest(const json& request, CheckedRequest which, CheckedMembers& members);

// The members of a request that passed its checks. The texts are the request's own; the
// PIN, read only for requests that name a container, is a copy that is wiped when this
// ends, also after the operation has taken it over.
class CheckedMembers {
public:
    CheckedMembers() = default;
    ~CheckedMembers() { secure_wipe(pin_); }
    CheckedMembers(const CheckedMembers&) = delete;
    CheckedMembers& operator=(const CheckedMembers&) = delete;

    // The row's i-th member.
    const std::string& operator[](size_t i) const { return *texts_[i]; }
    // For the operation, which takes the PIN by value: it moves out, what stays is wiped.
    std::string&& pin() { return std::move(pin_); }

private:
    friend const char* checkRequest(const json&, CheckedRequest, CheckedMembers&);
    std::array<const std::string*, kMaxCheckedMembers> texts_{};
    std::string pin_;
};

// A handler's whole procedure: the checks of its row, then `operation(members)`, whose
// reply is returned unchanged; a failed check answers the two-member error form.
template <typename Operation>
json checkThenCall(const json& request, CheckedRequest which, Operation operation) {
    CheckedMembers members;
    if (const char* error = checkRequest(request, which, members)) return errorReply(error);
    return operation(members);
}
