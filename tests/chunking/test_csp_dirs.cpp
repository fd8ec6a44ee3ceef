#include "cryptopro_runtime.h"

// The unit tests never reach a CSP.
CspLibraryDirs cspLibraryDirs() { return {nullptr, 0}; }
