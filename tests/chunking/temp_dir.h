// A temporary directory for TMPDIR, removed with everything in it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host_process.h"

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kelvra-chunkwire-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string sessionDir() const { return path + "/kelvra-sessions-" + std::to_string(getuid()); }
    std::string cacheSessionDir() const { return path + "/cache/kelvra-sessions-" + std::to_string(getuid()); }
    std::string file(const std::string& id) const { return sessionDir() + "/chunked_session_" + id + ".json"; }
    testsupport::RunOptions options() const {
        testsupport::RunOptions o;
        o.env["TMPDIR"] = path;
        // Where the store falls back to: never the real home.
        o.env["XDG_CACHE_HOME"] = path + "/cache";
        return o;
    }
    std::string path;
};
