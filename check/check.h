// The points kelvra-check looks at, each reporting its own lines.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "report.h"

namespace check {

struct Setting {
    std::string root;        // prefix for system-wide paths ("" = the running system)
    std::string home;        // $HOME, "" when unset
    std::string selfDir;     // directory of this kelvra-check
    std::string softcspDir;  // where the soft-CSP host beside this tool loads the soft CSP from
    std::string sourceDir;   // the source tree this tool was built from ("" for packages)
};

// Reads `fd` to its end and closes it, then waits for the child `pid`; `status` is its wait status.
std::string readChild(pid_t pid, int fd, int& status);

// `path` (absolute, as seen inside `root`) resolved to the file to open on this system:
// links are followed inside the root, an absolute target included. Empty on a link loop.
std::string inRoot(const std::string& root, const std::string& path);

// A browser with a usable manifest: the extensions it allows and where its profiles are.
struct BrowserUse {
    std::string name;
    bool firefox = false;
    std::string configDir;         // ~/.config/chromium, ~/.mozilla
    std::vector<std::string> ids;  // allowed by the manifest it uses
};

// How the host was installed, which decides the advice a line gives.
struct Installation {
    std::set<std::string> packaged;                // paths that dpkg lists for kelvra-host (in the root)
    std::set<std::string> packagedSoft;            // and for kelvra-softcsp
    bool user = false;                             // a per-user installation's record of files exists
    bool userSoft = false;                         // ... and it installed the soft-CSP host
    std::string userLib;                           // ~/.local/lib/kelvra
    std::string installer;                         // the source tree's scripts/install-user.sh, "" when absent
    bool userChrome = false, userFirefox = false;  // families it registered
    std::vector<std::string> userChromeIds, userFirefoxIds;  // ids its manifests allow now
    std::vector<BrowserUse> browsers;                        // filled by checkManifests
};

Installation findInstallation(const Setting& setting);

// "sudo apt-get install --reinstall kelvra-host", the per-user installer's command line with the
// ids now installed, or a plain "install again": what puts back `path` (as shown).
std::string repairAdvice(const Report& report, const Setting& setting, const Installation& installation,
                         const std::string& path);
// "run: COMMAND", in the report's language.
std::string runAdvice(const Report& report, const std::string& command);
// The per-user installer's command line that repeats the current installation.
std::string userInstallCommand(const Installation& installation);

enum class FileRead { Ok, Unreadable, NotRegular, TooLarge };
// The bytes of the regular file `path`, at most `limit` of them.
FileRead readRegularFile(const std::string& path, size_t limit, std::string& text);

// A host executable: as manifests and dpkg name it, and the file to run on this system.
struct HostFile {
    std::string shown;
    std::string onDisk;
};

// Every browser's manifests, system-wide and per user, and which one each browser uses.
// Fills the per-user ids of `installation`; returns the executables that the manifests in
// use name, without repeats.
std::vector<HostFile> checkManifests(Report& report, const Setting& setting, Installation& installation);

// The CSP that `host` loads, the host's own answers (version, CSP version, key containers)
// and where it updates from.
void checkHost(Report& report, const Setting& setting, const Installation& installation, const HostFile& host);

// For every browser with a usable manifest and each of its profiles in HOME: whether an
// extension it allows is installed there and enabled.
void checkExtensions(Report& report, const Installation& installation);

// The session directory that the host would use for replies sent in pieces.
void checkSessionDirectory(Report& report);

}  // namespace check
