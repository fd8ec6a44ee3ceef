// Helpers shared by the chunk handlers; not part of the module's interface.
#pragma once

#include "budgets.h"
#include "chunking.h"
#include "reply_envelope.h"
#include "json_numbers.h"
#include "seams.h"
#include "session_store.h"
#include "sessions.h"

namespace kelvra {

namespace chunking_detail {

// The member `name` of an object request, or nullptr.
inline const json* member(const json& request, const char* name) {
    if (!request.is_object()) return nullptr;
    auto it = request.find(name);
    return it == request.end() ? nullptr : &*it;
}

// A member a handler needs, with the error for its absence.
struct Required {
    const char* member;
    const char* missing;
};

// Finds the members of `row` in order into `found`: the error of the first that is absent, or
// nullptr. Their types are not tested here: the loop's field rules answer a member of the
// wrong type before any handler runs.
template <size_t N>
const char* findRequired(const json& request, const Required (&row)[N], const json* (&found)[N]) {
    for (size_t i = 0; i < N; ++i) {
        found[i] = member(request, row[i].member);
        if (!found[i]) return row[i].missing;
    }
    return nullptr;
}

// True when `t` lies more than the idle limit before `now`; written so that no
// subtraction can overflow, whatever a session file claimed.
inline bool idleTooLong(MonoTime t, MonoTime now) { return t < now - kSessionIdleLimit; }

// Drops the sessions of a map that have been idle too long.
template <typename Sessions>
void dropIdleSessions(Sessions& sessions) {
    const MonoTime now = monotonicNow();
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (idleTooLong(it->second.lastActivity, now))
            it = sessions.erase(it);
        else
            ++it;
    }
}

// Opens a session file without following a link, and only when it is a regular file of the
// user closed to group and others; -1 otherwise. `size` is its length when opened.
int openSessionFile(const std::string& path, int flags, uint64_t& size);

}  // namespace chunking_detail

}  // namespace kelvra
