#include "fresh_buffer.h"

#include <sys/mman.h>

#include <cstdint>

void sizeFresh(std::string& s, size_t n) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (n >= 2 * kHuge) {
        s.reserve(n);
        auto begin = (reinterpret_cast<uintptr_t>(s.data()) + kHuge - 1) & ~(kHuge - 1);
        auto end = (reinterpret_cast<uintptr_t>(s.data()) + s.capacity()) & ~(kHuge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    s.resize(n);
}
