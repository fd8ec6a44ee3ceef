// librdrsup: the reader-support library. The host resolves none of its entry points from it;
// it exists so that the library set matches the vendor's and links the shared core.
#include "core.h"

namespace softcsp {
// The one reader the soft CSP offers.
extern const char* const kRdrSupReader;
const char* const kRdrSupReader = "HDIMAGE";
}  // namespace softcsp
