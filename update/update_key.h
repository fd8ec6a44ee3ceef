// The one key that update manifests and release files are checked against, and how far an
// update download may go. Defined in a translation unit of its own (generated from cache
// variables) so that a test host can link another key and transport in its place.
#pragma once

#include <cstdint>

namespace kelvra {

extern const unsigned char UPDATE_PUBLIC_KEY[32];

struct UpdateTransport {
    // Plain http to 127.0.0.1 besides https: only a test build that fetches from a local
    // server; a shipped host takes https alone, for the request and every redirect.
    bool loopbackHttp;
    unsigned connectSeconds;   // curl --connect-timeout
    unsigned manifestSeconds;  // curl --max-time for the manifest
    unsigned releaseSeconds;   // curl --max-time for the release file
    unsigned lowSpeedSeconds;  // curl gives up after this long below LOW_SPEED_BYTES a second
    unsigned graceSeconds;     // past --max-time the host ends curl itself
    uint64_t manifestBytes;    // the most a manifest may hold
    uint64_t releaseBytes;     // the most a release file may hold
};
extern const UpdateTransport UPDATE_TRANSPORT;

}  // namespace kelvra
