// Fresh TMPDIR, empty session maps and fake clocks for tests that call the library directly.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "budgets.h"
#include "chunking.h"
#include "json_numbers.h"
#include "seams.h"
#include "session_store.h"
#include "sessions.h"

using namespace kelvra;

// Stands in for the host's route table: the types a chunk session may finish with, and a
// run that keeps the request it was given and answers with its type.
struct FakeFinalRequests {
    static inline std::vector<json> seen;

    static bool supports(const std::string& type) {
        static const char* const types[] = {
            "sign", "sign-hash",   "attached-sign",        "add-sign",    "add-attached-sign",  "simple-sign",
            "hash", "verify-sign", "verify-attached-sign", "verify-hash", "verify-simple-sign", "verify-certificate"};
        for (const char* t : types)
            if (type == t) return true;
        return false;
    }
    static json run(json& request) {
        seen.push_back(request);
        return json{{"success", true}, {"data", "ran " + request.at("type").get<std::string>()}};
    }
};

// The pieces of a response session one by one, as they go on the wire.
inline std::vector<std::string> pieceStrings(const ResponsePieces& pieces) {
    std::vector<std::string> out;
    for (size_t i = 0; i < pieces.size(); ++i) out.emplace_back(pieces.piece(i));
    return out;
}

// A "chunk" request as the dispatcher hands it over, with the fake behind it.
inline json sendChunk(const json& request) {
    return handleChunk(request, FinalRequests{FakeFinalRequests::supports, FakeFinalRequests::run});
}

class ChunkingTest : public ::testing::Test {
protected:
    static inline MonoTime mono{};
    static inline timespec wall{};

    static MonoTime fakeMono() { return mono; }
    static timespec fakeWall() { return wall; }

    void SetUp() override {
        char tmpl[] = "/tmp/kelvra-chunking-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp = tmpl;
        setenv("TMPDIR", tmp.c_str(), 1);
        // Where the store falls back to: never the real home.
        setenv("XDG_CACHE_HOME", (tmp + "/cache").c_str(), 1);
        activeSessions.clear();
        responseChunkSessions.clear();
        FakeFinalRequests::seen.clear();
        mono = MonoTime(std::chrono::hours(1000));
        clock_gettime(CLOCK_REALTIME, &wall);
        setChunkingClocksForTesting(&fakeMono, &fakeWall);
    }

    void TearDown() override {
        setChunkingClocksForTesting(nullptr, nullptr);
        setChunkingRandomForTesting(nullptr);
        setChunkingBudgetsForTesting(0, 0);
        activeSessions.clear();
        responseChunkSessions.clear();
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
        unsetenv("TMPDIR");
        unsetenv("XDG_CACHE_HOME");
    }

    void advance(std::chrono::seconds s) {
        mono += s;
        wall.tv_sec += s.count();
    }

    std::string sessionDir() const { return tmp + "/kelvra-sessions-" + std::to_string(getuid()); }
    std::string cacheSessionDir() const { return tmp + "/cache/kelvra-sessions-" + std::to_string(getuid()); }

    // Sets a file's modification time `age` before the fake wall clock.
    void age(const std::string& path, std::chrono::seconds by) const {
        timespec times[2] = {wall, wall};
        times[0].tv_sec -= by.count();
        times[1].tv_sec -= by.count();
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    std::string tmp;
};
