// The points kelvra-check looks at, each reporting its own lines.
#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace check {

struct Setting {
    std::string root;        // prefix for system-wide paths ("" = the running system)
    std::string home;        // $HOME, "" when unset
    std::string selfDir;     // directory of this kelvra-check
    std::string softcspDir;  // where the soft-CSP host beside this tool loads the soft CSP from
};

// Every browser's manifests, system-wide and per user. Returns the executables that valid
// manifests name (with the root prefix for system-wide ones), without repeats.
std::vector<std::string> checkManifests(Report& report, const Setting& setting);

// The CSP that `host` loads, the host's own answers (version, CSP version, key containers)
// and where it updates from.
void checkHost(Report& report, const Setting& setting, const std::string& host);

// The session directory that the host would use for replies sent in pieces.
void checkSessionDirectory(Report& report);

}  // namespace check
