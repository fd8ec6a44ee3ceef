#include "cryptopro_runtime.h"

// The soft CSP of this build tree.
CspLibraryDirs cspLibraryDirs() {
    static const char* const dirs[] = {KELVRA_CSP_DIR};
    return {dirs, 1};
}
