// The layers call only downwards. A library uses another when a symbol it leaves for the
// linker to find (nm --undefined-only) is one the other defines itself (a global, non-weak
// definition: inline and template code that both compile does not count). Read from the
// archives as built, whatever the host links around them.
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Library {
    const char* name;
    const char* archive;
};

const Library kLibraries[] = {
    {"memory", KELVRA_MEMORY_ARCHIVE},     {"io", KELVRA_IO_ARCHIVE},           {"encoding", KELVRA_ENCODING_ARCHIVE},
    {"update", KELVRA_UPDATE_ARCHIVE},     {"crypto", KELVRA_CRYPTO_ARCHIVE},   {"chunking", KELVRA_CHUNKING_ARCHIVE},
    {"handlers", KELVRA_HANDLERS_ARCHIVE}, {"hostlib", KELVRA_HOSTLIB_ARCHIVE},
};

const char* archiveOf(const std::string& name) {
    for (const auto& library : kLibraries)
        if (name == library.name) return library.archive;
    return nullptr;
}

// nm's lines "<address> <type> <name>" or "<type> <name>"; `accept` chooses by type letter.
std::set<std::string> symbols(const std::string& archive, const char* option, bool (*accept)(char)) {
    std::string cmd = std::string("nm ") + option + " --demangle '" + archive + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::set<std::string> found;
    if (!p) return found;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ', line.find_first_not_of(' '));
        if (line.size() < 3 || space == std::string::npos) continue;
        // With an address the type follows it; without one the line starts with spaces.
        const size_t type = line[0] == ' ' ? line.find_first_not_of(' ') : space + 1;
        if (type + 2 < line.size() && line[type + 1] == ' ' && accept(line[type])) found.insert(line.substr(type + 2));
    }
    return found;
}

bool undefined(char type) { return type == 'U'; }
bool strongGlobal(char type) { return type == 'T' || type == 'D' || type == 'B' || type == 'R'; }

const std::set<std::string>& wantedBy(const std::string& library) {
    static std::map<std::string, std::set<std::string>> read;
    auto it = read.find(library);
    if (it == read.end()) it = read.emplace(library, symbols(archiveOf(library), "--undefined-only", undefined)).first;
    return it->second;
}

const std::set<std::string>& offeredBy(const std::string& library) {
    static std::map<std::string, std::set<std::string>> read;
    auto it = read.find(library);
    if (it == read.end()) it = read.emplace(library, symbols(archiveOf(library), "--defined-only", strongGlobal)).first;
    return it->second;
}

// What `user` takes from `used`.
std::vector<std::string> uses(const std::string& user, const std::string& used) {
    const auto& wanted = wantedBy(user);
    const auto& offered = offeredBy(used);
    std::vector<std::string> both;
    for (const auto& s : wanted)
        if (offered.count(s)) both.push_back(s);
    return both;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

struct Rule {
    const char* library;
    std::vector<const char*> mayNotUse;
};

// memory and io are below everything and use nothing; encoding uses only memory.
const Rule kRules[] = {
    {"memory", {"io", "encoding", "update", "crypto", "chunking", "handlers", "hostlib"}},
    {"io", {"memory", "encoding", "update", "crypto", "chunking", "handlers", "hostlib"}},
    {"encoding", {"update", "crypto", "chunking", "handlers", "hostlib"}},
    {"update", {"crypto", "chunking", "handlers", "hostlib"}},
    {"crypto", {"update", "chunking", "handlers", "hostlib"}},
    {"chunking", {"crypto", "update", "handlers", "hostlib"}},
    {"handlers", {"chunking", "update", "hostlib"}},
};

TEST(Layering, NoLibraryUsesALayerAboveOrBesideIt) {
    for (const auto& rule : kRules) {
        ASSERT_FALSE(wantedBy(rule.library).empty()) << "nm read nothing from " << archiveOf(rule.library);
        for (const char* used : rule.mayNotUse) {
            const auto found = uses(rule.library, used);
            EXPECT_TRUE(found.empty()) << rule.library << " uses " << used << ":\n" << joined(found);
        }
    }
}

// The same reading where the calls are made, or the rows above prove nothing.
TEST(Layering, TheCheckSeesTheCallsThatAreMade) {
    const std::pair<const char*, const char*> calls[] = {
        {"hostlib", "handlers"}, {"hostlib", "chunking"},  {"hostlib", "crypto"},  {"hostlib", "update"},
        {"handlers", "crypto"},  {"chunking", "encoding"}, {"encoding", "memory"}, {"update", "encoding"},
        {"update", "io"},        {"chunking", "io"},       {"hostlib", "io"},
    };
    for (const auto& [user, used] : calls) EXPECT_FALSE(uses(user, used).empty()) << user << " -> " << used;
    const std::string handlers = joined(uses("hostlib", "handlers"));
    EXPECT_NE(handlers.find("handleSign"), std::string::npos) << handlers;
    EXPECT_NE(handlers.find("handleVerifyCertificate"), std::string::npos) << handlers;
}

}  // namespace
