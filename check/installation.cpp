// Which kind of installation a file belongs to, and the command that repairs it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>

#include "check.h"
#include "fd_io.h"

using namespace kelvra;

namespace check {

namespace {

const Text kRun{"run: {}", "выполните: {}"};
const Text kInstallFromSource{"run: {}, or install the kelvra-host package.",
                              "выполните: {} или установите пакет kelvra-host."};
const Text kInstallPackage{"install the kelvra-host package: sudo apt-get install kelvra-host",
                           "установите пакет kelvra-host: sudo apt-get install kelvra-host"};

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) out.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// The paths dpkg lists for `package` below `root`; empty when it is not installed, or when
// there is no dpkg. Asked through dpkg-query, dpkg's own interface to its database.
std::set<std::string> packageFiles(const std::string& root, const char* package) {
    std::set<std::string> out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return out;
    std::fflush(stdout);
    const std::string rootOption = "--root=" + (root.empty() ? std::string("/") : root);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execlp("dpkg-query", "dpkg-query", rootOption.c_str(), "-L", package, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return out;
    }
    int status = 0;
    const std::string text = readChild(pid, fds[0], status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos && text[pos] == '/') out.insert(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Quoted for a shell only where it needs to be.
std::string shellWord(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./_-") ==
            std::string::npos)
        return word;
    std::string out = "'";
    for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

}  // namespace

std::string readChild(pid_t pid, int fd, int& status) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = fdio::readSome(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return text;
}

std::string inRoot(const std::string& root, const std::string& path) {
    if (root.empty()) return path;
    std::vector<std::string> todo = components(path);
    std::reverse(todo.begin(), todo.end());
    std::vector<std::string> done;
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(part);
        const std::string here = root + joined(done);
        struct stat st {};
        if (lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (++links > 40) return "";
        char target[PATH_MAX];
        const ssize_t n = readlink(here.c_str(), target, sizeof target - 1);
        if (n <= 0) return "";
        done.pop_back();
        const std::string to(target, static_cast<size_t>(n));
        if (to[0] == '/') done.clear();
        auto more = components(to);
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    return root + joined(done);
}

Installation findInstallation(const Setting& setting) {
    Installation installation;
    installation.packaged = packageFiles(setting.root, "kelvra-host");
    installation.packagedSoft = packageFiles(setting.root, "kelvra-softcsp");
    const std::string installer = setting.sourceDir + "/scripts/install-user.sh";
    if (!setting.sourceDir.empty() && access(installer.c_str(), R_OK) == 0) installation.installer = installer;
    if (!setting.home.empty()) {
        installation.userLib = setting.home + "/.local/lib/kelvra";
        std::ifstream list(installation.userLib + "/installed-files");
        installation.user = static_cast<bool>(list);
        const std::string manifest = std::string("/") + KELVRA_HOST_NAME + ".json";
        std::string line;
        while (std::getline(list, line)) {
            if (line.rfind("f ", 0) != 0) continue;
            const std::string path = line.substr(2);
            if (path == installation.userLib + "/kelvra-host-softcsp") installation.userSoft = true;
            if (path.size() < manifest.size() || path.compare(path.size() - manifest.size(), manifest.size(), manifest))
                continue;
            if (path.find("/NativeMessagingHosts/") != std::string::npos) installation.userChrome = true;
            if (path.find("/.mozilla/native-messaging-hosts/") != std::string::npos) installation.userFirefox = true;
        }
    }
    return installation;
}

std::string runAdvice(const Report& report, const std::string& command) { return report.say(kRun, {command}); }

std::string userInstallCommand(const Installation& installation) {
    std::string command =
        installation.installer.empty() ? "bash scripts/install-user.sh" : "bash " + shellWord(installation.installer);
    // A family registered whose id can no longer be read gets a place for it: left out, the
    // installer would drop that family.
    const bool none = installation.userChromeIds.empty() && installation.userFirefoxIds.empty();
    for (const auto& id : installation.userChromeIds) command += " --chrome-id " + shellWord(id);
    if (installation.userChromeIds.empty() && (installation.userChrome || none)) command += " --chrome-id ID";
    for (const auto& id : installation.userFirefoxIds) command += " --firefox-id " + shellWord(id);
    if (installation.userFirefoxIds.empty() && (installation.userFirefox || none)) command += " --firefox-id ID";
    if (installation.userSoft) command += " --softcsp";
    return command;
}

std::string repairAdvice(const Report& report, const Setting& setting, const Installation& installation,
                         const std::string& path) {
    const std::string reinstall = "sudo apt-get install --reinstall ";
    if (installation.packaged.count(path)) return runAdvice(report, reinstall + "kelvra-host");
    if (installation.packagedSoft.count(path)) return runAdvice(report, reinstall + "kelvra-softcsp");
    const bool userPath = !setting.home.empty() && path.rfind(setting.home + "/", 0) == 0;
    if (installation.user && userPath) return runAdvice(report, userInstallCommand(installation));
    // A system-wide file that no package lists, while the package is installed: the package's
    // own files are what the browsers should find.
    if (!userPath && !installation.packaged.empty()) return runAdvice(report, reinstall + "kelvra-host");
    if (installation.user) return runAdvice(report, userInstallCommand(installation));
    // Nothing installed yet: the installer of the source tree this tool was built from, when
    // it is still there, or the package.
    if (!installation.installer.empty()) {
        Installation fresh;
        fresh.installer = installation.installer;
        return report.say(kInstallFromSource, {userInstallCommand(fresh)});
    }
    return report.say(kInstallPackage);
}

}  // namespace check
