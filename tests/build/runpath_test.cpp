// The executables' library search path: exactly the CSP directory, and never an empty entry
// (which the dynamic loader reads as the current directory, wherever the browser starts us).
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

std::string runpath(const std::string& exe) {
    std::string cmd = "readelf -d '" + exe + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "?";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    auto pos = out.find("runpath: [");
    if (pos == std::string::npos) pos = out.find("rpath: [");
    if (pos == std::string::npos) return "";
    pos = out.find('[', pos) + 1;
    return out.substr(pos, out.find(']', pos) - pos);
}

TEST(Runpath, ShippedHostSearchesOnlyTheVendorDirectory) {
    EXPECT_EQ(runpath(testsupport::hostPath()), KELVRA_VENDOR_CSP_DIR);
}

TEST(Runpath, SoftCspHostSearchesOnlyTheSoftCspDirectory) {
    EXPECT_EQ(runpath(testsupport::softcspHostPath()), KELVRA_SOFTCSP_LIB_DIR);
}

}  // namespace
