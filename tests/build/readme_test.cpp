// The README's contents list every section, in order, with the anchor its heading gets.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

// The anchor of a heading as the Markdown renderers make it: lower case, spaces to hyphens,
// other punctuation dropped.
std::string anchor(const std::string& heading) {
    std::string out;
    for (unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_')
            out += static_cast<char>(std::tolower(c));
        else if (c == ' ')
            out += '-';
    }
    return out;
}

TEST(Readme, ContentsListEverySectionInOrder) {
    std::istringstream text(testsupport::readFile(testsupport::sourceDir() + "/README.md"));
    std::vector<std::string> sections, listed;
    bool inCode = false;
    for (std::string line; std::getline(text, line);) {
        if (line.rfind("```", 0) == 0) inCode = !inCode;
        if (inCode) continue;
        if (line.rfind("## ", 0) == 0 && line != "## Contents")
            sections.push_back("[" + line.substr(3) + "](#" + anchor(line.substr(3)) + ")");
        if (line.rfind("- [", 0) == 0 && sections.empty()) listed.push_back(line.substr(2));
    }
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(listed, sections);
}

}  // namespace
