// One line per point, a verdict in front, what to do after it; English or Russian.
#pragma once

#include <string>
#include <vector>

namespace check {

// A text in both languages; "{}" marks where the arguments go, in order.
struct Text {
    const char* en;
    const char* ru;
};

// "a, b, c": lists of files, entry points and extension ids inside a line.
std::string join(const std::vector<std::string>& items);

// `text` fit for a terminal line: control characters (C0, DEL, C1) and bytes that are not
// UTF-8 written as \xNN or \uNNNN, so that a value read from a file cannot drive the terminal.
std::string printable(const std::string& text);

enum class Verdict { Ok, Info, Warning, Failure };

// Russian when the locale that decides message language (LC_ALL, else LC_MESSAGES, else
// LANG) is a Russian one.
bool russianLocale();

class Report {
public:
    explicit Report(bool russian) : russian_(russian) {}

    std::string say(const Text& text, const std::vector<std::string>& args = {}) const;
    // Writes the line to standard output at once.
    void line(Verdict verdict, const std::string& what, const std::string& todo = "");
    int failures() const { return failures_; }
    bool russian() const { return russian_; }

private:
    bool russian_;
    int failures_ = 0;
};

}  // namespace check
