// Whether the extension that a manifest allows is in the browser at all: the fault a user
// meets most often, and one that no manifest or host check can see.
//
// Chromium-family browsers keep each profile's extensions under "extensions"/"settings" in
// its Preferences or Secure Preferences; Firefox lists a profile's add-ons in extensions.json,
// and its profiles in profiles.ini.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "check.h"

namespace check {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const Text kEnabled{"{}, profile {}: the extension {} is installed and enabled.",
                    "{}, профиль {}: расширение {} установлено и включено."};
const Text kDisabled{"{}, profile {}: the extension {} is installed but disabled.",
                     "{}, профиль {}: расширение {} установлено, но выключено."};
const Text kEnableChromium{"turn it on in chrome://extensions.", "включите его на странице chrome://extensions."};
const Text kEnableFirefox{"turn it on in about:addons.", "включите его на странице about:addons."};
const Text kMissing{"{}, profile {}: the extension {} is not installed.",
                    "{}, профиль {}: расширение {} не установлено."};
const Text kGetChromium{
    "install it from the Chrome Web Store, https://chromewebstore.google.com/detail/{}, or ask your administrator "
    "(a development id is loaded unpacked from build/extension/chromium).",
    "установите его из Интернет-магазина Chrome, https://chromewebstore.google.com/detail/{}, или обратитесь к "
    "администратору (расширение с идентификатором для разработки загружается распакованным из "
    "build/extension/chromium)."};
const Text kGetFirefox{
    "install it from addons.mozilla.org, https://addons.mozilla.org/firefox/addon/{}/, or the signed XPI your "
    "administrator gives out.",
    "установите его с addons.mozilla.org, https://addons.mozilla.org/firefox/addon/{}/, или из подписанного файла "
    "XPI, который даёт администратор."};
const Text kUnreadable{"{}, profile {}: {} cannot be read, so it is not known whether the extension is installed.",
                       "{}, профиль {}: {} не читается, поэтому неизвестно, установлено ли расширение."};

// A profile's Preferences hold every setting of the profile; a few MiB at most.
constexpr size_t kMaxProfileFile = 64u << 20;

enum class State { Missing, Disabled, Enabled };

struct Found {
    State state = State::Missing;
    std::string id;
};

// The file as JSON (null when there is none); nullopt when it cannot be read or parsed.
std::optional<json> readJson(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return json();
    std::string text;
    if (readRegularFile(path, kMaxProfileFile, text) != FileRead::Ok) return std::nullopt;
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Chromium: "state" 1 was the enabled mark; newer versions leave it out and list the
// "disable_reasons" of a disabled extension (a number or a list), none when it is on.
State chromiumState(const json& entry) {
    if (!entry.is_object()) return State::Missing;
    auto state = entry.find("state");
    if (state != entry.end() && state->is_number() && *state != 1) return State::Disabled;
    auto reasons = entry.find("disable_reasons");
    if (reasons != entry.end() &&
        ((reasons->is_number() && *reasons != 0) || (reasons->is_array() && !reasons->empty())))
        return State::Disabled;
    return State::Enabled;
}

State firefoxState(const json& addon) {
    auto active = addon.find("active");
    if (active != addon.end() && active->is_boolean()) return *active ? State::Enabled : State::Disabled;
    return addon.value("userDisabled", false) || addon.value("appDisabled", false) ? State::Disabled : State::Enabled;
}

// The best state among the allowed ids: an enabled one before a disabled one.
void consider(Found& found, State state, const std::string& id) {
    if (static_cast<int>(state) > static_cast<int>(found.state)) found = {state, id};
}

// Profiles of a Chromium-family browser: the directories of its user data directory that hold
// a Preferences file ("Default", "Profile 1", ...).
std::vector<std::string> chromiumProfiles(const std::string& configDir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(configDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (it->is_directory(e) && fs::is_regular_file(it->path() / "Preferences", e)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Firefox's profiles, as profiles.ini lists them (a relative Path is below its directory).
std::vector<std::string> firefoxProfiles(const std::string& firefoxDir) {
    std::vector<std::string> out;
    std::ifstream ini(firefoxDir + "/profiles.ini");
    std::string line, path;
    bool inProfile = false, relative = true;
    auto flush = [&] {
        if (inProfile && !path.empty()) {
            const std::string dir = relative ? firefoxDir + "/" + path : path;
            if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
        }
        path.clear();
        relative = true;
    };
    while (std::getline(ini, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            flush();
            inProfile = line.rfind("[Profile", 0) == 0;
        } else if (line.rfind("Path=", 0) == 0) {
            path = line.substr(5);
        } else if (line.rfind("IsRelative=", 0) == 0) {
            relative = line.substr(11) != "0";
        }
    }
    flush();
    std::error_code ec;
    out.erase(std::remove_if(out.begin(), out.end(), [&](const std::string& d) { return !fs::is_directory(d, ec); }),
              out.end());
    return out;
}

void reportProfile(Report& report, const BrowserUse& browser, const std::string& profile, const Found& found,
                   const std::string& unreadable) {
    const std::string shown = printable(profile);
    if (found.state == State::Enabled) {
        report.line(Verdict::Ok, report.say(kEnabled, {browser.name, shown, found.id}));
    } else if (found.state == State::Disabled) {
        report.line(Verdict::Warning, report.say(kDisabled, {browser.name, shown, found.id}),
                    report.say(browser.firefox ? kEnableFirefox : kEnableChromium));
    } else if (!unreadable.empty()) {
        report.line(Verdict::Warning, report.say(kUnreadable, {browser.name, shown, printable(unreadable)}));
    } else {
        report.line(Verdict::Warning, report.say(kMissing, {browser.name, shown, join(browser.ids)}),
                    report.say(browser.firefox ? kGetFirefox : kGetChromium, {browser.ids.front()}));
    }
}

}  // namespace

void checkExtensions(Report& report, const Installation& installation) {
    for (const BrowserUse& browser : installation.browsers) {
        if (browser.ids.empty()) continue;
        if (!browser.firefox) {
            for (const std::string& profile : chromiumProfiles(browser.configDir)) {
                Found found;
                std::string unreadable;
                for (const char* name : {"Preferences", "Secure Preferences"}) {
                    const auto prefs = readJson(profile + "/" + name);
                    if (!prefs) {
                        unreadable = profile + "/" + name;
                        continue;
                    }
                    const json* settings =
                        prefs->is_object() && prefs->contains("extensions") && (*prefs)["extensions"].is_object()
                            ? &(*prefs)["extensions"]
                            : nullptr;
                    if (!settings || !settings->contains("settings") || !(*settings)["settings"].is_object()) continue;
                    const json& all = (*settings)["settings"];
                    for (const std::string& id : browser.ids)
                        if (all.contains(id)) consider(found, chromiumState(all[id]), id);
                }
                reportProfile(report, browser, profile, found, unreadable);
            }
        } else {
            for (const std::string& profile : firefoxProfiles(browser.configDir + "/firefox")) {
                Found found;
                std::string unreadable;
                const std::string file = profile + "/extensions.json";
                const auto db = readJson(file);
                if (!db) {
                    unreadable = file;
                } else if (db->is_object() && db->contains("addons") && (*db)["addons"].is_array()) {
                    for (const json& addon : (*db)["addons"]) {
                        if (!addon.is_object() || !addon.contains("id") || !addon["id"].is_string()) continue;
                        const std::string id = addon["id"];
                        if (std::find(browser.ids.begin(), browser.ids.end(), id) != browser.ids.end())
                            consider(found, firefoxState(addon), id);
                    }
                }
                reportProfile(report, browser, profile, found, unreadable);
            }
        }
    }
}

}  // namespace check
