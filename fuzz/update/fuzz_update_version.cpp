// Version order on arbitrary texts: three versions separated by line breaks. The order must
// be one a newer/older decision can rest on: reflexive, antisymmetric and transitive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "update_verify.h"

using namespace kelvra;

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> v(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && v.size() < 3)
            v.emplace_back();
        else
            v.back() += static_cast<char>(data[i]);
    }
    v.resize(3);
    for (const std::string& a : v) {
        check(compareVersions(a, a) == 0);
        for (const std::string& b : v) {
            const int ab = compareVersions(a, b);
            check(ab >= -1 && ab <= 1);
            check(compareVersions(b, a) == -ab);
        }
    }
    const int ab = compareVersions(v[0], v[1]), bc = compareVersions(v[1], v[2]), ac = compareVersions(v[0], v[2]);
    if (ab >= 0 && bc >= 0) check(ac >= 0);
    if (ab == 0 && bc == 0) check(ac == 0);
    if (ab > 0 && bc >= 0) check(ac > 0);
    return 0;
}
