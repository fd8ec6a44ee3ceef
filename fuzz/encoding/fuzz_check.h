// The one way a fuzz target reports a broken property: a crash the fuzzer records.
#pragma once

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}
