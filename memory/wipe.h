// One way to erase a secret: a store the compiler may not drop, whatever follows it.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kelvra {

inline void secure_wipe(void* p, size_t n) {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// The whole capacity, not only the size: a shrunk string keeps the old bytes behind it.
inline void secure_wipe(std::string& s) {
    if (s.capacity() != 0) {
        s.resize(s.capacity());
        secure_wipe(&s[0], s.size());
    }
    s.clear();
}

template <typename T>
inline void secure_wipe(std::vector<T>& v) {
    if (!v.empty()) secure_wipe(v.data(), v.size() * sizeof(T));
    v.clear();
}

// Wipes a string when the scope that used it ends, whether it returns or throws.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(s) {}
    ~WipeOnExit() { secure_wipe(s_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& s_;
};

// While one of these lives on a thread, every block that thread hands back through
// operator delete is wiped first. For library code that copies a secret into buffers of
// its own, out of our reach: the JSON parser keeps the raw text of each token it reads.
class FreedMemoryWipe {
public:
    FreedMemoryWipe();
    ~FreedMemoryWipe();
    FreedMemoryWipe(const FreedMemoryWipe&) = delete;
    FreedMemoryWipe& operator=(const FreedMemoryWipe&) = delete;
};

}  // namespace kelvra
