// Process-wide pieces of the soft CSP: last error, fault injection, the GOST engine,
// memory for LocalFree, digests, text conversion and small file helpers.
#include "core.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/objects.h>

namespace softcsp {

namespace {
// In the static TLS block, though the core is loaded with dlopen: GCC 12's LeakSanitizer
// crashes at exit scanning this library's dynamic TLS in processes that load it.
__attribute__((tls_model("initial-exec"))) thread_local DWORD tLastError = 0;
}  // namespace

// The code is kept per thread, so it must be read on the thread where the call failed.
void setLastError(DWORD code) { tLastError = code; }
DWORD getLastError() { return tLastError; }

// ---- Fault injection

namespace {

struct FaultRule {
    DWORD code = 0;
    unsigned long nth = 0;  // 0: every call
};

// The mutex guards all the other members. The multimap lets one entry point carry several rules,
// for example to fail on its second and its fifth call.
struct FaultState {
    std::mutex mutex;
    std::string source;  // the SOFTCSP_FAULT text the rules were parsed from
    std::multimap<std::string, FaultRule> rules;
    // Only entry points that have a rule are counted, as faultHit returns earlier for the others.
    std::map<std::string, unsigned long> calls;
};

FaultState& faultState() {
    static FaultState* state = new FaultState;  // outlives every static destructor
    return *state;
}

// Rules are comma-separated items of the form name:code or name:code:nth.
// "CertOpenStore:5:2,CertCloseStore:0x57" fails the second open with code 5 and every close with
// code 87. A malformed item is skipped and the others still apply.
void parseFaultRules(const std::string& text, std::multimap<std::string, FaultRule>* rules) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(',', pos);
        // For the last item end is the text's size, so pos becomes size + 1 and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        size_t c1 = item.find(':');
        if (c1 == std::string::npos || c1 == 0) continue;
        std::string name = item.substr(0, c1);
        std::string rest = item.substr(c1 + 1);
        size_t c2 = rest.find(':');
        // Without a second colon c2 is npos, and substr then takes all of rest as the code.
        std::string codeText = rest.substr(0, c2);
        std::string nthText = c2 == std::string::npos ? "" : rest.substr(c2 + 1);
        if (codeText.empty()) continue;
        char* stop = nullptr;
        // strtoul sets errno only on failure, so an old value has to be cleared before the
        // overflow check. Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0.
        errno = 0;
        unsigned long code = std::strtoul(codeText.c_str(), &stop, 0);
        if (errno || *stop) continue;
        FaultRule rule;
        rule.code = static_cast<DWORD>(code);
        if (!nthText.empty()) {
            unsigned long n = std::strtoul(nthText.c_str(), &stop, 10);
            // A written 0 is refused, since nth 0 inside a rule already means every call.
            if (*stop || n == 0) continue;
            rule.nth = n;
        }
        rules->emplace(name, rule);
    }
}

}  // namespace

// On a hit the last error is already set, so the entry point only has to return its failure value.
// The variable is read on each call, so a running process can change its rules.
bool faultHit(const char* entryPoint) {
    const char* env = std::getenv("SOFTCSP_FAULT");
    FaultState& st = faultState();
    std::lock_guard<std::mutex> lock(st.mutex);
    std::string text = env ? env : "";
    if (text != st.source) {
        // New rules start counting afresh.
        st.source = text;
        st.rules.clear();
        st.calls.clear();
        parseFaultRules(text, &st.rules);
    }
    if (st.rules.empty()) return false;
    auto range = st.rules.equal_range(entryPoint);
    if (range.first == range.second) return false;
    // The call is counted once, before the rules are compared, so all rules of an entry point see
    // the same number. If several match, the one listed first supplies the code.
    unsigned long call = ++st.calls[entryPoint];
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.nth == 0 || it->second.nth == call) {
            setLastError(it->second.code);
            return true;
        }
    }
    return false;
}

// ---- Strict test mode

bool strictMode() {
    // Unset, empty and "0" mean off; any other text, even "no", turns strict mode on.
    const char* v = std::getenv("SOFTCSP_STRICT");
    return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}

void refusePoison(uint64_t value, const char* entryPoint) {
    if (value != kPoison || !strictMode()) return;  // otherwise refused as any unknown handle
    std::fprintf(stderr, "softcsp: %s was given the value that a failed call left in its out-parameter\n", entryPoint);
    std::abort();
}

// ---- GOST engine

ENGINE* gostEngine() {
    // The static initializer runs once, even with several threads arriving together. A failed load
    // is remembered too: later calls return nullptr without trying again.
    static ENGINE* engine = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
        ENGINE* e = ENGINE_by_id("gost");
        if (!e) {
            // The error queue is emptied on each path, so entries left by loading the engine don't
            // surface in a later, unrelated OpenSSL check.
            ERR_clear_error();
            return static_cast<ENGINE*>(nullptr);
        }
        if (!ENGINE_init(e)) {
            ENGINE_free(e);
            ERR_clear_error();
            return static_cast<ENGINE*>(nullptr);
        }
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
        ENGINE_free(e);  // the functional reference from ENGINE_init keeps it
        ERR_clear_error();
        return e;
    }();
    return engine;
}

// SOFTCSP_HOME is used as it stands, while HOME gets a subdirectory: /home/user becomes
// /home/user/.softcsp. An empty variable counts as unset.
std::string homeDir() {
    const char* home = std::getenv("SOFTCSP_HOME");
    if (home && *home) return home;
    const char* user = std::getenv("HOME");
    return std::string(user && *user ? user : "/tmp") + "/.softcsp";
}

// ---- LocalFree-able memory. Blocks are registered so that a foreign or already freed
// pointer is refused instead of corrupting the heap.

namespace {
struct LocalBlocks {
    std::mutex mutex;
    std::set<void*> live;
};
LocalBlocks& localBlocks() {
    static LocalBlocks* blocks = new LocalBlocks;
    return *blocks;
}
}  // namespace

void* localAlloc(size_t size) {
    // Size 0 still allocates one byte, so nullptr can only mean that memory ran out. The block
    // starts zeroed.
    void* mem = std::calloc(1, size ? size : 1);
    if (!mem) return nullptr;
    LocalBlocks& b = localBlocks();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.live.insert(mem);
    return mem;
}

bool localFreeChecked(void* mem) {
    if (!mem) return true;
    LocalBlocks& b = localBlocks();
    {
        std::lock_guard<std::mutex> lock(b.mutex);
        // Erasing before the free matters: once freed, the address could be handed to another
        // thread by calloc, and a late erase would drop that thread's registration. Of two threads
        // freeing the same block, only one passes.
        if (!b.live.erase(mem)) return false;
    }
    std::free(mem);
    return true;
}

void localFree(void* mem) { (void)localFreeChecked(mem); }

// ---- Digests

const EVP_MD* digestByAlgId(ALG_ID alg) {
    // The GOST digests are implemented by the engine, not by OpenSSL itself, so it has to be
    // loaded before the lookup. Without it every algorithm gives nullptr.
    if (!gostEngine()) return nullptr;
    switch (alg) {
        case csp::CALG_GR3411: return EVP_get_digestbynid(NID_id_GostR3411_94);
        case csp::CALG_GR3411_2012_256: return EVP_get_digestbynid(NID_id_GostR3411_2012_256);
        case csp::CALG_GR3411_2012_512: return EVP_get_digestbynid(NID_id_GostR3411_2012_512);
        default: return nullptr;
    }
}

const EVP_MD* digestByOid(const char* oid) {
    if (!oid) return nullptr;
    if (!std::strcmp(oid, csp::szOID_GR3411)) return digestByAlgId(csp::CALG_GR3411);
    if (!std::strcmp(oid, csp::szOID_GR3411_2012_256)) return digestByAlgId(csp::CALG_GR3411_2012_256);
    if (!std::strcmp(oid, csp::szOID_GR3411_2012_512)) return digestByAlgId(csp::CALG_GR3411_2012_512);
    return nullptr;
}

// ---- Text conversion

namespace {
// out is written only when the whole input has been converted; an empty input succeeds with an
// empty result.
bool convert(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string result;
    std::string src = in;
    char* inPtr = src.data();
    size_t inLeft = src.size();
    char buf[1024];
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = buf;
        size_t outLeft = sizeof buf;
        size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        result.append(buf, static_cast<size_t>(outPtr - buf));
        // E2BIG only means that buf is full: its bytes are already appended and the loop goes on
        // from inPtr. 2000 Cyrillic letters from CP1251 make 4000 bytes of UTF-8, in rounds of
        // 1024, 1024, 1024 and 928. Other errors, such as an invalid or cut-off sequence, end the
        // conversion.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
        if (r != static_cast<size_t>(-1) && r > 0) {
            // Irreversible substitutions are not wanted: names must round-trip.
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    if (ok) *out = result;
    return ok;
}
}  // namespace

bool utf8ToCp1251(const std::string& in, std::string* out) { return convert("CP1251", "UTF-8", in, out); }
bool cp1251ToUtf8(const std::string& in, std::string* out) { return convert("UTF-8", "CP1251", in, out); }

// ---- Files

bool readFile(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The content is collected here first, so a read error halfway leaves *out as it was.
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    *out = std::move(data);
    return true;
}

// The data goes to a temporary file beside the target, which rename then puts in place in one
// step, so a reader sees either the old content or the complete new one. The process id keeps the
// temporary names of different processes apart.
bool writeFile(const std::string& path, const std::string& data, int mode) {
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        // write may take fewer bytes than asked, so the loop continues from what was accepted.
        done += static_cast<size_t>(n);
    }
    // close can report a delayed write error, so it is checked first; if it fails, the rename is
    // not attempted and the old file stays.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    // Each prefix ending before a slash or at the end is created in turn: "/a/b" gives "/a" at pos
    // 2 and "/a/b" at pos 4. Starting at 1 keeps a leading slash from producing an empty part.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    // mkdir reports EEXIST for a plain file as well, so only this check proves that the path is a
    // directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string toHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are taken as unsigned, because a negative char would index before the digits. 0xA7
    // gives 10 and 7, hence "a7".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Digits of either case are accepted. An odd length or any other character fails and leaves *out
// unchanged.
bool fromHex(const std::string& hex, std::string* out) {
    if (hex.size() % 2) return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string r;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        r += static_cast<char>(hi * 16 + lo);
    }
    *out = r;
    return true;
}

}  // namespace softcsp
