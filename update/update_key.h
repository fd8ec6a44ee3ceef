// The one key that update manifests and release files are checked against. Defined in a
// translation unit of its own (generated from a hex cache variable) so that a test host
// can link another key in its place.
#pragma once

extern const unsigned char UPDATE_PUBLIC_KEY[32];
