/*
 * Prepares directories, starts the install scripts and kelvra-check with a controlled environment,
 * and reads back what they left on disk. The per-user tests share one home at a fixed path, and
 * scratch directories are fixed by name, so a new request for either wipes what an earlier one
 * held. The runners remove variables that could leak in from the developer's shell and return exit
 * status and output for the test to judge. A test typically takes a home, runs a script in it,
 * then compares a tree snapshot or parsed manifests with what it expects.
 */
#include "install_support.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace it {

std::string userHome() { return KELVRA_USER_HOME; }

std::string freshHome() {
    // Whatever the last test installed is deleted here, so a test needs its snapshot of the old
    // home before this call.
    fs::remove_all(userHome());
    fs::create_directories(userHome());
    return userHome();
}

testsupport::RunResult runScript(const std::string& script, const std::vector<std::string>& args,
                                 const std::string& home) {
    testsupport::RunOptions options;
    // The script path comes first because bash is the program run; what follows reaches the script
    // as its own arguments.
    options.args = {testsupport::sourceDir() + "/scripts/" + script};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"HOME", home},
                   {"KELVRA_BUILD_DIR", std::string(KELVRA_USER_BUILD_DIR)},
                   {"KELVRA_JOBS", std::string("6")},
                   {"SOFTCSP_HOME", std::nullopt}};
    return testsupport::run("/bin/bash", "", options);
}

testsupport::RunResult runCheck(const std::string& exe, const std::string& home, const std::string& root,
                                const testsupport::EnvChanges& locale) {
    testsupport::RunOptions options;
    // An empty root leaves the option out, and the tool then looks at the machine's real
    // system-wide places.
    if (!root.empty()) options.args = {"--root", root};
    options.env = {{"HOME", home},
                   {"LANG", std::nullopt},
                   {"LC_ALL", std::nullopt},
                   {"LC_MESSAGES", std::nullopt},
                   {"SOFTCSP_HOME", std::nullopt},
                   {"KELVRA_UPDATE_URL", std::nullopt}};
    // The caller's values go in after the removals above, so a variable named in both ends up set.
    // The reverse order would drop it.
    for (const auto& [key, value] : locale) options.env[key] = value;
    return testsupport::run(exe, "", options);
}

std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    // A missing directory gives the same empty map as an empty one.
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        // The link test must come first: is_directory() follows links, so a link to a directory
        // would otherwise be recorded as "dir".
        if (it->is_symlink())
            out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "dir";
        else
            out[rel] = testsupport::readFile(it->path().string());
    }
    return out;
}

nlohmann::json readJson(const std::string& path) {
    // The last argument turns exceptions off. Broken text gives a discarded value for which
    // is_object() is false, so callers assert that before they index.
    return nlohmann::json::parse(testsupport::readFile(path), nullptr, false);
}

void writeFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // An existing file is truncated and keeps its mode, and a link is followed to its target. The
    // stream is a temporary, so the bytes are written out by the end of the statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string scratchDir(const std::string& name) {
    std::string dir = std::string(KELVRA_TEST_SCRATCH) + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<std::string> chromiumManifests(const std::string& home) {
    // The order is part of the contract: tests use index 0 for Chrome, 1 for Chromium and 2 for
    // Edge.
    std::vector<std::string> out;
    for (const char* dir : {".config/google-chrome", ".config/chromium", ".config/microsoft-edge",
                            ".config/yandex-browser", ".config/BraveSoftware/Brave-Browser"})
        out.push_back(home + "/" + dir + "/NativeMessagingHosts/ru.kelvra.host.json");
    return out;
}

std::string firefoxManifest(const std::string& home) {
    return home + "/.mozilla/native-messaging-hosts/ru.kelvra.host.json";
}

}  // namespace it
