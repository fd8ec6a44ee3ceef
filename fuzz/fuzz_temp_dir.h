// A private directory for a fuzz target's files, under TMPDIR (else /tmp), removed when the
// target exits.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

inline const std::string& fuzzTempDir(const char* name = "kelvra-fuzz") {
    // Never destroyed: the removal at exit still needs it.
    static const std::string* const dir = [name] {
        const char* base = getenv("TMPDIR");
        auto* path = new std::string(std::string(base && *base ? base : "/tmp") + "/" + name + "-XXXXXX");
        if (!mkdtemp(path->data())) abort();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(fuzzTempDir(), ec);
        });
        return path;
    }();
    return *dir;
}
