// Running the installers and kelvra-check for a test HOME, and comparing directory trees.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_process.h"

namespace it {

// The per-user tests' HOME, emptied and made again.
std::string freshHome();
std::string userHome();

// bash scripts/<script> args..., with HOME set and the shared build directory.
testsupport::RunResult runScript(const std::string& script, const std::vector<std::string>& args,
                                 const std::string& home = userHome());

// kelvra-check with HOME, the locale variables given (others removed) and --root.
testsupport::RunResult runCheck(const std::string& exe, const std::string& home, const std::string& root,
                                const testsupport::EnvChanges& locale = {});

// Every entry below `dir`: relative path -> "dir", "link:<target>" or the file's bytes.
std::map<std::string, std::string> tree(const std::string& dir);

nlohmann::json readJson(const std::string& path);  // null when it does not parse
void writeFile(const std::string& path, const std::string& bytes);

// An empty directory of its own below the build tree.
std::string scratchDir(const std::string& name);

// The Chromium-family manifest directories and the Firefox one, below `home`.
std::vector<std::string> chromiumManifests(const std::string& home);
std::string firefoxManifest(const std::string& home);

}  // namespace it
