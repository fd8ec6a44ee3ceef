#include "fresh_buffer.h"

#include <sys/mman.h>

#include <cstdint>

void adviseFresh(void* p, size_t n) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (p == nullptr || n < 2 * kHuge) return;
    auto begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void sizeFresh(std::string& s, size_t n) {
    if (n >= 2 * (size_t{2} << 20)) {
        s.reserve(n);
        adviseFresh(s.data(), s.capacity());
    }
    s.resize(n);
}
