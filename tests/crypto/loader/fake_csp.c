/* A stand-in for one CSP or CAdES library: exports the entry points of the groups it is
   built with. Every function returns the library's id; only GetLastError is ever called
   (its type matches), the others are compared by address. */
typedef unsigned int DWORD;

#define FAKE(name) \
    __attribute__((visibility("default"))) DWORD name(void) { return FAKE_ID; }

#ifdef GROUP_SSP
FAKE(CryptAcquireContextA)
FAKE(CryptGetProvParam)
FAKE(CryptReleaseContext)
FAKE(CryptSetProvParam)
FAKE(CryptGetUserKey)
FAKE(CryptGetKeyParam)
FAKE(CryptCreateHash)
FAKE(CryptHashData)
FAKE(CryptGetHashParam)
FAKE(CryptMsgOpenToDecode)
#endif
#ifdef GROUP_INFO
FAKE(CryptAcquireContextA)
FAKE(CryptGetProvParam)
FAKE(CryptReleaseContext)
#endif
#ifdef GROUP_CAPI10
FAKE(CryptMsgUpdate)
FAKE(CryptMsgGetParam)
FAKE(CertCreateCertificateContext)
FAKE(CertGetCertificateChain)
FAKE(CertOpenSystemStoreA)
FAKE(CertFindCertificateInStore)
FAKE(CryptAcquireCertificatePrivateKey)
FAKE(CryptExportPublicKeyInfo)
FAKE(CryptSetHashParam)
FAKE(CryptSignHashA)
#endif
#ifdef GROUP_CAPI20
FAKE(CryptImportPublicKeyInfo)
FAKE(CryptVerifySignatureA)
FAKE(CryptMsgOpenToEncode)
FAKE(CryptMsgControl)
FAKE(CertOpenStore)
FAKE(CertAddCertificateContextToStore)
FAKE(CryptDestroyKey)
FAKE(CertFreeCertificateContext)
FAKE(CryptDestroyHash)
FAKE(CryptMsgClose)
#endif
#ifdef GROUP_RDRSUP
FAKE(CertCloseStore)
FAKE(CertFreeCertificateChain)
FAKE(CertFreeCertificateChainEngine)
FAKE(FormatMessageA)
FAKE(LocalFree)
FAKE(FileTimeToSystemTime)
FAKE(CertNameToStrA)
FAKE(CertGetCertificateContextProperty)
#endif
#ifdef WITH_FIND_OID
FAKE(CryptFindOIDInfo)
#endif
#ifdef WITH_GET_LAST_ERROR
FAKE(GetLastError)
#endif
#ifdef WITH_ENVELOPE
FAKE(CryptEncryptMessage)
FAKE(CryptDecryptMessage)
FAKE(CertSetCertificateContextProperty)
#endif
#ifdef GROUP_CADES
FAKE(CadesVerifyHash)
FAKE(CadesFreeVerificationInfo)
#endif
#ifdef WITH_CADES_SIGN_HASH
FAKE(CadesSignHash)
#endif
