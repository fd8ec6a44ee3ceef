/*
 * Turns bilingual texts into report lines on standard output. say() picks the language fixed at
 * construction and fills the {} marks; line() puts a verdict label in front, adds the advice and
 * counts failures, from which main() takes the exit status. Neither escapes anything, so callers
 * pass values read from files through printable() first.
 */
#include "report.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <utf8.h>

namespace check {

bool russianLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // The first variable with a value decides alone: LC_ALL=C with LANG=ru_RU.UTF-8 gives
        // English.
        if (value && *value) return std::string(value).rfind("ru", 0) == 0;
    }
    return false;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string printable(const std::string& text) {
    std::string out;
    char escaped[8];
    auto it = text.begin();
    while (it != text.end()) {
        const auto start = it;
        uint32_t code = 0;
        try {
            code = utf8::next(it, text.end());
        } catch (const utf8::exception&) {
            // Resumes one byte after the bad one, so the bytes ff 41 become \xffA and the valid
            // letter is kept.
            it = start + 1;
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(*start));
            out += escaped;
            continue;
        }
        if (code < 0x20 || code == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(code));
            out += escaped;
        } else if (code >= 0x80 && code <= 0x9f) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
            out += escaped;
        } else {
            out.append(start, it);
        }
    }
    return out;
}

std::string Report::say(const Text& text, const std::vector<std::string>& args) const {
    std::string pattern = russian_ ? text.ru : text.en;
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // Arguments are copied without being scanned, so a {} inside one stays as it is. Marks
        // beyond the last argument are also left in place.
        if (pattern.compare(i, 2, "{}") == 0 && next < args.size()) {
            out += args[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

void Report::line(Verdict verdict, const std::string& what, const std::string& todo) {
    // Indexed by the value of Verdict, so the order must match the enum.
    static const Text labels[] = {
        {"[OK]", "[НОРМА]"}, {"[INFO]", "[СВЕДЕНИЯ]"}, {"[WARNING]", "[ВНИМАНИЕ]"}, {"[FAILURE]", "[ОШИБКА]"}};
    static const Text todoLabel{" What to do: ", " Что сделать: "};
    if (verdict == Verdict::Failure) ++failures_;
    std::string out = say(labels[static_cast<int>(verdict)]) + " " + what;
    if (!todo.empty()) out += say(todoLabel) + todo;
    out += "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace check
