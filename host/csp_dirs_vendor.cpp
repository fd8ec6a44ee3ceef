#include "cryptopro_runtime.h"

// The vendor's library directory for this processor.
CspLibraryDirs cspLibraryDirs() {
    static const char* const dirs[] = {KELVRA_CSP_DIR};
    return {dirs, 1};
}
