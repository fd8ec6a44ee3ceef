// What each request handler needs of its request, as data: the members it reads, in order,
// each with its error code for a missing and for an empty member and, for Base64 members,
// for a malformed one. A row's length is part of its type, and the handler's operation
// takes the row's members as named parameters, so a handler that reads a member its row
// does not check fails to compile.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "reply_envelope.h"
#include "wipe.h"

namespace kelvra {

using json = nlohmann::json;

struct MemberCheck {
    const char* member;
    const char* missing;
    const char* empty;
    // Base64 members: the error for text that is not well-formed Base64; nullptr otherwise.
    const char* malformed;
};

template <size_t Count, bool ReadsPin>
struct RequestChecks {
    std::array<MemberCheck, Count> members;
};

namespace checks {

inline constexpr MemberCheck container{"container", "ERR_MISSING_CONTAINER", "ERR_EMPTY_CONTAINER", nullptr};
inline constexpr MemberCheck data{"data", "ERR_MISSING_DATA", "ERR_EMPTY_DATA", "ERR_INVALID_DATA_FORMAT"};
// Hex, which its decoder checks itself.
inline constexpr MemberCheck hashInData{"data", "ERR_MISSING_DATA", "ERR_EMPTY_HASH", nullptr};
inline constexpr MemberCheck certificateInData{"data", "ERR_MISSING_DATA", "ERR_EMPTY_CERTIFICATE",
                                               "ERR_INVALID_CERTIFICATE_FORMAT"};
inline constexpr MemberCheck signature{"signature", "ERR_MISSING_SIGNATURE", "ERR_EMPTY_SIGNATURE",
                                       "ERR_INVALID_SIGNATURE_FORMAT"};
inline constexpr MemberCheck certificate{"certificate", "ERR_MISSING_CERTIFICATE", "ERR_EMPTY_CERTIFICATE",
                                         "ERR_INVALID_CERTIFICATE_FORMAT"};

// Only the requests that name a container carry a PIN; an absent one is the empty text.
template <typename... Members>
constexpr RequestChecks<sizeof...(Members), true> withPin(const Members&... members) {
    return {{members...}};
}
template <typename... Members>
constexpr RequestChecks<sizeof...(Members), false> withoutPin(const Members&... members) {
    return {{members...}};
}

// The rows, one per handler.
inline constexpr auto sign = withPin(container, data);
inline constexpr auto attachedSign = withPin(container, data);
inline constexpr auto addSign = withPin(container, data, signature);
inline constexpr auto addAttachedSign = withPin(container, data);
inline constexpr auto simpleSign = withPin(container, data);
inline constexpr auto signHash = withPin(container, hashInData);
inline constexpr auto hash = withoutPin(data);
inline constexpr auto verifySign = withoutPin(data, signature);
inline constexpr auto verifyAttachedSign = withoutPin(data);
inline constexpr auto verifyHash = withoutPin(hashInData, signature);
inline constexpr auto verifySimpleSign = withoutPin(certificate, data, signature);
inline constexpr auto encrypt = withoutPin(data);
inline constexpr auto decrypt = withPin(container, data);
// The certificate to check travels in "data"; a "certificate" member is not looked at.
inline constexpr auto verifyCertificate = withoutPin(certificateInData);

}  // namespace checks

// All presence tests in the row's order, then the members read (one that is not a string
// throws json::type_error, which the loop answers) into `texts`, and the PIN into `pin`
// when it is not null, then all emptiness tests in the same order (a Base64 member of white
// space only is empty), then the Base64 members' form, so that nothing malformed reaches
// the CSP. Returns the error code of the first test that fails, or nullptr.
const char* checkMembers(const json& request, const MemberCheck* row, size_t count, const std::string** texts,
                         std::string* pin);

// A handler's whole procedure: the checks of its row, then the operation with the PIN (for
// rows that read one) and the row's members, whose reply is returned unchanged; a failed
// check answers the two-member error form. The texts are the request's own, mutable when the
// request is, so that an operation may take a large one over instead of copying it; the PIN
// is a copy that is wiped when this returns or throws, also after the operation has moved it out.
template <typename Request, size_t Count, bool ReadsPin, typename Operation>
json checkThenCall(Request& request, const RequestChecks<Count, ReadsPin>& row, Operation operation) {
    static_assert(std::is_same_v<std::remove_const_t<Request>, json>);
    using Text = std::conditional_t<std::is_const_v<Request>, const std::string, std::string>;
    std::array<const std::string*, Count> checked{};
    std::string pin;
    WipeOnExit wipePin(pin);
    if (const char* error = checkMembers(request, row.members.data(), Count, checked.data(), ReadsPin ? &pin : nullptr))
        return errorReply(error);
    // The strings belong to the request as it was handed in, so they are as mutable as it is.
    std::array<Text*, Count> texts{};
    for (size_t i = 0; i < Count; ++i) texts[i] = const_cast<Text*>(checked[i]);
    return std::apply(
        [&](auto*... text) {
            if constexpr (ReadsPin)
                return operation(std::move(pin), *text...);
            else
                return operation(*text...);
        },
        texts);
}

}  // namespace kelvra
