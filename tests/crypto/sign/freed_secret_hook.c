// Preloaded into a host under test: every block handed to free() or moved by realloc() is
// searched for the secrets named in KELVRA_SCAN_SECRETS (hex texts separated by commas)
// before it goes back to the allocator. Each hit appends one line to KELVRA_SCAN_REPORT:
// the block size, the offset of the secret and the caller's address. Nothing here allocates.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxSecrets = 8, kMaxSecretBytes = 256 };

static unsigned char secrets[kMaxSecrets][kMaxSecretBytes];
static size_t secretLengths[kMaxSecrets];
static int secretCount = -1;  // -1: not read yet
static char reportPath[1024];

static void (*realFree)(void*);
static void* (*realRealloc)(void*, size_t);

static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void loadSecrets(void) {
    const char* list = getenv("KELVRA_SCAN_SECRETS");
    const char* report = getenv("KELVRA_SCAN_REPORT");
    // Frees during a sanitizer's start-up can come before its getenv works: ask again later.
    if (!list || !report) return;
    secretCount = 0;
    if (strlen(report) >= sizeof reportPath) return;
    strcpy(reportPath, report);
    while (*list && secretCount < kMaxSecrets) {
        size_t n = 0;
        while (list[0] && list[0] != ',' && list[1] && n < kMaxSecretBytes) {
            int hi = nibble(list[0]), lo = nibble(list[1]);
            if (hi < 0 || lo < 0) break;
            secrets[secretCount][n++] = (unsigned char)(hi << 4 | lo);
            list += 2;
        }
        if (n > 0) secretLengths[secretCount++] = n;
        while (*list && *list != ',') ++list;
        if (*list == ',') ++list;
    }
}

static void putHex(char* out, uint64_t v) {
    for (int i = 15; i >= 0; --i, v >>= 4) out[i] = "0123456789abcdef"[v & 15];
}

static void report(size_t size, size_t offset, void* caller) {
    int fd = open(reportPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[64];
    memcpy(line, "freed block ", 12);
    putHex(line + 12, size);
    line[28] = ' ';
    putHex(line + 29, offset);
    line[45] = ' ';
    putHex(line + 46, (uint64_t)(uintptr_t)caller);
    line[62] = '\n';
    ssize_t ignored = write(fd, line, 63);
    (void)ignored;
    close(fd);
}

// The first secret found in the block: its offset, or -1.
static ptrdiff_t find(void* p, size_t* size) {
    if (!p) return -1;
    if (secretCount < 0) loadSecrets();
    if (secretCount <= 0) return -1;
    *size = malloc_usable_size(p);
    for (int i = 0; i < secretCount; ++i) {
        const void* at = memmem(p, *size, secrets[i], secretLengths[i]);
        if (at) return (const char*)at - (const char*)p;
    }
    return -1;
}

// dlsym frees memory of its own, which comes back here: a block freed while the next
// allocator is being looked up is left alone (leaked), never passed on to nothing.
static int resolving;

static void resolve(void) {
    if ((realFree && realRealloc) || resolving) return;
    resolving = 1;
    // Copied out as bytes: ISO C has no cast from an object pointer to a function pointer.
    void* sym = dlsym(RTLD_NEXT, "free");
    memcpy(&realFree, &sym, sizeof sym);
    sym = dlsym(RTLD_NEXT, "realloc");
    memcpy(&realRealloc, &sym, sizeof sym);
    resolving = 0;
}

__attribute__((constructor)) static void resolveEarly(void) { resolve(); }

void free(void* p) {
    size_t size = 0;
    ptrdiff_t at = find(p, &size);
    if (at >= 0) report(size, (size_t)at, __builtin_return_address(0));
    resolve();
    if (realFree) realFree(p);
}

// A block that moves is freed with its old contents; one that grows in place is not.
void* realloc(void* p, size_t size) {
    size_t old = 0;
    ptrdiff_t at = find(p, &old);
    resolve();
    void* moved = realRealloc ? realRealloc(p, size) : NULL;
    if (at >= 0 && moved != p && (moved != NULL || size == 0)) report(old, (size_t)at, __builtin_return_address(0));
    return moved;
}
