#include "crypto.h"

// Placeholders until the operations land.
json Crypto::Containers() { return CreateErrorResponse("ERR_CSP_INIT", ""); }
json Crypto::CheckCSP() { return CreateErrorResponse("ERR_CSP_INIT", ""); }
