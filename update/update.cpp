#include "update.h"

std::string getHostVersion() { return "1.0.2"; }
json handleUpdate() { return json{{"success", false}, {"error", "ERR_UNKNOWN_TYPE"}}; }
