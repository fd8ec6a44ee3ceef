#include "cryptopro_runtime.h"

#include <dlfcn.h>

#include <list>
#include <type_traits>

namespace kelvra {

namespace {

template <typename Fn, size_t N>
Fn* resolve(std::atomic<Fn*>& slot, const char* name, void* (&handles)[N]) {
    Fn* fn = slot.load();
    if (fn) return fn;
    for (void* handle : handles) {
        if (!handle) continue;
        if (void* sym = dlsym(handle, name)) {
            fn = reinterpret_cast<Fn*>(sym);
            slot.store(fn);
            return fn;
        }
    }
    return nullptr;
}

bool neededBy(EntryPointSet slot, EntryPointSet check) {
    if (check == EntryPointSet::Csp) return slot == EntryPointSet::Info || slot == EntryPointSet::Csp;
    if (check == EntryPointSet::Envelope) return slot != EntryPointSet::Cades;
    return slot == check;
}

// Directory lists of test tables; never freed, like the libraries opened from them.
const std::vector<std::string>* keepDirs(std::vector<std::string> dirs) {
    static std::mutex lock;
    static std::list<std::vector<std::string>> lists;
    std::lock_guard<std::mutex> guard(lock);
    lists.push_back(std::move(dirs));
    return &lists.back();
}

}  // namespace

CryptoProApi::CryptoProApi(std::vector<std::string> dirs) : testDirs_(keepDirs(std::move(dirs))) {}

void CryptoProApi::openLibrary(void*& handle, const CspLibrary& library) {
    if (handle) return;
    auto tryDir = [&](const std::string& dir) {
        for (const char* name : {library.name, library.versionedName}) {
            std::string path = dir + "/" + name;
            handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
            if (handle) return true;
        }
        return false;
    };
    if (testDirs_) {
        for (const std::string& dir : *testDirs_)
            if (tryDir(dir)) return;
        return;
    }
    CspLibraryDirs list = cspLibraryDirs();
    for (size_t i = 0; i < list.count; ++i)
        if (tryDir(list.dirs[i])) return;
}

void CryptoProApi::openLibraries(bool cades) {
    for (size_t i = 0; i < kCspLibraryCount; ++i)
        if (kCspLibraries[i].cades == cades) openLibrary(handles_[i], kCspLibraries[i]);
}

void CryptoProApi::loadCsp() {
    openLibraries(false);
    resolveSlots(false);
}

void CryptoProApi::loadCades() {
    openLibraries(true);
    resolveSlots(true);
}

void CryptoProApi::resolveSlots(bool cades) {
#define CSP_ENTRY_POINT(name, set) \
    if ((EntryPointSet::set == EntryPointSet::Cades) == cades) resolve(name, #name, handles_);
#include "csp_entry_points.def"
}

bool CryptoProApi::slotsPresent(EntryPointSet check) const {
    bool present = true;
#define CSP_ENTRY_POINT(name, set) \
    if (neededBy(EntryPointSet::set, check)) present = present && name.load() != nullptr;
#include "csp_entry_points.def"
    return present;
}

bool CryptoProApi::infoAvailable() { return loadAndCheck(EntryPointSet::Info); }
bool CryptoProApi::cspAvailable() { return loadAndCheck(EntryPointSet::Csp); }
bool CryptoProApi::cadesAvailable() { return loadAndCheck(EntryPointSet::Cades); }
bool CryptoProApi::envelopeAvailable() { return loadAndCheck(EntryPointSet::Envelope); }

bool CryptoProApi::loadAndCheck(EntryPointSet check) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadCsp();
    if (check == EntryPointSet::Cades) loadCades();
    return slotsPresent(check);
}

// Constant-initialised and trivially destructible: no code runs to make it and it is never
// destroyed, so it can be used at any time, static destructors included.
static_assert(std::is_trivially_destructible_v<CryptoProApi>);

CryptoProApi* cryptoApi() {
    static CryptoProApi api;
    return &api;
}

}  // namespace kelvra
