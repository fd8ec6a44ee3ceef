/*
 * Binds the soft CSP's exported functions into one table of pointers and supplies the helpers that
 * tests share. The first softCspApi() call opens the libraries and fills the table; nothing closes
 * them again, so the pointers stay valid until the process ends. Text conversion and the openssl
 * runs do not go through that table. HomeScope changes the environment of the whole process, so
 * scopes that overlap must end in reverse order.
 */
#include "softcsp_api.h"

#include <dlfcn.h>
#include <iconv.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// Takes the first library, in array order, that exports the name. On failure the slot is left as
// it was and the test is marked failed.
template <typename T>
bool resolve(void* const* libs, size_t n, const char* name, T** slot) {
    for (size_t i = 0; i < n; ++i) {
        if (!libs[i]) continue;
        if (void* p = dlsym(libs[i], name)) {
            *slot = reinterpret_cast<T*>(p);
            return true;
        }
    }
    ADD_FAILURE() << "missing entry point " << name;
    return false;
}

SoftCspApi* load() {
    static const char* names[] = {"libssp.so", "libcapi10.so", "librdrsup.so"};
    void* libs[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        std::string path = std::string(KELVRA_SOFTCSP_LIB_DIR) + "/" + names[i];
        libs[i] = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!libs[i]) {
            ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
            return nullptr;
        }
    }
    auto* api = new SoftCspApi;
    bool ok = true;
// resolve() stands before "&& ok" so that it runs even after an earlier miss, and one run reports
// every missing name.
#define KT_RESOLVE(name) ok = resolve(libs, 3, #name, &api->name) && ok
    KT_RESOLVE(CryptAcquireContextA);
    KT_RESOLVE(CryptReleaseContext);
    KT_RESOLVE(CryptGetProvParam);
    KT_RESOLVE(CryptSetProvParam);
    KT_RESOLVE(CryptGetUserKey);
    KT_RESOLVE(CryptDestroyKey);
    KT_RESOLVE(CryptGetKeyParam);
    KT_RESOLVE(CryptExportPublicKeyInfo);
    KT_RESOLVE(CryptImportPublicKeyInfo);
    KT_RESOLVE(CryptCreateHash);
    KT_RESOLVE(CryptDestroyHash);
    KT_RESOLVE(CryptSetHashParam);
    KT_RESOLVE(CryptHashData);
    KT_RESOLVE(CryptGetHashParam);
    KT_RESOLVE(CryptSignHashA);
    KT_RESOLVE(CryptVerifySignatureA);
    KT_RESOLVE(CryptFindOIDInfo);
    KT_RESOLVE(GetLastError);
    KT_RESOLVE(FormatMessageA);
    KT_RESOLVE(LocalFree);
    KT_RESOLVE(FileTimeToSystemTime);
#undef KT_RESOLVE
    if (!ok) {
        delete api;
        return nullptr;
    }
    return api;
}

}  // namespace

const SoftCspApi* softCspApi() {
    // A failed load is remembered as well: later calls return null without trying again or
    // reporting it again.
    static SoftCspApi* api = load();
    return api;
}

std::string cp1251(const std::string& utf8) {
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    // A Cyrillic letter takes two bytes in UTF-8 and one in Windows-1251, so the buffer is ample.
    // "Корень" is 12 bytes: of 25 bytes 19 stay unused, and the result is cut to 6.
    std::string in = utf8, out(utf8.size() * 2 + 1, '\0');
    char* ip = in.data();
    char* op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) ADD_FAILURE() << "not Windows-1251: " << utf8;
    out.resize(out.size() - ol);
    return out;
}

int openssl(const std::vector<std::string>& args, std::string* out, std::string* err) {
    RunOptions o;
    o.args = args;
    // "crl" is the one command used here without an -engine option.
    if (!args.empty() && args[0] != "version" && args[0] != "crl")
        o.args.insert(o.args.begin() + 1, {"-engine", "gost"});
    RunResult r = run("/usr/bin/openssl", "", o);
    if (out) *out = r.out;
    if (err) *err = r.err;
    return r.exitStatus;
}


std::string unhex(const std::string& hex) {
    std::string out;
    // A last unpaired digit is dropped: "0aff1" gives the two bytes 0a and ff.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

HomeScope::HomeScope(const SoftCspHome& home) {
    if (const char* old = std::getenv("SOFTCSP_HOME")) {
        old_ = old;
        hadOld_ = true;
    }
    setenv("SOFTCSP_HOME", home.dir().c_str(), 1);
}

HomeScope::~HomeScope() {
    // The flag tells a variable that was unset from one that was set but empty.
    if (hadOld_)
        setenv("SOFTCSP_HOME", old_.c_str(), 1);
    else
        unsetenv("SOFTCSP_HOME");
}

}  // namespace testsupport
