// Sizing of large buffers that are about to be overwritten whole.
#pragma once

#include <cstddef>
#include <string>

// Resizes `s` to n bytes. Large ones ask for transparent huge pages before their first
// touch: faulting fresh memory in 4 KiB pages costs more than a pass over the bytes.
void sizeFresh(std::string& s, size_t n);
// The same advice for a large block of n bytes from malloc, before anything is written to it.
void adviseFresh(void* p, size_t n);
