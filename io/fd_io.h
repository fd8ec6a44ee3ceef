// Reads and writes on file descriptors that go on after an interrupted call (EINTR) and a
// short transfer, written once for every layer. Below every other layer but memory; uses none.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kelvra {

namespace fdio {

// Blocks until fd is ready for `events` (poll's); false when waiting is impossible.
bool waitFor(int fd, short events);

// One read(2), or pread(2) at `at`, repeated while a signal interrupts it.
ssize_t readSome(int fd, void* buffer, size_t size);
ssize_t preadSome(int fd, void* buffer, size_t size, off_t at);

// Reads until `size` bytes, the end of the file or an error; a descriptor that would block
// is waited for. Returns the bytes read.
size_t readFull(int fd, void* buffer, size_t size);

// Writes all `size` bytes; a descriptor that would block is waited for. False when an error
// (or a write that takes nothing) stops it first.
bool writeFull(int fd, const void* data, size_t size);

}  // namespace fdio

}  // namespace kelvra
