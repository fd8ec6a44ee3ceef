#include "host.h"

void runMessagingLoop() {}
void sendJsonResponse(const json&) {}
json processRequest(const json&) { return json(); }
