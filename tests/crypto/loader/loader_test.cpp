// The CSP loader against real shared libraries built beside this test, one directory per
// scenario (see CMakeLists.txt).
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cryptopro_runtime.h"

using namespace kelvra;

namespace fs = std::filesystem;

namespace {

std::string scenario(const std::string& name) { return std::string(KELVRA_FAKE_CSP_ROOT) + "/" + name; }

// The address a library that is already loaded exports, or null if it was never loaded.
void* exportedBy(const std::string& path, const char* symbol) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    return handle ? dlsym(handle, symbol) : nullptr;
}

struct Availability {
    const char* scenario;
    bool info;
    bool csp;
    bool cades;
    bool envelope;
};

class LoaderAvailability : public ::testing::TestWithParam<Availability> {};

TEST_P(LoaderAvailability, ChecksFollowWhatIsPresent) {
    const Availability& c = GetParam();
    CryptoProApi api({scenario(c.scenario)});
    EXPECT_EQ(api.infoAvailable(), c.info);
    EXPECT_EQ(api.cspAvailable(), c.csp);
    EXPECT_EQ(api.cadesAvailable(), c.cades);
    EXPECT_EQ(api.envelopeAvailable(), c.envelope);
    // Asking again changes nothing once all that can be found is found.
    EXPECT_EQ(api.cspAvailable(), c.csp);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LoaderAvailability,
                         ::testing::Values(
                             // Nothing there; the test's own run path holds a full set, so a bare name would load it.
                             Availability{"missing", false, false, false, false},
                             Availability{"full", true, true, true, true},
                             Availability{"versioned", true, true, true, true},
                             // Without the message encryption functions all else stays.
                             Availability{"nocades", true, true, false, false},
                             Availability{"nofindoid", true, false, true, false},
                             Availability{"infoonly", true, false, false, false}),
                         [](const auto& p) { return std::string(p.param.scenario); });

TEST(Loader, VersionedNamesLoadWhenOnlyTheyExist) {
    CryptoProApi api({scenario("versioned")});
    ASSERT_TRUE(api.cadesAvailable());
    EXPECT_EQ(api.GetLastError.load()(), 3u);
    EXPECT_NE(exportedBy(scenario("versioned") + "/libcapi20.so.4", "CryptMsgClose"), nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(api.CadesSignHash.load()),
              exportedBy(scenario("versioned") + "/libcades.so.2", "CadesSignHash"));
}

// Each slot holds the symbol of its own name, from the library that exports it.
TEST(Loader, EverySlotHoldsTheSymbolOfItsName) {
    CryptoProApi api({scenario("full")});
    ASSERT_TRUE(api.cspAvailable());
    ASSERT_TRUE(api.cadesAvailable());
    std::vector<std::string> files;
    for (const char* name : {"libssp.so", "libcapi10.so", "libcapi20.so", "librdrsup.so", "libcades.so"})
        files.push_back(scenario("full") + "/" + name);
    auto exported = [&](const char* symbol) -> void* {
        for (const std::string& file : files)
            if (void* address = exportedBy(file, symbol)) return address;
        return nullptr;
    };
#define CSP_ENTRY_POINT(name, set)                \
    EXPECT_NE(exported(#name), nullptr) << #name; \
    EXPECT_EQ(reinterpret_cast<const void*>(api.name.load()), exported(#name)) << #name;
#include "csp_entry_points.def"
}

TEST(Loader, UnversionedNameWinsWhenBothExist) {
    CryptoProApi api({scenario("both")});
    ASSERT_TRUE(api.cspAvailable());
    EXPECT_EQ(api.GetLastError.load()(), 2u);
    EXPECT_EQ(exportedBy(scenario("both") + "/libcapi20.so.4", "GetLastError"), nullptr);
}

TEST(Loader, LowestLibraryIndexWinsASymbol) {
    CryptoProApi api({scenario("dup")});
    ASSERT_TRUE(api.cadesAvailable());
    EXPECT_EQ(api.GetLastError.load()(), 0u);  // libssp before libcapi10 and librdrsup
    // A CAdES entry point is looked for in the CSP libraries first.
    EXPECT_EQ(reinterpret_cast<void*>(api.CadesSignHash.load()),
              exportedBy(scenario("dup") + "/librdrsup.so", "CadesSignHash"));
}

TEST(Loader, MissingCspSlotIsFoundInTheCadesLibraryOnceLoaded) {
    CryptoProApi api({scenario("oidincades")});
    EXPECT_FALSE(api.cspAvailable());
    EXPECT_TRUE(api.cadesAvailable());
    EXPECT_TRUE(api.cspAvailable());
    EXPECT_EQ(reinterpret_cast<const void*>(api.CryptFindOIDInfo.load()),
              exportedBy(scenario("oidincades") + "/libcades.so", "CryptFindOIDInfo"));
}

TEST(Loader, DirectoriesAreTriedInOrder) {
    CryptoProApi api({scenario("missing"), scenario("nocades"), scenario("full")});
    EXPECT_TRUE(api.cspAvailable());
    // The CSP came from the first directory that has it; the CAdES library only exists later.
    EXPECT_EQ(reinterpret_cast<void*>(api.CryptMsgClose.load()),
              exportedBy(scenario("nocades") + "/libcapi20.so", "CryptMsgClose"));
    EXPECT_TRUE(api.cadesAvailable());
    EXPECT_EQ(reinterpret_cast<void*>(api.CadesSignHash.load()),
              exportedBy(scenario("full") + "/libcades.so", "CadesSignHash"));
}

TEST(Loader, CspInstalledAfterTheFirstCheckIsFound) {
    char tmpl[] = "/tmp/kelvra-loader-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir(tmpl);
    CryptoProApi api({dir.string()});
    EXPECT_FALSE(api.infoAvailable());
    EXPECT_FALSE(api.cadesAvailable());

    for (const char* name : {"libssp.so", "libcapi10.so", "libcapi20.so", "librdrsup.so"})
        fs::copy_file(fs::path(scenario("full")) / name, dir / name);
    EXPECT_TRUE(api.cspAvailable());
    EXPECT_FALSE(api.cadesAvailable());

    fs::copy_file(fs::path(scenario("full")) / "libcades.so", dir / "libcades.so");
    EXPECT_TRUE(api.cadesAvailable());
    fs::remove_all(dir);
}

TEST(Loader, ProcessTableUsesTheShippedDirectoryList) {
    CryptoProApi* api = cryptoApi();
    EXPECT_EQ(api, cryptoApi());
    EXPECT_TRUE(api->cspAvailable());
    EXPECT_TRUE(api->cadesAvailable());
    EXPECT_EQ(api->GetLastError.load()(), 3u);
}

}  // namespace

// This executable's directory list: one that does not exist, then the full fake set.
CspLibraryDirs kelvra::cspLibraryDirs() {
    static const std::string missing = scenario("missing");
    static const std::string full = scenario("full");
    static const char* const dirs[] = {missing.c_str(), full.c_str()};
    return {dirs, 2};
}
