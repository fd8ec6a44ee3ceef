#include "cryptopro_runtime.h"

#include <dlfcn.h>

#include <list>
#include <type_traits>

namespace {

// Library handle indices; the order also decides which library wins a symbol.
enum : size_t { kSsp, kCapi10, kCapi20, kRdrsup, kCades, kLibraryCount };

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

void CryptoProApi::openLibrary(void*& handle, const char* first, const char* second) {
    if (handle) return;
    auto tryDir = [&](const std::string& dir) {
        for (const char* name : {first, second}) {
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

void CryptoProApi::loadCsp() {
    openLibrary(handles_[kSsp], "libssp.so", "libssp.so.4");
    openLibrary(handles_[kCapi10], "libcapi10.so", "libcapi10.so.4");
    openLibrary(handles_[kCapi20], "libcapi20.so", "libcapi20.so.4");
    openLibrary(handles_[kRdrsup], "librdrsup.so", "librdrsup.so.4");

    resolve(CryptAcquireContextA, "CryptAcquireContextA", handles_);
    resolve(CryptGetProvParam, "CryptGetProvParam", handles_);
    resolve(CryptReleaseContext, "CryptReleaseContext", handles_);
    resolve(CryptSetProvParam, "CryptSetProvParam", handles_);
    resolve(CryptGetUserKey, "CryptGetUserKey", handles_);
    resolve(CryptGetKeyParam, "CryptGetKeyParam", handles_);
    resolve(CryptCreateHash, "CryptCreateHash", handles_);
    resolve(CryptHashData, "CryptHashData", handles_);
    resolve(CryptGetHashParam, "CryptGetHashParam", handles_);
    resolve(CryptMsgOpenToDecode, "CryptMsgOpenToDecode", handles_);
    resolve(CryptMsgUpdate, "CryptMsgUpdate", handles_);
    resolve(CryptMsgGetParam, "CryptMsgGetParam", handles_);
    resolve(CertCreateCertificateContext, "CertCreateCertificateContext", handles_);
    resolve(CertGetCertificateChain, "CertGetCertificateChain", handles_);
    resolve(CertOpenSystemStoreA, "CertOpenSystemStoreA", handles_);
    resolve(CertFindCertificateInStore, "CertFindCertificateInStore", handles_);
    resolve(CryptAcquireCertificatePrivateKey, "CryptAcquireCertificatePrivateKey", handles_);
    resolve(CryptExportPublicKeyInfo, "CryptExportPublicKeyInfo", handles_);
    resolve(CryptSetHashParam, "CryptSetHashParam", handles_);
    resolve(CryptSignHashA, "CryptSignHashA", handles_);
    resolve(CryptImportPublicKeyInfo, "CryptImportPublicKeyInfo", handles_);
    resolve(CryptVerifySignatureA, "CryptVerifySignatureA", handles_);
    resolve(CryptMsgOpenToEncode, "CryptMsgOpenToEncode", handles_);
    resolve(CryptMsgControl, "CryptMsgControl", handles_);
    resolve(CertOpenStore, "CertOpenStore", handles_);
    resolve(CertAddCertificateContextToStore, "CertAddCertificateContextToStore", handles_);
    resolve(CryptDestroyKey, "CryptDestroyKey", handles_);
    resolve(CertFreeCertificateContext, "CertFreeCertificateContext", handles_);
    resolve(CryptDestroyHash, "CryptDestroyHash", handles_);
    resolve(CryptMsgClose, "CryptMsgClose", handles_);
    resolve(CertCloseStore, "CertCloseStore", handles_);
    resolve(CertFreeCertificateChain, "CertFreeCertificateChain", handles_);
    resolve(CertFreeCertificateChainEngine, "CertFreeCertificateChainEngine", handles_);
    resolve(GetLastError, "GetLastError", handles_);
    resolve(FormatMessageA, "FormatMessageA", handles_);
    resolve(LocalFree, "LocalFree", handles_);
    resolve(FileTimeToSystemTime, "FileTimeToSystemTime", handles_);
    resolve(CertNameToStrA, "CertNameToStrA", handles_);
    resolve(CertGetCertificateContextProperty, "CertGetCertificateContextProperty", handles_);
    resolve(CryptFindOIDInfo, "CryptFindOIDInfo", handles_);
}

void CryptoProApi::loadCades() {
    openLibrary(handles_[kCades], "libcades.so", "libcades.so.2");
    resolve(CadesVerifyHash, "CadesVerifyHash", handles_);
    resolve(CadesFreeVerificationInfo, "CadesFreeVerificationInfo", handles_);
    resolve(CadesSignHash, "CadesSignHash", handles_);
}

bool CryptoProApi::cspSlotsPresent() const {
    return CryptAcquireContextA.load() && CryptGetProvParam.load() && CryptReleaseContext.load() &&
           CryptSetProvParam.load() && CryptGetUserKey.load() && CryptGetKeyParam.load() &&
           CryptCreateHash.load() && CryptHashData.load() && CryptGetHashParam.load() &&
           CryptMsgOpenToDecode.load() && CryptMsgUpdate.load() && CryptMsgGetParam.load() &&
           CertCreateCertificateContext.load() && CertGetCertificateChain.load() &&
           CertOpenSystemStoreA.load() && CertFindCertificateInStore.load() &&
           CryptAcquireCertificatePrivateKey.load() && CryptExportPublicKeyInfo.load() &&
           CryptSetHashParam.load() && CryptSignHashA.load() && CryptImportPublicKeyInfo.load() &&
           CryptVerifySignatureA.load() && CryptMsgOpenToEncode.load() && CryptMsgControl.load() &&
           CertOpenStore.load() && CertAddCertificateContextToStore.load() && CryptDestroyKey.load() &&
           CertFreeCertificateContext.load() && CryptDestroyHash.load() && CryptMsgClose.load() &&
           CertCloseStore.load() && CertFreeCertificateChain.load() &&
           CertFreeCertificateChainEngine.load() && GetLastError.load() && FormatMessageA.load() &&
           LocalFree.load() && FileTimeToSystemTime.load() && CertNameToStrA.load() &&
           CertGetCertificateContextProperty.load() && CryptFindOIDInfo.load();
}

bool CryptoProApi::infoAvailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    loadCsp();
    return CryptAcquireContextA.load() && CryptGetProvParam.load() && CryptReleaseContext.load();
}

bool CryptoProApi::cspAvailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    loadCsp();
    return cspSlotsPresent();
}

bool CryptoProApi::cadesAvailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    loadCsp();
    loadCades();
    return CadesVerifyHash.load() && CadesFreeVerificationInfo.load() && CadesSignHash.load();
}

// Constant-initialised and trivially destructible: no code runs to make it and it is never
// destroyed, so it can be used at any time, static destructors included.
static_assert(std::is_trivially_destructible_v<CryptoProApi>);

CryptoProApi* cryptoApi() {
    static CryptoProApi api;
    return &api;
}
