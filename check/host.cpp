// The host that a manifest names: the CSP it loads, its own answers, its updates.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "check.h"
#include "cryptopro_runtime.h"
#include "host_pipe.h"

using namespace kelvra;

namespace check {

namespace {

using json = nlohmann::json;

struct EntryPoint {
    const char* name;
    bool present;
    bool cades;
};

// Every slot of the loader's table that the CSP must fill, in slot order: 40 CSP, then 3
// CAdES. The message encryption functions are left out: without them only "encrypt" and
// "decrypt" are refused.
std::vector<EntryPoint> entryPoints(CryptoProApi& api) {
    std::vector<EntryPoint> all;
#define CSP_ENTRY_POINT(name, set)                     \
    if (EntryPointSet::set != EntryPointSet::Envelope) \
        all.push_back(EntryPoint{#name, api.name.load() != nullptr, EntryPointSet::set == EntryPointSet::Cades});
#include "csp_entry_points.def"
    return all;
}

struct Probe {
    bool finished = false;
    std::string how;  // how the child ended when it did not finish
    std::vector<std::string> missingCsp, missingCades;
};

// Loads the CSP from `dir` in a child process, as the host's loader would, and lists the
// entry points it lacks. A library that crashes or ends the process while loading must not
// take the check with it.
Probe probeEntryPoints(const std::string& dir) {
    Probe probe;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        probe.how = std::strerror(errno);
        return probe;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        CryptoProApi api(std::vector<std::string>{dir});
        api.cspAvailable();
        api.cadesAvailable();
        std::string out;
        const auto entries = entryPoints(api);
        for (const EntryPoint& entry : entries)
            if (!entry.present) out += std::string(entry.cades ? "cades " : "csp ") + entry.name + "\n";
        out += "done\n";
        for (size_t done = 0; done < out.size();) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(1);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    if (pid < 0) {
        probe.how = std::strerror(errno);
        close(fds[0]);
        return probe;
    }
    int status = 0;
    const std::string in = readChild(pid, fds[0], status);
    probe.finished =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 && in.size() >= 5 && in.compare(in.size() - 5, 5, "done\n") == 0;
    if (!probe.finished) {
        probe.how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                        : "exit status " + std::to_string(WEXITSTATUS(status));
        return probe;
    }
    size_t pos = 0;
    while (pos < in.size()) {
        size_t end = in.find('\n', pos);
        const std::string line = in.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("csp ", 0) == 0) probe.missingCsp.push_back(line.substr(4));
        if (line.rfind("cades ", 0) == 0) probe.missingCades.push_back(line.substr(6));
    }
    return probe;
}

const Text kVendorCsp{"the vendor's CSP (CryptoPro)", "CSP КриптоПро"};
const Text kSoftCsp{"the soft CSP", "программный CSP (soft CSP)"};
const Text kLoads{"{} loads {} from {}.", "{} загружает {} из {}."};
const Text kUnknownHost{"{}: not a Kelvra host executable name; cannot tell which CSP it loads.",
                        "{}: имя не похоже на программу Kelvra; неизвестно, какой CSP она загружает."};
const Text kOtherSoftCsp{
    "{} is not the soft-CSP host installed with this kelvra-check; cannot tell where it loads the soft CSP from.",
    "{} установлена не вместе с этим kelvra-check; неизвестно, откуда она загружает программный CSP."};
const Text kOtherSoftCspTodo{"run the kelvra-check beside it.", "запустите kelvra-check, лежащий рядом с ней."};
const Text kNoCsp{"The CSP is not installed: {} has none of the libraries of {}.",
                  "CSP не установлен: в {} нет ни одной библиотеки ({})."};
const Text kVendorTodo{"install CryptoPro CSP 5 for this processor, with its CAdES library.",
                       "установите КриптоПро CSP 5 для этого процессора вместе с библиотекой CAdES."};
const Text kLibsMissing{"The CSP in {} is incomplete ({}); missing: {}.",
                        "CSP в {} установлен не полностью ({}); нет: {}."};
const Text kCadesMissing{"The CAdES library is missing from {}: signing and verifying over a given hash will fail.",
                         "В {} нет библиотеки CAdES: подпись и проверка по готовому хешу работать не будут."};
const Text kCadesTodo{"install CryptoPro CAdES (libcades).", "установите КриптоПро CAdES (libcades)."};
const Text kLibsPresent{"CSP libraries found in {}: {}.", "Библиотеки CSP найдены в {}: {}."};
const Text kLoadingEnds{"Loading the CSP from {} ends the process ({}); the host would fail the same way.",
                        "Загрузка CSP из {} завершает процесс ({}); программа упадёт так же."};
const Text kEntriesMissing{"The CSP lacks entry points the host needs, so the host will not use it: {}.",
                           "В CSP нет нужных программе функций, поэтому она не будет с ним работать: {}."};
const Text kCadesEntriesMissing{
    "The CAdES library lacks entry points: {}; signing and verifying over a given hash will fail.",
    "В библиотеке CAdES нет функций: {}; подпись и проверка по готовому хешу работать не будут."};
const Text kEntriesPresent{"All {} CSP and {} CAdES entry points are present.",
                           "Все нужные функции на месте: {} функций CSP и {} функции CAdES."};
const Text kCannotStart{"{} cannot be started: {}.", "{} не запускается: {}."};
const Text kNoAnswer{"{} starts but does not answer a request.", "{} запускается, но не отвечает на запрос."};
const Text kHostVersion{"{}: host version {}.", "{}: версия программы {}."};
const Text kCspVersion{"CSP version {}.{} (pkzi build {}, skzi build {}).",
                       "Версия CSP {}.{} (сборка pkzi {}, сборка skzi {})."};
const Text kNoCspSeen{"The host sees no CSP: it reports version 0, and every signing request would fail.",
                      "Программа не видит CSP: она сообщает версию 0, и любая подпись будет отклонена."};
const Text kContainers{"The host sees {} key container(s).", "Программа видит ключевых контейнеров: {}."};
const Text kNoContainers{"The host sees no key container: there is nothing to sign with.",
                         "Программа не видит ни одного ключевого контейнера: подписывать нечем."};
const Text kNoContainersVendorTodo{"insert the token, or install the key container into the CSP.",
                                   "вставьте ключевой носитель или установите контейнер в CSP."};
const Text kNoContainersSoftTodo{"make one: softcsp create-container NAME --pin PIN (key store ~/.softcsp).",
                                 "создайте его: softcsp create-container ИМЯ --pin ПИН (хранилище ~/.softcsp)."};
const Text kContainersFailed{"The host cannot list key containers: {}.",
                             "Программа не может получить список контейнеров: {}."};
const Text kUpdateFrom{"Updates are looked for at {}/manifest.json{}.",
                       "Обновления ищутся по адресу {}/manifest.json{}."};
const Text kUpdateEnv{" (set by KELVRA_UPDATE_URL)", " (задан переменной KELVRA_UPDATE_URL)"};
const Text kSelfUpdate{"{} is writable by you: the host can update itself.",
                       "{} доступен вам для записи: программа может обновляться сама."};
const Text kPackageUpdate{
    "{} is not writable by you: the host cannot update itself; updates come with the system package.",
    "{} недоступен вам для записи: программа не может обновиться сама, обновления приходят с пакетом."};
const Text kPackageManager{
    "Updates come from the package manager: {} does not update itself (sudo apt-get update && sudo apt-get upgrade).",
    "Обновления приходят через менеджер пакетов: {} сама не обновляется (sudo apt-get update && sudo apt-get "
    "upgrade)."};

const Text kNotConfigured{"{}: updates are not configured ({} is a placeholder address, not an update server).",
                          "{}: обновления не настроены ({} — адрес-заглушка, а не сервер обновлений)."};
const Text kNotConfiguredTodo{
    "install a newer release yourself when one comes out, or set KELVRA_UPDATE_URL to the "
    "publisher's update server.",
    "устанавливайте новые версии сами или задайте в KELVRA_UPDATE_URL сервер обновлений "
    "издателя."};

// An address under a name reserved for examples (RFC 2606, RFC 6761): a build that was never
// given its update server.
bool placeholderAddress(const std::string& url) {
    const size_t start = url.find("://");
    if (start == std::string::npos) return false;
    std::string host = url.substr(start + 3, url.find_first_of(":/?#", start + 3) - start - 3);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!host.empty() && host.back() == '.') host.pop_back();
    auto under = [&](const std::string& name) {
        return host == name || (host.size() > name.size() &&
                                host.compare(host.size() - name.size() - 1, std::string::npos, "." + name) == 0);
    };
    for (const char* name : {"example", "invalid", "test", "example.com", "example.net", "example.org"})
        if (under(name)) return true;
    return false;
}

const Text kLeadsTo{
    "{} leads to {}: that is the host the browsers start (for the packages, the alternative "
    "kelvra-browser-host: the soft-CSP host while kelvra-softcsp is installed).",
    "{} ведёт к {}: эту программу и запускают браузеры (в пакетах это альтернатива "
    "kelvra-browser-host: программа с программным CSP, пока установлен kelvra-softcsp)."};

bool sameDirectory(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
}

// A whole reply, fetching the other pieces of one sent in pieces.
std::optional<json> wholeReply(HostPipe& host, const json& request) {
    auto first = host.request(request);
    if (!first || !first->value("chunked_response", false)) return first;
    std::string text = first->value("data", "");
    const std::string session = first->value("response_session_id", "");
    const int total = first->value("total_chunks", 0);
    for (int i = 1; i < total; ++i) {
        auto piece = host.request({{"type", "get-chunk"}, {"response_session_id", session}, {"chunk_index", i}});
        if (!piece || !piece->value("success", false)) return std::nullopt;
        text += piece->value("data", "");
    }
    json whole = json::parse(text, nullptr, false);
    if (whole.is_discarded() || !whole.is_object()) return std::nullopt;
    return whole;
}

// What the CSP files say about the host's chances; a CSP that is not usable has been reported
// with its cause, and what the host answers without it is the same cause.
enum class CspState { Usable, Unusable, LoadingEnds };

// Library files and entry points in `dir`.
CspState checkCspFiles(Report& report, const std::string& dir, bool soft, const std::string& reinstall) {
    const std::string todo = soft ? reinstall : report.say(kVendorTodo);
    const std::string cspName = report.say(soft ? kSoftCsp : kVendorCsp);
    std::vector<std::string> found, missingCsp;
    bool cades = false;
    size_t cspLibraries = 0;
    // The names the loader tries, in its order.
    for (const CspLibrary& lib : kCspLibraries) {
        std::string name;
        for (const char* candidate : {lib.name, lib.versionedName})
            if (name.empty() && access((dir + "/" + candidate).c_str(), F_OK) == 0) name = candidate;
        if (!name.empty()) found.push_back(name);
        if (lib.cades) {
            cades = !name.empty();
        } else {
            ++cspLibraries;
            if (name.empty()) missingCsp.push_back(lib.name);
        }
    }
    if (missingCsp.size() == cspLibraries) {
        report.line(Verdict::Failure, report.say(kNoCsp, {dir, cspName}), todo);
        return CspState::Unusable;
    }
    // The entry points of a missing library are missing too: the same cause.
    if (!missingCsp.empty()) {
        report.line(Verdict::Failure, report.say(kLibsMissing, {dir, cspName, join(missingCsp)}), todo);
        return CspState::Unusable;
    }
    report.line(Verdict::Ok, report.say(kLibsPresent, {dir, join(found)}));
    if (!cades)
        report.line(Verdict::Warning, report.say(kCadesMissing, {dir}), soft ? reinstall : report.say(kCadesTodo));

    const Probe probe = probeEntryPoints(dir);
    if (!probe.finished) {
        report.line(Verdict::Failure, report.say(kLoadingEnds, {dir, probe.how}), todo);
        return CspState::LoadingEnds;
    }
    const std::vector<std::string>& missingEntries = probe.missingCsp;
    const std::vector<std::string>& missingCadesEntries = probe.missingCades;
    if (!missingEntries.empty())
        report.line(Verdict::Failure, report.say(kEntriesMissing, {join(missingEntries)}), todo);
    if (cades && !missingCadesEntries.empty())
        report.line(Verdict::Warning, report.say(kCadesEntriesMissing, {join(missingCadesEntries)}),
                    soft ? reinstall : report.say(kCadesTodo));
    if (missingEntries.empty() && missingCadesEntries.empty())
        report.line(Verdict::Ok,
                    report.say(kEntriesPresent, {std::to_string(kCspSlotCount), std::to_string(kCadesSlotCount)}));
    return missingEntries.empty() ? CspState::Usable : CspState::Unusable;
}

// `cspReported`: the CSP's absence or fault has been reported already, and the host's
// answers without it (version 0, no containers) are the same cause.
// `reinstall`: what puts this host back, the soft CSP's libraries included.
void askHost(Report& report, const std::string& shown, const std::string& run, bool soft, bool cspReported,
             const std::string& reinstall) {
    HostPipe host(std::chrono::seconds(30));
    if (!host.start(run)) {
        report.line(Verdict::Failure, report.say(kCannotStart, {shown, std::strerror(errno)}), reinstall);
        return;
    }
    auto info = host.request({{"type", "info"}});
    if (!info || !info->value("success", false) || !(*info)["data"].is_object()) {
        report.line(Verdict::Failure, report.say(kNoAnswer, {shown}), reinstall);
        return;
    }
    const json& data = (*info)["data"];
    report.line(Verdict::Info, report.say(kHostVersion, {shown, data.value("host_version", "?")}));
    const unsigned version = data.value("prov_version", 0u);
    const std::string cspTodo = soft ? reinstall : report.say(kVendorTodo);
    if (version == 0) {
        if (!cspReported) report.line(Verdict::Failure, report.say(kNoCspSeen), cspTodo);
        return;
    }
    report.line(Verdict::Ok, report.say(kCspVersion, {std::to_string(version >> 8), std::to_string(version & 0xff),
                                                      std::to_string(data.value("pkzi_build", 0u)),
                                                      std::to_string(data.value("skzi_build", 0u))}));
    // Only the number of containers is shown: names and certificates stay with the host.
    auto containers = wholeReply(host, {{"type", "containers"}});
    if (!containers) {
        report.line(Verdict::Failure, report.say(kNoAnswer, {shown}), reinstall);
    } else if (!containers->value("success", false) || !(*containers)["data"].is_array()) {
        if (!cspReported)
            report.line(Verdict::Failure, report.say(kContainersFailed, {containers->value("error", "?")}), cspTodo);
    } else if ((*containers)["data"].empty()) {
        report.line(Verdict::Warning, report.say(kNoContainers),
                    report.say(soft ? kNoContainersSoftTodo : kNoContainersVendorTodo));
    } else {
        report.line(Verdict::Ok, report.say(kContainers, {std::to_string((*containers)["data"].size())}));
    }
}

}  // namespace

void checkHost(Report& report, const Setting& setting, const Installation& installation, const HostFile& host) {
    // The path comes from a manifest: whatever it holds must not reach the terminal raw.
    const std::string shown = printable(host.shown);
    // The packages' manifests name a link kept by update-alternatives: the host is where it
    // leads (inside --root, onDisk has been resolved already).
    std::string onDisk = host.onDisk;
    if (setting.root.empty()) {
        std::error_code ec;
        const auto resolved = std::filesystem::canonical(onDisk, ec);
        if (!ec) onDisk = resolved.string();
    }
    std::string target = onDisk;
    if (!setting.root.empty() && target.rfind(setting.root + "/", 0) == 0) target.erase(0, setting.root.size());
    const bool linked = std::filesystem::path(target).filename() != std::filesystem::path(host.shown).filename();
    if (linked) report.line(Verdict::Info, report.say(kLeadsTo, {shown, printable(target)}));
    const std::string name = std::filesystem::path(target).filename();
    const std::string dir = std::filesystem::path(onDisk).parent_path();
    const std::string reinstall = repairAdvice(report, setting, installation, linked ? target : host.shown);
    bool soft = false;
    CspState csp = CspState::Usable;
    if (name == "kelvra-host") {
        report.line(Verdict::Info, report.say(kLoads, {shown, report.say(kVendorCsp), KELVRA_VENDOR_CSP_DIR}));
        csp = checkCspFiles(report, KELVRA_VENDOR_CSP_DIR, false, reinstall);
    } else if (name == "kelvra-host-softcsp") {
        soft = true;
        if (sameDirectory(dir, setting.selfDir)) {
            report.line(Verdict::Info, report.say(kLoads, {shown, report.say(kSoftCsp), setting.softcspDir}));
            csp = checkCspFiles(report, setting.softcspDir, true, reinstall);
        } else {
            report.line(Verdict::Warning, report.say(kOtherSoftCsp, {shown}), report.say(kOtherSoftCspTodo));
        }
    } else {
        report.line(Verdict::Warning, report.say(kUnknownHost, {shown}));
    }
    // A host whose CSP ends the process when loaded would end the same way on "info".
    if (csp != CspState::LoadingEnds) askHost(report, shown, host.onDisk, soft, csp == CspState::Unusable, reinstall);

    // A packaged host, or one built without the self-update beside this tool, leaves its
    // updates to the package manager.
    const bool packaged = installation.packaged.count(target) || installation.packagedSoft.count(target) ||
                          installation.packaged.count(host.shown) || installation.packagedSoft.count(host.shown);
    const bool selfUpdate = !packaged && (KELVRA_SELF_UPDATE || !sameDirectory(dir, setting.selfDir));
    if (!selfUpdate) {
        report.line(Verdict::Info, report.say(kPackageManager, {shown}));
        return;
    }
    const char* env = std::getenv("KELVRA_UPDATE_URL");
    const bool fromEnv = env && *env;
    const std::string url = fromEnv ? env : KELVRA_UPDATE_DEFAULT_URL;
    if (placeholderAddress(url)) {
        report.line(Verdict::Warning, report.say(kNotConfigured, {shown, printable(url)}),
                    report.say(kNotConfiguredTodo));
        return;
    }
    report.line(Verdict::Info, report.say(kUpdateFrom, {printable(url), fromEnv ? report.say(kUpdateEnv) : ""}));
    // The update writes beside the executable.
    const bool writable = access(dir.c_str(), W_OK) == 0;
    report.line(writable ? Verdict::Ok : Verdict::Info,
                report.say(writable ? kSelfUpdate : kPackageUpdate, {printable(dir)}));
}

}  // namespace check
