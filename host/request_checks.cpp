#include "request_checks.h"

#include "base64.h"

namespace kelvra {

namespace {

// Throws json::type_error when the member is not a string; no copy.
const std::string& text(const json& request, const char* member) {
    return request.at(member).get_ref<const std::string&>();
}

}  // namespace

const char* checkMembers(const json& request, const MemberCheck* row, size_t count, const std::string** texts,
                         std::string* pin) {
    const MemberCheck* const end = row + count;
    if (!request.is_object()) return row->missing;
    for (const MemberCheck* m = row; m != end; ++m)
        if (!request.contains(m->member)) return m->missing;

    for (size_t i = 0; i < count; ++i) texts[i] = &text(request, row[i].member);
    if (pin != nullptr && request.contains("pin")) pin->assign(text(request, "pin"));

    for (size_t i = 0; i < count; ++i)
        if (texts[i]->empty() || (row[i].malformed && base64_blank(*texts[i]))) return row[i].empty;
    // A decoder that stopped at a stray character would sign or hash a shortened content.
    for (size_t i = 0; i < count; ++i)
        if (row[i].malformed && !base64_well_formed(*texts[i])) return row[i].malformed;
    return nullptr;
}

}  // namespace kelvra
