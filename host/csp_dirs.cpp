#include "cryptopro_runtime.h"

namespace kelvra {

// The one CSP library directory this executable is built for (KELVRA_CSP_DIR, a compile
// definition): the vendor's for this processor, or a soft CSP's.
CspLibraryDirs cspLibraryDirs() {
    static const char* const dirs[] = {KELVRA_CSP_DIR};
    return {dirs, 1};
}

}  // namespace kelvra
