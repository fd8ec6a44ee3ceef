// The executables' library search paths. The shipped host opens the CSP by full path and has
// none: with one, every start would look for libc in that directory first. The soft-CSP host's
// is exactly its library directory, and never an empty entry (which the dynamic loader reads
// as the current directory, wherever the browser starts us).
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

// The RUNPATH (or RPATH) of `exe`; nullopt when it has neither.
std::optional<std::string> runpath(const std::string& exe) {
    std::string cmd = "readelf -d '" + exe + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "?";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    if (out.find("Dynamic section") == std::string::npos) return "not a dynamic executable";
    auto pos = out.find("runpath: [");
    if (pos == std::string::npos) pos = out.find("rpath: [");
    if (pos == std::string::npos) return std::nullopt;
    pos = out.find('[', pos) + 1;
    return out.substr(pos, out.find(']', pos) - pos);
}

TEST(Runpath, ShippedHostHasNoSearchPath) { EXPECT_EQ(runpath(testsupport::hostPath()), std::nullopt); }

TEST(Runpath, SoftCspHostSearchesOnlyTheSoftCspDirectory) {
    EXPECT_EQ(runpath(testsupport::softcspHostPath()), std::optional<std::string>(KELVRA_SOFTCSP_LIB_DIR));
}

}  // namespace
