// The soft CSP's entry points, loaded like the host loads them (dlopen by full path from the
// build's softcsp/lib, RTLD_NOW | RTLD_GLOBAL), and small helpers for tests over them.
#pragma once

#include <string>
#include <vector>

#include "csp_interface.h"
#include "host_process.h"
#include "softcsp_home.h"

namespace testsupport {

struct SoftCspApi {
    CryptAcquireContextA_t* CryptAcquireContextA = nullptr;
    CryptReleaseContext_t* CryptReleaseContext = nullptr;
    CryptGetProvParam_t* CryptGetProvParam = nullptr;
    CryptSetProvParam_t* CryptSetProvParam = nullptr;
    CryptGetUserKey_t* CryptGetUserKey = nullptr;
    CryptDestroyKey_t* CryptDestroyKey = nullptr;
    CryptGetKeyParam_t* CryptGetKeyParam = nullptr;
    CryptExportPublicKeyInfo_t* CryptExportPublicKeyInfo = nullptr;
    CryptImportPublicKeyInfo_t* CryptImportPublicKeyInfo = nullptr;
    CryptCreateHash_t* CryptCreateHash = nullptr;
    CryptDestroyHash_t* CryptDestroyHash = nullptr;
    CryptSetHashParam_t* CryptSetHashParam = nullptr;
    CryptHashData_t* CryptHashData = nullptr;
    CryptGetHashParam_t* CryptGetHashParam = nullptr;
    CryptSignHashA_t* CryptSignHashA = nullptr;
    CryptVerifySignatureA_t* CryptVerifySignatureA = nullptr;
    CryptFindOIDInfo_t* CryptFindOIDInfo = nullptr;
    GetLastError_t* GetLastError = nullptr;
    FormatMessageA_t* FormatMessageA = nullptr;
    LocalFree_t* LocalFree = nullptr;
    FileTimeToSystemTime_t* FileTimeToSystemTime = nullptr;
};

// Loaded once per process; fails the test (and returns null) when a library or symbol is missing.
const SoftCspApi* softCspApi();

// UTF-8 <-> Windows-1251 for test inputs, through iconv (not the code under test).
std::string cp1251(const std::string& utf8);

// Runs /usr/bin/openssl with the GOST engine preloaded; returns the exit status.
int openssl(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr);

std::string unhex(const std::string& hex);

// Points the libraries of this process at `home` for the fixture's lifetime.
class HomeScope {
public:
    explicit HomeScope(const SoftCspHome& home);
    ~HomeScope();

private:
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace testsupport
