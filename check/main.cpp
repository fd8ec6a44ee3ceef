// kelvra-check: tells a user, point by point, why the extension could not reach the host.
// Exits 1 when something would stop the extension from working, 2 on a usage error.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "check.h"
#include "cryptopro_runtime.h"
#include "host_version.h"

using namespace kelvra;

// The crypto library wants the shipped list; kelvra-check opens its own tables instead.
CspLibraryDirs kelvra::cspLibraryDirs() {
    static const char* const dirs[] = {KELVRA_VENDOR_CSP_DIR};
    return {dirs, 1};
}

namespace {

const check::Text kUsage{
    "Usage: kelvra-check [--root DIR]\n"
    "       kelvra-check --version | --help\n"
    "Checks the browsers' manifests, the CSP, the key containers, the extension in each\n"
    "browser profile, the session directory and the updates of the Kelvra host. --root DIR\n"
    "looks for the system-wide files below DIR (a staged package tree), following links\n"
    "inside it.\n",
    "Использование: kelvra-check [--root КАТАЛОГ]\n"
    "               kelvra-check --version | --help\n"
    "Проверяет манифесты браузеров, CSP, ключевые контейнеры, расширение в каждом профиле\n"
    "браузера, каталог сеансов и обновления программы Kelvra. --root КАТАЛОГ ищет\n"
    "общесистемные файлы внутри КАТАЛОГА (подготовленное дерево пакета), следуя ссылкам\n"
    "внутри него.\n"};
const check::Text kAllGood{"Result: nothing found that would stop the extension from working.",
                           "Итог: ничего, что помешало бы работе расширения, не найдено."};
const check::Text kProblems{"Result: {} problem(s) would stop the extension from working.",
                            "Итог: проблем, мешающих работе расширения: {}."};

std::string selfDirectory() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    check::Report report(check::russianLocale());
    check::Setting setting;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") {
            std::printf("kelvra-check %s\n", KELVRA_HOST_VERSION);
            return 0;
        }
        if (arg == "--root" && i + 1 < argc) {
            setting.root = argv[++i];
            while (!setting.root.empty() && setting.root.back() == '/') setting.root.pop_back();
        } else {
            const std::string usage = report.say(kUsage);
            std::fputs(usage.c_str(), arg == "--help" || arg == "-h" ? stdout : stderr);
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    const char* home = std::getenv("HOME");
    setting.home = home && *home ? home : "";
    setting.selfDir = selfDirectory();
    setting.softcspDir = KELVRA_SOFTCSP_DIR;
    setting.sourceDir = KELVRA_SOURCE_DIR;

    check::Installation installation = check::findInstallation(setting);
    auto hosts = check::checkManifests(report, setting, installation);
    // Without a usable manifest, the hosts beside this tool are still worth a look.
    if (hosts.empty()) {
        for (const char* name : {"kelvra-host", "kelvra-host-softcsp"}) {
            const std::string path = setting.selfDir + "/" + name;
            if (access(path.c_str(), X_OK) == 0) hosts.push_back({path, path});
        }
    }
    for (const auto& host : hosts) check::checkHost(report, setting, installation, host);
    check::checkExtensions(report, installation);
    check::checkSessionDirectory(report);

    const int failures = report.failures();
    const std::string summary =
        failures == 0 ? report.say(kAllGood) : report.say(kProblems, {std::to_string(failures)});
    std::printf("%s\n", summary.c_str());
    return failures == 0 ? 0 : 1;
}
