// What the build says about the processor it runs on, checked against the kernel's own word
// for it (under user-mode emulation the emulated one), not against the compiler's macros.
#include <sys/utsname.h>

#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "host_process.h"
#include "update.h"

using namespace kelvra;

namespace {

struct Platform {
    std::string platformWord;
    std::string processorWord;
    std::string vendorCspDir;
};

const std::map<std::string, Platform> kPlatforms = {
    {"aarch64", {"linux", "arm", "/opt/cprocsp/lib/aarch64"}},
    {"x86_64", {"linux", "x64", "/opt/cprocsp/lib/amd64"}},
};

std::string machine() {
    utsname u{};
    return uname(&u) == 0 ? u.machine : "";
}

const Platform& current() {
    static const Platform none{};
    auto it = kPlatforms.find(machine());
    return it == kPlatforms.end() ? none : it->second;
}

TEST(Platform, UpdateWordsNameTheProcessorWeRunOn) {
    ASSERT_FALSE(current().platformWord.empty()) << "no expectation for machine " << machine();
    EXPECT_EQ(getPlatformAndArch(), std::make_pair(current().platformWord, current().processorWord));
}

// The shipped host knows exactly one CSP directory, this processor's: another processor's
// directory anywhere in the executable would be a path it might load a foreign library from.
TEST(Platform, ShippedHostNamesOnlyThisProcessorsCspDirectory) {
    ASSERT_FALSE(current().vendorCspDir.empty()) << "no expectation for machine " << machine();
    const std::string exe = testsupport::readFile(testsupport::hostPath());
    ASSERT_FALSE(exe.empty());
    EXPECT_NE(exe.find(current().vendorCspDir + '\0'), std::string::npos);
    for (const auto& [name, other] : kPlatforms) {
        if (other.vendorCspDir == current().vendorCspDir) continue;
        EXPECT_EQ(exe.find(other.vendorCspDir), std::string::npos) << "the " << name << " directory";
    }
}

}  // namespace
