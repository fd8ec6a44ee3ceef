// Native-messaging manifests: where each browser reads them, which one it uses, and what
// makes one usable.
//
// Both browser families read the user's manifest before the system-wide one. Chromium and
// the browsers built on it take the first file that exists and go no further, even when it
// is broken; Firefox skips a manifest it cannot use and reads the next one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "check.h"
#include "fd_io.h"

using namespace kelvra;

namespace check {

namespace {

using json = nlohmann::json;

struct Browser {
    const char* name;
    bool firefox;
    const char* systemDir;              // nullptr: no system-wide place we install into
    const char* userDir;                // below $HOME
    std::vector<const char*> programs;  // any of them shows a package installation
    const char* snap;                   // Snap name, nullptr: none
    const char* flatpak;                // Flatpak application id, nullptr: none
};

// Where each browser reads manifests: the install rules' own list.
struct BrowserDirs {
    const char* name;
    bool firefox;
    const char* systemDir;
    const char* userDir;
};
const BrowserDirs kBrowserDirs[] = {
#include "browser_dirs.inc"
};

// How each of them shows that it is installed.
struct BrowserPrograms {
    const char* name;
    std::vector<const char*> programs;
    const char* snap;
    const char* flatpak;
};
const BrowserPrograms kBrowserPrograms[] = {
    {"Google Chrome",
     {"/opt/google/chrome/chrome", "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable"},
     nullptr,
     "com.google.Chrome"},
    {"Chromium",
     {"/usr/bin/chromium", "/usr/lib/chromium/chromium", "/usr/bin/chromium-browser"},
     "chromium",
     "org.chromium.Chromium"},
    {"Microsoft Edge",
     {"/opt/microsoft/msedge/msedge", "/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable"},
     nullptr,
     "com.microsoft.Edge"},
    {"Yandex Browser",
     {"/opt/yandex/browser/yandex-browser", "/usr/bin/yandex-browser", "/usr/bin/yandex-browser-stable"},
     nullptr,
     "ru.yandex.Browser"},
    {"Brave",
     {"/opt/brave.com/brave/brave", "/usr/bin/brave-browser", "/usr/bin/brave-browser-stable"},
     "brave",
     "com.brave.Browser"},
    {"Firefox",
     {"/usr/bin/firefox", "/usr/bin/firefox-esr", "/usr/lib/firefox/firefox", "/usr/lib/firefox-esr/firefox-esr",
      "/opt/firefox/firefox"},
     "firefox",
     "org.mozilla.firefox"},
};

// The two tables joined by name, in the install rules' order; a browser without programs is
// looked for by its manifests alone.
const std::vector<Browser>& browsers() {
    static const std::vector<Browser> all = [] {
        std::vector<Browser> out;
        for (const BrowserDirs& d : kBrowserDirs) {
            Browser b{d.name, d.firefox, d.systemDir, d.userDir, {}, nullptr, nullptr};
            for (const BrowserPrograms& p : kBrowserPrograms) {
                if (std::string(p.name) == d.name) {
                    b.programs = p.programs;
                    b.snap = p.snap;
                    b.flatpak = p.flatpak;
                }
            }
            out.push_back(std::move(b));
        }
        return out;
    }();
    return all;
}

const Text kManifestValid{"{} ({}): manifest {} is valid and names the host {}.",
                          "{} ({}): манифест {} в порядке и указывает на программу {}."};
const Text kIds{"{} ({}): extensions allowed to start the host: {}.",
                "{} ({}): расширения, которым разрешено запускать программу: {}."};
const Text kSystem{"system-wide", "для всей системы"};
const Text kUser{"this user", "для этого пользователя"};
const Text kInstalledNoManifest{"{} is installed but has no manifest: it cannot start the host.",
                                "{} установлен, но манифеста для него нет: он не сможет запустить программу."};
const Text kNotInPackage{
    "the kelvra-host package installed here registers no manifest for this browser; use a package built with its "
    "extension id.",
    "установленный пакет kelvra-host не регистрирует программу в этом браузере; нужен пакет, собранный с "
    "идентификатором расширения для него."};
const Text kUnreadable{"{} ({}): manifest {} cannot be read.", "{} ({}): манифест {} не читается."};
const Text kNotRegular{"{} ({}): manifest {} is not a regular file.",
                       "{} ({}): манифест {} не является обычным файлом."};
const Text kTooLarge{"{} ({}): manifest {} is larger than 1 MiB.", "{} ({}): манифест {} больше 1 МиБ."};
const Text kNotJson{"{} ({}): manifest {} is not valid JSON.", "{} ({}): манифест {} не является правильным JSON."};
const Text kBadMember{"{} ({}): manifest {}: {}.", "{} ({}): манифест {}: {}."};
const Text kWrongName{"\"name\" is not \"{}\"", "«name» не равно «{}»"};
const Text kWrongType{"\"type\" is not \"stdio\"", "«type» не равно «stdio»"};
const Text kNoPath{"\"path\" is not an absolute path", "«path» не является абсолютным путём"};
const Text kNoIds{"\"{}\" is missing or names no extension", "«{}» отсутствует или не называет ни одного расширения"};
const Text kBadOrigin{"\"{}\" is not a Chromium extension origin (chrome-extension://<32 letters a-p>/)",
                      "«{}» не является адресом расширения Chromium (chrome-extension://<32 буквы a-p>/)"};
const Text kChromiumShadows{"{} reads only {} while that file exists; {} is not used.",
                            "{} читает только {}, пока этот файл есть; {} не используется."};
const Text kShadowedIds{"{}: {} allows {}, which {} does not: while that file exists, {} refuses them.",
                        "{}: {} разрешает {}, а {} — нет: пока этот файл есть, {} им откажет."};
const Text kRemoveFile{"remove {}, or give those ids there too.", "удалите {} или укажите в нём и эти расширения."};
const Text kRemoveShadowing{"remove {}: {} then reads {}, which is valid.",
                            "удалите {}: тогда {} прочитает {}, который в порядке."};
const Text kFirefoxSkips{"{} Firefox skips it and uses {}.", "{} Firefox пропускает его и использует {}."};
const Text kFirefoxServes{"Firefox ({}): {} serves {}, which {} does not allow.",
                          "Firefox ({}): {} используется для {}: {} их не разрешает."};
const Text kFirefoxUnused{"Firefox ({}): {} is not used while {} can be used.",
                          "Firefox ({}): {} не используется, пока можно использовать {}."};
const Text kMissingHost{"{} ({}): manifest {} names {}, which does not exist.",
                        "{} ({}): манифест {} указывает на {}, а такого файла нет."};
const Text kNotExecutable{"{} ({}): manifest {} names {}, which is not an executable file.",
                          "{} ({}): манифест {} указывает на {}, но это не исполняемый файл."};
const Text kManyMissingHost{"The manifests of {} name {}, which does not exist.",
                            "Манифесты для {} указывают на {}, а такого файла нет."};
const Text kManyNotExecutable{"The manifests of {} name {}, which is not an executable file.",
                              "Манифесты для {} указывают на {}, но это не исполняемый файл."};
const Text kNoneValid{"No browser has a usable manifest: the extension cannot reach the host.",
                      "Ни у одного браузера нет исправного манифеста: расширение не сможет связаться с программой."};
const Text kSnap{"Snap", "Snap"};
const Text kFlatpak{"Flatpak", "Flatpak"};
const Text kFirefoxSandbox{
    "Firefox is installed as a {}: it starts the host only through the desktop portal's web-extensions permission "
    "(xdg-desktop-portal), never directly.",
    "Firefox установлен как {}: он запускает программу только через разрешение портала рабочего стола для "
    "веб-расширений (xdg-desktop-portal), напрямую — никогда."};
const Text kFirefoxSandboxTodo{
    "allow Kelvra when Firefox asks; if it never asks (no such portal on this system), install Firefox from a .deb "
    "package instead.",
    "разрешите Kelvra, когда Firefox спросит; если он не спрашивает (такого портала в системе нет), установите Firefox "
    "из пакета .deb."};
const Text kChromiumSandbox{
    "{} is installed as a {}: its sandbox cannot start a host outside it, so it cannot use "
    "the Kelvra host.",
    "{} установлен как {}: из своей песочницы он не может запустить внешнюю программу, поэтому "
    "работать с Kelvra не будет."};
const Text kChromiumSandboxTodo{"install {} from a .deb package, or use another browser.",
                                "установите {} из пакета .deb или используйте другой браузер."};

// A browser reads a manifest of a few hundred bytes; nothing that large is one.
constexpr size_t kMaxManifest = 1 << 20;

using Read = FileRead;

struct Manifest {
    bool user = false;
    std::string where;    // "system-wide" or "this user", in the report's language
    std::string file;     // as the browser names it; shown through printable()
    std::string onDisk;   // the file opened
    std::string problem;  // the line that says what is wrong, "" when usable
    std::string host;     // "path", as written; shown through printable()
    std::string hostOnDisk;
    std::vector<std::string> ids;  // printable already
};

// Reads one manifest file and looks at its members; the executable is looked at later, once
// for every manifest that names it.
void examine(const Report& report, const Browser& browser, Manifest& found) {
    const std::vector<std::string> head{browser.name, found.where, printable(found.file)};
    std::string text;
    // An empty onDisk: a link loop inside the root.
    switch (found.onDisk.empty() ? Read::Unreadable : readRegularFile(found.onDisk, kMaxManifest, text)) {
        case Read::Ok: break;
        case Read::Unreadable: found.problem = report.say(kUnreadable, head); return;
        case Read::NotRegular: found.problem = report.say(kNotRegular, head); return;
        case Read::TooLarge: found.problem = report.say(kTooLarge, head); return;
    }
    json manifest = json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        found.problem = report.say(kNotJson, head);
        return;
    }
    auto bad = [&](const std::string& what) {
        std::vector<std::string> args = head;
        args.push_back(what);
        found.problem = report.say(kBadMember, args);
    };
    auto stringMember = [&](const char* name) {
        auto it = manifest.find(name);
        return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (stringMember("name") != KELVRA_HOST_NAME) return bad(report.say(kWrongName, {KELVRA_HOST_NAME}));
    if (stringMember("type") != "stdio") return bad(report.say(kWrongType));
    const std::string path = stringMember("path");
    if (path.empty() || path[0] != '/') return bad(report.say(kNoPath));

    const char* idsMember = browser.firefox ? "allowed_extensions" : "allowed_origins";
    std::vector<std::string> ids;
    auto list = manifest.find(idsMember);
    if (list != manifest.end() && list->is_array()) {
        static const std::regex origin("chrome-extension://([a-p]{32})/");
        for (const auto& item : *list) {
            if (!item.is_string() || item.get<std::string>().empty()) return bad(report.say(kNoIds, {idsMember}));
            std::string id = item.get<std::string>();
            std::smatch m;
            if (!browser.firefox) {
                if (!std::regex_match(id, m, origin)) return bad(report.say(kBadOrigin, {printable(id)}));
                id = m[1];
            }
            ids.push_back(printable(id));
        }
    }
    if (ids.empty()) return bad(report.say(kNoIds, {idsMember}));
    found.host = path;
    found.ids = ids;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

void addUnique(std::vector<std::string>& to, const std::vector<std::string>& ids) {
    for (const auto& id : ids)
        if (std::find(to.begin(), to.end(), id) == to.end()) to.push_back(id);
}

// The ids of `ids` that `other` lacks.
std::vector<std::string> notIn(const std::vector<std::string>& ids, const std::vector<std::string>& other) {
    std::vector<std::string> out;
    for (const auto& id : ids)
        if (std::find(other.begin(), other.end(), id) == other.end()) out.push_back(id);
    return out;
}

// How the browser is installed, as far as its files show.
enum class Kind { None, Package, Snap, Flatpak };

Kind installedAs(const Setting& setting, const Browser& browser) {
    if (browser.snap && exists(setting.root + "/snap/" + browser.snap)) return Kind::Snap;
    const std::string app = browser.flatpak ? std::string("/app/") + browser.flatpak : std::string();
    if (browser.flatpak && (exists(setting.root + "/var/lib/flatpak" + app) ||
                            (!setting.home.empty() && exists(setting.home + "/.local/share/flatpak" + app))))
        return Kind::Flatpak;
    for (const char* program : browser.programs)
        if (exists(setting.root + program)) return Kind::Package;
    return Kind::None;
}

// The manifest a browser uses: Firefox the first it can use, the others the first there is.
const Manifest* manifestInUse(const Browser& browser, const std::vector<Manifest>& found) {
    if (!browser.firefox) return found.empty() ? nullptr : &found[0];
    for (const Manifest& m : found)
        if (m.problem.empty()) return &m;
    return nullptr;
}

struct HostUse {
    bool runnable = false;
    bool missing = false;
    std::vector<std::string> users;  // "Browser (where)", for every manifest in use naming it
    bool reported = false;
};

}  // namespace

// Only a regular file is opened (a FIFO or a device would block or never end), without
// blocking in case it is swapped for one after the look, and read no further than the bound.
FileRead readRegularFile(const std::string& path, size_t limit, std::string& text) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return FileRead::Unreadable;
    if (!S_ISREG(st.st_mode)) return FileRead::NotRegular;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return FileRead::Unreadable;
    FileRead result = FileRead::Ok;
    if (fstat(fd, &st) != 0) {
        result = FileRead::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        result = FileRead::NotRegular;
    } else {
        text.clear();
        char block[65536];
        while (result == FileRead::Ok) {
            const ssize_t n = fdio::readSome(fd, block, sizeof block);
            if (n < 0) result = FileRead::Unreadable;
            if (n <= 0) break;
            text.append(block, static_cast<size_t>(n));
            if (text.size() > limit) result = FileRead::TooLarge;
        }
    }
    close(fd);
    return result;
}

std::vector<HostFile> checkManifests(Report& report, const Setting& setting, Installation& installation) {
    const std::string file = std::string(KELVRA_HOST_NAME) + ".json";
    // Every manifest there is, in the order the browser reads them: the user's first.
    std::vector<std::vector<Manifest>> all;
    for (const Browser& browser : browsers()) {
        std::vector<Manifest> found;
        if (!setting.home.empty()) {
            Manifest m;
            m.user = true;
            m.where = report.say(kUser);
            m.file = setting.home + "/" + browser.userDir + "/" + file;
            m.onDisk = m.file;
            if (exists(m.file)) found.push_back(m);
        }
        if (browser.systemDir) {
            Manifest m;
            m.where = report.say(kSystem);
            m.file = std::string(browser.systemDir) + "/" + file;
            m.onDisk = inRoot(setting.root, m.file);
            if (exists(setting.root + m.file)) found.push_back(m);
        }
        for (Manifest& m : found) {
            examine(report, browser, m);
            if (!m.problem.empty()) continue;
            m.hostOnDisk = m.user ? m.host : inRoot(setting.root, m.host);
            if (m.user) addUnique(browser.firefox ? installation.userFirefoxIds : installation.userChromeIds, m.ids);
        }
        const Manifest* inUse = manifestInUse(browser, found);
        if (inUse && inUse->problem.empty() && !setting.home.empty())
            installation.browsers.push_back(
                {browser.name, browser.firefox,
                 setting.home + "/" + std::filesystem::path(browser.userDir).parent_path().string(), inUse->ids});
        all.push_back(found);
    }

    // Each executable is looked at once, however many manifests in use name it.
    std::map<std::string, HostUse> hosts;
    for (size_t b = 0; b < browsers().size(); ++b) {
        const Manifest* m = manifestInUse(browsers()[b], all[b]);
        if (!m || !m->problem.empty()) continue;
        HostUse& use = hosts[m->hostOnDisk];
        if (use.users.empty()) {
            struct stat st {};
            use.missing = m->hostOnDisk.empty() || stat(m->hostOnDisk.c_str(), &st) != 0;
            use.runnable = !use.missing && S_ISREG(st.st_mode) && access(m->hostOnDisk.c_str(), X_OK) == 0;
        }
        use.users.push_back(std::string(browsers()[b].name) + " (" + m->where + ")");
    }

    std::vector<HostFile> usable;
    int problems = 0;
    for (size_t b = 0; b < browsers().size(); ++b) {
        const Browser& browser = browsers()[b];
        const std::vector<Manifest>& found = all[b];
        const Kind kind = installedAs(setting, browser);
        if (kind == Kind::Snap || kind == Kind::Flatpak) {
            const std::string as = report.say(kind == Kind::Snap ? kSnap : kFlatpak);
            if (browser.firefox)
                report.line(Verdict::Warning, report.say(kFirefoxSandbox, {as}), report.say(kFirefoxSandboxTodo));
            else
                report.line(Verdict::Warning, report.say(kChromiumSandbox, {browser.name, as}),
                            report.say(kChromiumSandboxTodo, {browser.name}));
        }
        if (found.empty()) {
            if (kind == Kind::None) continue;
            const std::string systemFile =
                browser.systemDir ? std::string(browser.systemDir) + "/" + file : std::string();
            std::string todo;
            if (installation.user) {
                Installation wanted = installation;
                std::vector<std::string>& ids = browser.firefox ? wanted.userFirefoxIds : wanted.userChromeIds;
                if (ids.empty()) ids = {"ID"};
                todo = runAdvice(report, userInstallCommand(wanted));
            } else if (!installation.packaged.empty() && !installation.packaged.count(systemFile)) {
                todo = report.say(kNotInPackage);
            } else {
                todo = repairAdvice(report, setting, installation, systemFile);
            }
            report.line(Verdict::Warning, report.say(kInstalledNoManifest, {browser.name}), todo);
            continue;
        }

        const Manifest* inUse = manifestInUse(browser, found);
        for (const Manifest& m : found) {
            const std::string advice = repairAdvice(report, setting, installation, m.file);
            if (&m == inUse && m.problem.empty()) {
                HostUse& use = hosts[m.hostOnDisk];
                if (use.runnable) {
                    report.line(Verdict::Ok, report.say(kManifestValid,
                                                        {browser.name, m.where, printable(m.file), printable(m.host)}));
                    report.line(Verdict::Info, report.say(kIds, {browser.name, m.where, join(m.ids)}));
                    bool known = false;
                    for (const HostFile& h : usable) known = known || h.onDisk == m.hostOnDisk;
                    if (!known) usable.push_back({m.host, m.hostOnDisk});
                } else if (!use.reported) {
                    use.reported = true;
                    const std::string hostAdvice = repairAdvice(report, setting, installation, m.host);
                    if (use.users.size() == 1)
                        report.line(Verdict::Failure,
                                    report.say(use.missing ? kMissingHost : kNotExecutable,
                                               {browser.name, m.where, printable(m.file), printable(m.host)}),
                                    hostAdvice);
                    else
                        report.line(Verdict::Failure,
                                    report.say(use.missing ? kManyMissingHost : kManyNotExecutable,
                                               {join(use.users), printable(m.host)}),
                                    hostAdvice);
                    ++problems;
                }
            } else if (!browser.firefox) {
                if (&m == inUse) {
                    // Chromium stops at a broken first file: removing it lets the next one be read.
                    const bool nextValid = found.size() > 1 && found[1].problem.empty();
                    report.line(Verdict::Failure, m.problem,
                                nextValid ? report.say(kRemoveShadowing,
                                                       {printable(m.file), browser.name, printable(found[1].file)})
                                          : advice);
                    ++problems;
                } else {
                    report.line(Verdict::Info, report.say(kChromiumShadows,
                                                          {browser.name, printable(inUse->file), printable(m.file)}));
                    // A browser asks the file it reads, only: ids allowed in the hidden one are refused.
                    const std::vector<std::string> hidden = notIn(m.ids, inUse->ids);
                    if (inUse->problem.empty() && !hidden.empty())
                        report.line(Verdict::Warning,
                                    report.say(kShadowedIds, {browser.name, printable(m.file), join(hidden),
                                                              printable(inUse->file), browser.name}),
                                    report.say(kRemoveFile, {printable(inUse->file)}));
                }
            } else if (!inUse) {
                report.line(Verdict::Failure, m.problem, advice);
                ++problems;
            } else if (!m.problem.empty() && &m < inUse) {
                report.line(Verdict::Warning, report.say(kFirefoxSkips, {m.problem, printable(inUse->file)}), advice);
            } else {
                // Firefox goes on to the next file for an extension the first one does not allow.
                const std::vector<std::string> others = notIn(m.ids, inUse->ids);
                if (m.problem.empty() && !others.empty())
                    report.line(Verdict::Info, report.say(kFirefoxServes, {m.where, printable(m.file), join(others),
                                                                           printable(inUse->file)}));
                else
                    report.line(Verdict::Info,
                                report.say(kFirefoxUnused, {m.where, printable(m.file), printable(inUse->file)}));
            }
        }
    }
    if (usable.empty() && problems == 0) {
        report.line(Verdict::Failure, report.say(kNoneValid), repairAdvice(report, setting, installation, "/"));
    }
    return usable;
}

}  // namespace check
