// Provider contexts: one table per process, handles never reused, and the keys whose PIN
// has been accepted in this process (as the real CSP caches them).
#include <cstring>
#include <map>
#include <mutex>

#include "core.h"

namespace softcsp {

namespace {

// Keeps the process-wide table of open contexts and hands out numeric handles for it. Acquiring
// stores a copy of the container's description; later calls look the handle up under the table's
// one mutex and work on a copy. Private keys live in a second map that does not depend on handles:
// providerSetPin fills it, providerPrivateKey lends from it, and releasing a context leaves it
// alone. That mutex is not recursive, so no function here may call another that locks while
// holding it.
struct Provider {
    bool verifyOnly = false;
    Container container;
    std::vector<Container> enumList;  // snapshot taken by CRYPT_FIRST
    size_t enumIndex = 0;
    bool enumStarted = false;
};

struct ProviderTable {
    std::mutex mutex;
    std::map<HCRYPTPROV, Provider> providers;
    // Counts up under the mutex, so a released handle stays invalid and cannot come to mean a
    // newer context.
    HCRYPTPROV next = 0x50000001;
    // Unlocked keys by container directory and identifier; kept for the process's life.
    std::map<std::string, EVP_PKEY*> unlocked;
};

ProviderTable& table() {
    static ProviderTable* t = new ProviderTable;  // never destroyed: keys must outlive callers
    return *t;
}

// The id is part of the key so that a container re-created under the same name, with a different
// id, does not pick up the key unlocked for its predecessor.
std::string cacheKey(const Container& c) { return c.dir + "\n" + c.id; }

HCRYPTPROV addProvider(const Provider& p) {
    ProviderTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    HCRYPTPROV h = t.next++;
    t.providers.emplace(h, p);
    return h;
}

}  // namespace

bool acquireProvider(HCRYPTPROV* out, const char* container, const char* provider, DWORD provType, DWORD flags) {
    if (!out) {
        setLastError(csp::E_INVALIDARG);
        return false;
    }
    *out = 0;
    // A null provider name is accepted as the default; any other name must match exactly.
    if (provider && std::strcmp(provider, csp::kProviderName) != 0) {
        setLastError(NTE_KEYSET_NOT_DEF);
        return false;
    }
    if (provType != csp::PROV_GOST_2012_256) {
        setLastError(NTE_PROV_TYPE_NOT_DEF);
        return false;
    }
    DWORD known = csp::CRYPT_VERIFYCONTEXT | csp::CRYPT_SILENT;
    // CRYPT_VERIFYCONTEXT spans several bits, so a value with just some of them passes the mask
    // test and has to be refused separately.
    if ((flags & ~known) != 0 ||
        ((flags & csp::CRYPT_VERIFYCONTEXT) != 0 && (flags & csp::CRYPT_VERIFYCONTEXT) != csp::CRYPT_VERIFYCONTEXT)) {
        setLastError(csp::NTE_BAD_FLAGS);
        return false;
    }
    Provider p;
    if ((flags & csp::CRYPT_VERIFYCONTEXT) == csp::CRYPT_VERIFYCONTEXT) {
        // A verification context has no container; a name given with it is not opened.
        p.verifyOnly = true;
    } else {
        if (!container || !*container || !findContainer(container, &p.container)) {
            setLastError(csp::NTE_BAD_KEYSET);
            return false;
        }
    }
    *out = addProvider(p);
    setLastError(0);
    return true;
}

// Leaves the last error alone; callers use it to tell a bad handle from a verification context
// after providerContainer fails.
bool providerValid(HCRYPTPROV prov) {
    ProviderTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.providers.count(prov) != 0;
}

bool providerContainer(HCRYPTPROV prov, Container* out) {
    ProviderTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.providers.find(prov);
    if (it == t.providers.end() || it->second.verifyOnly) return false;
    *out = it->second.container;
    return true;
}

// False for an unknown or already released handle.
bool releaseProvider(HCRYPTPROV prov) {
    ProviderTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.providers.erase(prov) != 0;
}

bool providerSetPin(HCRYPTPROV prov, const std::string& pin) {
    Container c;
    if (!providerContainer(prov, &c)) {
        setLastError(providerValid(prov) ? csp::NTE_BAD_KEYSET : NTE_BAD_UID);
        return false;
    }
    // Reads and decrypts the key file before taking the lock, so other contexts are not held up.
    // The PIN is checked this way even when the key is already unlocked.
    EVP_PKEY* key = loadContainerKey(c, pin);
    if (!key) return false;
    ProviderTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Indexing creates a null entry when there is none. If two threads unlock the same container
    // at once, the first key stays and the second is freed.
    EVP_PKEY*& slot = t.unlocked[cacheKey(c)];
    if (slot)
        EVP_PKEY_free(key);  // already unlocked: keep the key that callers may borrow
    else
        slot = key;
    return true;
}

// The pointer stays usable because entries of the unlocked map are neither replaced nor removed;
// the caller must not free it.
EVP_PKEY* providerPrivateKey(HCRYPTPROV prov, DWORD keySpec) {
    Container c;
    if (!providerContainer(prov, &c)) {
        setLastError(providerValid(prov) ? csp::NTE_BAD_KEYSET : NTE_BAD_UID);
        return nullptr;
    }
    if (keySpec != csp::AT_KEYEXCHANGE) {
        setLastError(csp::NTE_NO_KEY);
        return nullptr;
    }
    ProviderTable& t = table();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.unlocked.find(cacheKey(c));
        if (it != t.unlocked.end()) return it->second;
    }
    // Not in the map yet, so a container with a PIN needs a successful providerSetPin first.
    if (c.hasPin) {
        setLastError(csp::SCARD_W_WRONG_CHV);
        return nullptr;
    }
    // Without a PIN the empty string opens the key. The lock above ended with its block because
    // providerSetPin takes the same mutex.
    if (!providerSetPin(prov, std::string())) return nullptr;
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.unlocked[cacheKey(c)];
}

bool acquireProviderForContainerDir(const std::string& dirName, HCRYPTPROV* out, DWORD* keySpec) {
    if (!out) {
        setLastError(csp::E_INVALIDARG);
        return false;
    }
    // The name becomes a path component, so separators and a leading dot are refused. An empty
    // name means the certificate has no link, which gets its own error code, apart from a
    // container that is gone.
    if (dirName.empty() || dirName.find('/') != std::string::npos || dirName[0] == '.') {
        setLastError(csp::CRYPT_E_NO_KEY_PROPERTY);
        return false;
    }
    std::string name;
    Container c;
    if (!readFile(containersDir() + "/" + dirName + "/name", &name) || !findContainerByName(name, &c)) {
        setLastError(csp::NTE_BAD_KEYSET);
        return false;
    }
    Provider p;
    p.container = c;
    *out = addProvider(p);
    if (keySpec) *keySpec = csp::AT_KEYEXCHANGE;
    setLastError(0);
    return true;
}

bool providerEnumCurrent(HCRYPTPROV prov, bool first, Container* out) {
    ProviderTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.providers.find(prov);
    if (it == t.providers.end()) {
        setLastError(NTE_BAD_UID);
        return false;
    }
    Provider& p = it->second;
    // The list is taken once per start, so containers added or removed during an enumeration do
    // not shift its entries.
    if (first || !p.enumStarted) {  // CRYPT_NEXT without a start begins at the first
        p.enumList = listContainers();
        p.enumIndex = 0;
        p.enumStarted = true;
    }
    if (p.enumIndex >= p.enumList.size()) {
        setLastError(csp::ERROR_NO_MORE_ITEMS);
        return false;
    }
    *out = p.enumList[p.enumIndex];
    return true;
}

// Moving past the end is harmless: providerEnumCurrent keeps reporting ERROR_NO_MORE_ITEMS until
// restarted.
void providerEnumAdvance(HCRYPTPROV prov) {
    ProviderTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.providers.find(prov);
    if (it != t.providers.end()) ++it->second.enumIndex;
}

}  // namespace softcsp
