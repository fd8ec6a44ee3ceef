// Fresh TMPDIR, empty session maps and fake clocks for tests that call the library directly.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "chunking.h"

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
        activeSessions.clear();
        responseChunkSessions.clear();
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
    }

    void advance(std::chrono::seconds s) {
        mono += s;
        wall.tv_sec += s.count();
    }

    std::string sessionDir() const { return tmp + "/kelvra-sessions-" + std::to_string(getuid()); }

    // Sets a file's modification time `age` before the fake wall clock.
    void age(const std::string& path, std::chrono::seconds by) const {
        timespec times[2] = {wall, wall};
        times[0].tv_sec -= by.count();
        times[1].tv_sec -= by.count();
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    std::string tmp;
};
