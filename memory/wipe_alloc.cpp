// The program's operator new and delete: malloc and free, as the library's own, except that
// a block freed inside a FreedMemoryWipe scope is wiped before it goes back.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "wipe.h"

namespace {

thread_local unsigned wipeDepth = 0;

void* allocate(std::size_t n) {
    if (n == 0) n = 1;
    for (;;) {
        if (void* p = std::malloc(n)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* p) noexcept {
    if (p != nullptr && wipeDepth != 0) kelvra::secure_wipe(p, malloc_usable_size(p));
    std::free(p);
}

}  // namespace

kelvra::FreedMemoryWipe::FreedMemoryWipe() { ++wipeDepth; }
kelvra::FreedMemoryWipe::~FreedMemoryWipe() { --wipeDepth; }

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
