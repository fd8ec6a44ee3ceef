// Native-messaging manifests: where each browser reads them and what makes one usable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include <nlohmann/json.hpp>

#include "check.h"

namespace check {

namespace {

using json = nlohmann::json;

struct Browser {
    const char* name;
    bool firefox;
    const char* systemDir;  // nullptr: no system-wide place we install into
    const char* userDir;    // below $HOME
};

const Browser kBrowsers[] = {
    {"Google Chrome", false, "/etc/opt/chrome/native-messaging-hosts", ".config/google-chrome/NativeMessagingHosts"},
    {"Chromium", false, "/etc/chromium/native-messaging-hosts", ".config/chromium/NativeMessagingHosts"},
    {"Microsoft Edge", false, "/etc/opt/edge/native-messaging-hosts", ".config/microsoft-edge/NativeMessagingHosts"},
    {"Yandex Browser", false, nullptr, ".config/yandex-browser/NativeMessagingHosts"},
    {"Brave", false, nullptr, ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
    {"Firefox", true, "/usr/lib/mozilla/native-messaging-hosts", ".mozilla/native-messaging-hosts"},
};

const Text kManifestValid{"{} ({}): manifest {} is valid and names the host {}.",
                          "{} ({}): манифест {} в порядке и указывает на программу {}."};
const Text kIds{"{} ({}): extensions allowed to start the host: {}.",
                "{} ({}): расширения, которым разрешено запускать программу: {}."};
const Text kSystem{"system-wide", "для всей системы"};
const Text kUser{"this user", "для этого пользователя"};
const Text kNoManifest{"{}: no manifest; this browser cannot start the host.",
                       "{}: манифеста нет; этот браузер не сможет запустить программу."};
const Text kInstallTodo{"install for this browser again (bash scripts/install-user.sh, or the package).",
                        "установите заново для этого браузера (bash scripts/install-user.sh или пакет)."};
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
const Text kMissingHost{"{} ({}): manifest {} names {}, which does not exist.",
                        "{} ({}): манифест {} указывает на {}, а такого файла нет."};
const Text kNotExecutable{"{} ({}): manifest {} names {}, which is not an executable file.",
                          "{} ({}): манифест {} указывает на {}, но это не исполняемый файл."};
const Text kNoneValid{"No browser has a usable manifest: the extension cannot reach the host.",
                      "Ни у одного браузера нет исправного манифеста: расширение не сможет связаться с программой."};
const Text kNoneValidTodo{
    "install the host: bash scripts/install-user.sh --chrome-id ID --firefox-id ID (or the package).",
    "установите программу: bash scripts/install-user.sh --chrome-id ID --firefox-id ID (или пакет)."};

// A browser reads a manifest of a few hundred bytes; nothing that large is one.
constexpr size_t kMaxManifest = 1 << 20;

enum class Read { Ok, Unreadable, NotRegular, TooLarge };

// The manifest's bytes. Only a regular file is opened (a FIFO or a device would block or never
// end), without blocking in case it is swapped for one after the look, and read no further
// than the bound.
Read readManifest(const std::string& path, std::string& text) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return Read::Unreadable;
    if (!S_ISREG(st.st_mode)) return Read::NotRegular;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Read::Unreadable;
    Read result = Read::Ok;
    if (fstat(fd, &st) != 0) {
        result = Read::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        result = Read::NotRegular;
    } else {
        text.clear();
        char block[65536];
        while (result == Read::Ok) {
            const ssize_t n = read(fd, block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) result = Read::Unreadable;
            if (n <= 0) break;
            text.append(block, static_cast<size_t>(n));
            if (text.size() > kMaxManifest) result = Read::TooLarge;
        }
    }
    close(fd);
    return result;
}

struct Found {
    std::string where;   // "system-wide" or "this user", in the report's language
    std::string file;    // as shown
    std::string prefix;  // before every path read: the root for system-wide manifests
};

// Checks one manifest file; on success appends the executable it names to `hosts`.
void checkOne(Report& report, const Browser& browser, const Found& found, std::vector<std::string>& hosts) {
    const std::vector<std::string> head{browser.name, found.where, printable(found.file)};
    std::string text;
    switch (readManifest(found.prefix + found.file, text)) {
        case Read::Ok:
            break;
        case Read::Unreadable:
            return report.line(Verdict::Failure, report.say(kUnreadable, head), report.say(kInstallTodo));
        case Read::NotRegular:
            return report.line(Verdict::Failure, report.say(kNotRegular, head), report.say(kInstallTodo));
        case Read::TooLarge:
            return report.line(Verdict::Failure, report.say(kTooLarge, head), report.say(kInstallTodo));
    }
    json manifest = json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        report.line(Verdict::Failure, report.say(kNotJson, head), report.say(kInstallTodo));
        return;
    }
    auto bad = [&](const std::string& what) {
        std::vector<std::string> args = head;
        args.push_back(what);
        report.line(Verdict::Failure, report.say(kBadMember, args), report.say(kInstallTodo));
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

    std::vector<std::string> args = head;
    args.push_back(printable(path));
    struct stat st {};
    const std::string onDisk = found.prefix + path;
    if (stat(onDisk.c_str(), &st) != 0) {
        report.line(Verdict::Failure, report.say(kMissingHost, args), report.say(kInstallTodo));
        return;
    }
    if (!S_ISREG(st.st_mode) || access(onDisk.c_str(), X_OK) != 0) {
        report.line(Verdict::Failure, report.say(kNotExecutable, args), report.say(kInstallTodo));
        return;
    }
    report.line(Verdict::Ok, report.say(kManifestValid, args));
    report.line(Verdict::Info, report.say(kIds, {browser.name, found.where, join(ids)}));
    for (const auto& host : hosts)
        if (host == onDisk) return;
    hosts.push_back(onDisk);
}

}  // namespace

std::vector<std::string> checkManifests(Report& report, const Setting& setting) {
    const std::string file = std::string(KELVRA_HOST_NAME) + ".json";
    std::vector<std::string> hosts;
    int valid = 0;
    for (const Browser& browser : kBrowsers) {
        std::vector<Found> found;
        struct stat st {};
        if (browser.systemDir) {
            std::string shown = std::string(browser.systemDir) + "/" + file;
            if (lstat((setting.root + shown).c_str(), &st) == 0)
                found.push_back({report.say(kSystem), shown, setting.root});
        }
        if (!setting.home.empty()) {
            std::string path = setting.home + "/" + browser.userDir + "/" + file;
            if (lstat(path.c_str(), &st) == 0) found.push_back({report.say(kUser), path, ""});
        }
        if (found.empty()) {
            report.line(Verdict::Info, report.say(kNoManifest, {browser.name}));
            continue;
        }
        for (const Found& f : found) {
            const int before = report.failures();
            checkOne(report, browser, f, hosts);
            if (report.failures() == before) ++valid;
        }
    }
    if (valid == 0) report.line(Verdict::Failure, report.say(kNoneValid), report.say(kNoneValidTodo));
    return hosts;
}

}  // namespace check
