// Run-time table of the CSP and CAdES entry points. Nothing is loaded until an availability
// check asks; a missing library or symbol is retried on every check and never cached.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "csp_interface.h"

// The ordered list of directories the CSP libraries are opened from, by full path only.
// Each executable links a small source file that defines it; tests link their own.
struct CspLibraryDirs {
    const char* const* dirs;
    size_t count;
};
CspLibraryDirs cspLibraryDirs();

class CryptoProApi {
public:
    // Slots 0..39: CSP; 40..42: CAdES. Read with an atomic load just before each call.
    std::atomic<CryptAcquireContextA_t*> CryptAcquireContextA{nullptr};
    std::atomic<CryptGetProvParam_t*> CryptGetProvParam{nullptr};
    std::atomic<CryptReleaseContext_t*> CryptReleaseContext{nullptr};
    std::atomic<CryptSetProvParam_t*> CryptSetProvParam{nullptr};
    std::atomic<CryptGetUserKey_t*> CryptGetUserKey{nullptr};
    std::atomic<CryptGetKeyParam_t*> CryptGetKeyParam{nullptr};
    std::atomic<CryptCreateHash_t*> CryptCreateHash{nullptr};
    std::atomic<CryptHashData_t*> CryptHashData{nullptr};
    std::atomic<CryptGetHashParam_t*> CryptGetHashParam{nullptr};
    std::atomic<CryptMsgOpenToDecode_t*> CryptMsgOpenToDecode{nullptr};
    std::atomic<CryptMsgUpdate_t*> CryptMsgUpdate{nullptr};
    std::atomic<CryptMsgGetParam_t*> CryptMsgGetParam{nullptr};
    std::atomic<CertCreateCertificateContext_t*> CertCreateCertificateContext{nullptr};
    std::atomic<CertGetCertificateChain_t*> CertGetCertificateChain{nullptr};
    std::atomic<CertOpenSystemStoreA_t*> CertOpenSystemStoreA{nullptr};
    std::atomic<CertFindCertificateInStore_t*> CertFindCertificateInStore{nullptr};
    std::atomic<CryptAcquireCertificatePrivateKey_t*> CryptAcquireCertificatePrivateKey{nullptr};
    std::atomic<CryptExportPublicKeyInfo_t*> CryptExportPublicKeyInfo{nullptr};
    std::atomic<CryptSetHashParam_t*> CryptSetHashParam{nullptr};
    std::atomic<CryptSignHashA_t*> CryptSignHashA{nullptr};
    std::atomic<CryptImportPublicKeyInfo_t*> CryptImportPublicKeyInfo{nullptr};
    std::atomic<CryptVerifySignatureA_t*> CryptVerifySignatureA{nullptr};
    std::atomic<CryptMsgOpenToEncode_t*> CryptMsgOpenToEncode{nullptr};
    std::atomic<CryptMsgControl_t*> CryptMsgControl{nullptr};
    std::atomic<CertOpenStore_t*> CertOpenStore{nullptr};
    std::atomic<CertAddCertificateContextToStore_t*> CertAddCertificateContextToStore{nullptr};
    std::atomic<CryptDestroyKey_t*> CryptDestroyKey{nullptr};
    std::atomic<CertFreeCertificateContext_t*> CertFreeCertificateContext{nullptr};
    std::atomic<CryptDestroyHash_t*> CryptDestroyHash{nullptr};
    std::atomic<CryptMsgClose_t*> CryptMsgClose{nullptr};
    std::atomic<CertCloseStore_t*> CertCloseStore{nullptr};
    std::atomic<CertFreeCertificateChain_t*> CertFreeCertificateChain{nullptr};
    std::atomic<CertFreeCertificateChainEngine_t*> CertFreeCertificateChainEngine{nullptr};
    std::atomic<GetLastError_t*> GetLastError{nullptr};
    std::atomic<FormatMessageA_t*> FormatMessageA{nullptr};
    std::atomic<LocalFree_t*> LocalFree{nullptr};
    std::atomic<FileTimeToSystemTime_t*> FileTimeToSystemTime{nullptr};
    std::atomic<CertNameToStrA_t*> CertNameToStrA{nullptr};
    std::atomic<CertGetCertificateContextProperty_t*> CertGetCertificateContextProperty{nullptr};
    std::atomic<CryptFindOIDInfo_t*> CryptFindOIDInfo{nullptr};
    std::atomic<CadesVerifyHash_t*> CadesVerifyHash{nullptr};
    std::atomic<CadesFreeVerificationInfo_t*> CadesFreeVerificationInfo{nullptr};
    std::atomic<CadesSignHash_t*> CadesSignHash{nullptr};

    constexpr CryptoProApi() = default;
    // Test seam: a table that opens libraries from the given directories instead of
    // cspLibraryDirs(). The shipped instance never uses it.
    explicit CryptoProApi(std::vector<std::string> dirs);
    CryptoProApi(const CryptoProApi&) = delete;
    CryptoProApi& operator=(const CryptoProApi&) = delete;

    bool infoAvailable();
    bool cspAvailable();
    bool cadesAvailable();

    void loadCsp();    // caller holds mutex_
    void loadCades();  // caller holds mutex_

private:
    std::mutex mutex_;
    void* handles_[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    // Only the test constructor sets it; the list is kept for the life of the process, like
    // the libraries opened from it, so that the table stays trivially destructible.
    const std::vector<std::string>* testDirs_ = nullptr;

    void openLibrary(void*& handle, const char* first, const char* second);
    bool cspSlotsPresent() const;
};

CryptoProApi* cryptoApi();
