// The CSP's libraries, in the order the loader opens them, which is also the order in which
// a symbol is looked up in them. Each is tried by its plain name, then by its versioned one.
#pragma once

#include <cstddef>
#include <iterator>

namespace kelvra {

struct CspLibrary {
    const char* name;
    const char* versionedName;
    // Opened only when an operation needs the CAdES entry points.
    bool cades;
};

inline constexpr CspLibrary kCspLibraries[] = {
    {"libssp.so", "libssp.so.4", false},       {"libcapi10.so", "libcapi10.so.4", false},
    {"libcapi20.so", "libcapi20.so.4", false}, {"librdrsup.so", "librdrsup.so.4", false},
    {"libcades.so", "libcades.so.2", true},
};
inline constexpr size_t kCspLibraryCount = std::size(kCspLibraries);

}  // namespace kelvra
