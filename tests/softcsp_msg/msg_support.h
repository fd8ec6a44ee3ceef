// The soft CSP's libraries loaded by full path, as the host loads them, plus one soft CSP home
// shared by the tests of this executable and helpers that run the openssl command line.
#pragma once

#include <string>
#include <vector>

#include "csp_interface.h"
#include "softcsp_home.h"

namespace msgtest {

struct Csp {
    CryptAcquireContextA_t* CryptAcquireContextA;
    CryptReleaseContext_t* CryptReleaseContext;
    CryptSetProvParam_t* CryptSetProvParam;
    CryptGetUserKey_t* CryptGetUserKey;
    CryptDestroyKey_t* CryptDestroyKey;
    CryptGetKeyParam_t* CryptGetKeyParam;
    CryptCreateHash_t* CryptCreateHash;
    CryptHashData_t* CryptHashData;
    CryptGetHashParam_t* CryptGetHashParam;
    CryptDestroyHash_t* CryptDestroyHash;
    CryptMsgOpenToEncode_t* CryptMsgOpenToEncode;
    CryptMsgOpenToDecode_t* CryptMsgOpenToDecode;
    CryptMsgUpdate_t* CryptMsgUpdate;
    CryptMsgGetParam_t* CryptMsgGetParam;
    CryptMsgControl_t* CryptMsgControl;
    CryptMsgClose_t* CryptMsgClose;
    CertCreateCertificateContext_t* CertCreateCertificateContext;
    CertFreeCertificateContext_t* CertFreeCertificateContext;
    CertOpenStore_t* CertOpenStore;
    CertOpenSystemStoreA_t* CertOpenSystemStoreA;
    CertCloseStore_t* CertCloseStore;
    CertAddCertificateContextToStore_t* CertAddCertificateContextToStore;
    CertFindCertificateInStore_t* CertFindCertificateInStore;
    CryptAcquireCertificatePrivateKey_t* CryptAcquireCertificatePrivateKey;
    CertGetCertificateChain_t* CertGetCertificateChain;
    CertFreeCertificateChain_t* CertFreeCertificateChain;
    CertNameToStrA_t* CertNameToStrA;
    CertGetCertificateContextProperty_t* CertGetCertificateContextProperty;
    GetLastError_t* GetLastError;
    LocalFree_t* LocalFree;
    CadesSignHash_t* CadesSignHash;
    CadesVerifyHash_t* CadesVerifyHash;
    CadesFreeVerificationInfo_t* CadesFreeVerificationInfo;
};

// Loaded once; every slot is checked to be present.
const Csp& api();

// The home of this test executable (SOFTCSP_HOME is set to it), with containers:
//   "alice" GOST 2012-256, PIN "1111"; "bob" GOST 2012-512, no PIN; "carol" GOST 2001, no PIN.
const testsupport::SoftCspHome& home();
// Files next to the home's containers, made for the openssl command line.
std::string certPem(const std::string& container);  // certificate, PEM
std::string keyPem(const std::string& container);   // private key, PEM
std::string scratch(const std::string& name);       // a path in the home for test files

using testsupport::readFile;
void writeFile(const std::string& path, const std::string& bytes);
// Runs a shell command; returns its exit status; standard output and error in *out if given.
int sh(const std::string& command, std::string* out = nullptr);
// `openssl cms -verify` of a DER message; detached when content is given. True when it passes.
bool opensslVerifies(const std::string& messagePath, const std::string& contentPath, std::string* out = nullptr);

// An open provider context of a container with its PIN given, its certificate's context made
// from the key's bytes, and the same certificate as found in "MY" (with its key link).
struct Signer {
    HCRYPTPROV prov = 0;
    PCCERT_CONTEXT cert = nullptr;
    PCCERT_CONTEXT personal = nullptr;
    std::string certDer;
    Signer(const std::string& container, const std::string& pin);
    ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;
    CMSG_SIGNER_ENCODE_INFO encodeInfo() const;
};

// The personal store's context of a certificate, found by issuer and serial; null if none.
PCCERT_CONTEXT findInPersonalStore(PCCERT_CONTEXT cert);

// Hash OID of a certificate's key algorithm.
const char* hashOidFor(PCCERT_CONTEXT cert);

// A new message signed through CryptMsgOpenToEncode, content fed in `parts` updates.
std::string sign(const Signer& s, const std::string& content, bool detached, size_t parts = 1);
// Reads a message parameter with the two-call pattern; false when a call fails.
bool getParam(HCRYPTMSG msg, DWORD param, DWORD index, std::string* out);

}  // namespace msgtest
