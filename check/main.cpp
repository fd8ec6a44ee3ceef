#include <cstdio>

#include "cryptopro_runtime.h"

CspLibraryDirs cspLibraryDirs() {
    static const char* const dirs[] = {KELVRA_VENDOR_CSP_DIR};
    return {dirs, 1};
}

int main() {
    std::puts("kelvra-check");
    return 0;
}
