// The session directory: the host keeps the pieces of large replies there, so that a later
// host process (one-shot messages) can serve them.
#include <unistd.h>

#include "session_store.h"
#include "check.h"

using namespace kelvra;

namespace check {

namespace {
const Text kUsable{"Session directory {} is usable.", "Каталог сеансов {} в порядке."};
const Text kNotUsable{
    "Session directory {} cannot be used (not a directory of yours, or it cannot be made): large replies would fail.",
    "Каталог сеансов {} непригоден (это не ваш каталог, или его нельзя создать): большие ответы не дойдут."};
const Text kNotWritable{"Session directory {} is not writable: large replies would fail.",
                        "В каталог сеансов {} нельзя писать: большие ответы не дойдут."};
const Text kTodo{"remove it, or set TMPDIR to a directory of your own.",
                 "удалите его или задайте в TMPDIR свой каталог."};
}  // namespace

void checkSessionDirectory(Report& report) {
    // The host's own code, so the answer is the one the host would get.
    const SessionDirChoice choice = chooseSessionDir();
    const std::string dir = choice.dir;
    if (dir.empty()) {
        std::string tried;
        for (const std::string& path : choice.tried) tried += (tried.empty() ? "" : ", ") + path;
        report.line(Verdict::Failure, report.say(kNotUsable, {tried}), report.say(kTodo));
        return;
    }
    std::string probe = dir + "/kelvra-check-XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0) {
        report.line(Verdict::Failure, report.say(kNotWritable, {dir}), report.say(kTodo));
        return;
    }
    close(fd);
    unlink(probe.c_str());
    report.line(Verdict::Ok, report.say(kUsable, {dir}));
}

}  // namespace check
