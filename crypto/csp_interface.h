// Binary interface of the CSP and CAdES libraries on 64-bit Linux (LP64), written from the
// published C interface. The host's loader and the soft CSP both compile against this one
// header; tests/crypto/csp_layout/csp_layout_test.cpp pins every size and offset independently.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef uint32_t ALG_ID;
typedef uint64_t HCRYPTPROV;
typedef uint64_t HCRYPTKEY;
typedef uint64_t HCRYPTHASH;
typedef void* HCRYPTMSG;
typedef void* HCERTSTORE;
typedef void* HCERTCHAINENGINE;
typedef void* HLOCAL;

struct CRYPT_DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
typedef CRYPT_DATA_BLOB CRYPT_INTEGER_BLOB;
typedef CRYPT_DATA_BLOB CERT_NAME_BLOB;
typedef CRYPT_DATA_BLOB CRYPT_OBJID_BLOB;
typedef CRYPT_DATA_BLOB CRYPT_HASH_BLOB;
typedef CRYPT_DATA_BLOB CERT_BLOB;

struct CRYPT_BIT_STRING_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    char* pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_STRING_BLOB PublicKey;
};

// 100 ns units since 1601-01-01 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

struct CERT_EXTENSION {
    char* pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};

// SerialNumber is little-endian (least significant byte first); Issuer and Subject hold DER Names.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_STRING_BLOB IssuerUniqueId;
    CRYPT_BIT_STRING_BLOB SubjectUniqueId;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HCERTSTORE hCertStore;
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

struct CERT_ISSUER_SERIAL_NUMBER {
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
};

struct CERT_ID {
    DWORD dwIdChoice;
    union {
        CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
        CRYPT_HASH_BLOB KeyId;
        CRYPT_HASH_BLOB HashId;
    };
};

struct CRYPT_ATTRIBUTE {
    char* pszObjId;
    DWORD cValue;
    CRYPT_DATA_BLOB* rgValue;
};

struct CMSG_SIGNER_ENCODE_INFO {
    DWORD cbSize;
    CERT_INFO* pCertInfo;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cAuthAttr;
    CRYPT_ATTRIBUTE* rgAuthAttr;
    DWORD cUnauthAttr;
    CRYPT_ATTRIBUTE* rgUnauthAttr;
};

struct CMSG_SIGNED_ENCODE_INFO {
    DWORD cbSize;
    DWORD cSigners;
    CMSG_SIGNER_ENCODE_INFO* rgSigners;
    DWORD cCertEncoded;
    CERT_BLOB* rgCertEncoded;
    DWORD cCrlEncoded;
    CRYPT_DATA_BLOB* rgCrlEncoded;
};

struct CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwSignerIndex;
    DWORD dwSignerType;
    void* pvSigner;
};

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    char** rgpszUsageIdentifier;
};

struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};

struct CERT_SIMPLE_CHAIN;  // opaque to the host

// Leading part only; the engine that allocates it may keep more behind it.
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    CERT_SIMPLE_CHAIN** rgpChain;
};
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;

typedef PCCERT_CONTEXT(GetSignerCertificateCallback)(void* arg, DWORD encoding, CERT_INFO* signerId,
                                                     HCERTSTORE msgStore);

struct CRYPT_SIGN_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cMsgCert;
    PCCERT_CONTEXT* rgpMsgCert;
    DWORD cMsgCrl;
    const void** rgpMsgCrl;
    DWORD cAuthAttr;
    CRYPT_ATTRIBUTE* rgAuthAttr;
    DWORD cUnauthAttr;
    CRYPT_ATTRIBUTE* rgUnauthAttr;
    DWORD dwFlags;
    DWORD dwInnerContentType;
};

struct CRYPT_VERIFY_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    HCRYPTPROV hCryptProv;
    GetSignerCertificateCallback* pfnGetSignerCertificate;
    void* pvGetArg;
};

struct CADES_SIGN_PARA {
    DWORD dwSize;
    DWORD dwCadesType;
    PCCERT_CONTEXT pSignerCert;
    const char* szHashAlgorithm;
    HCERTSTORE hAdditionalStore;
    void* pTspConnectionPara;
    void* pProxyPara;
    void* pCadesExtraPara;
};

struct CADES_SIGN_MESSAGE_PARA {
    DWORD dwSize;
    CRYPT_SIGN_MESSAGE_PARA* pSignMessagePara;
    CADES_SIGN_PARA* pCadesSignPara;
};

struct CADES_VERIFICATION_PARA {
    DWORD dwSize;
    DWORD dwReserved0;
    void* pReserved[5];
    DWORD dwCadesType;
    DWORD dwReserved1;
};

struct CADES_VERIFY_MESSAGE_PARA {
    DWORD dwSize;
    CRYPT_VERIFY_MESSAGE_PARA* pVerifyMessagePara;
    CADES_VERIFICATION_PARA* pCadesVerifyPara;
};

// Leading part only; the CAdES library owns the record and may keep more behind it.
struct CADES_VERIFICATION_INFO {
    DWORD dwSize;
    DWORD dwStatus;
    PCCERT_CONTEXT pSignerCert;
    FILETIME* pSigningTime;
};

// Key link of a certificate context (property 5): the provider whose key belongs to it.
struct CERT_KEY_CONTEXT {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
};

struct CRYPT_ENCRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    HCRYPTPROV hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void* pvEncryptionAuxInfo;
    DWORD dwFlags;
    DWORD dwInnerContentType;
};

struct CRYPT_DECRYPT_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgAndCertEncodingType;
    DWORD cCertStore;
    HCERTSTORE* rghCertStore;
    DWORD dwFlags;
};

// ---- Entry points: one function type each. Call sites and the soft CSP's definitions both
// use these types, so a signature mismatch fails to compile.
typedef BOOL(CryptAcquireContextA_t)(HCRYPTPROV* out, const char* container, const char* provider, DWORD provType,
                                     DWORD flags);
typedef BOOL(CryptReleaseContext_t)(HCRYPTPROV prov, DWORD flags);
typedef BOOL(CryptGetProvParam_t)(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* len, DWORD flags);
typedef BOOL(CryptSetProvParam_t)(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);
typedef BOOL(CryptGetUserKey_t)(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* out);
typedef BOOL(CryptDestroyKey_t)(HCRYPTKEY key);
typedef BOOL(CryptGetKeyParam_t)(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* len, DWORD flags);
typedef BOOL(CryptExportPublicKeyInfo_t)(HCRYPTPROV prov, DWORD keySpec, DWORD encoding, CERT_PUBLIC_KEY_INFO* info,
                                         DWORD* len);
typedef BOOL(CryptImportPublicKeyInfo_t)(HCRYPTPROV prov, DWORD encoding, CERT_PUBLIC_KEY_INFO* info, HCRYPTKEY* out);
typedef BOOL(CryptCreateHash_t)(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* out);
typedef BOOL(CryptDestroyHash_t)(HCRYPTHASH hash);
typedef BOOL(CryptSetHashParam_t)(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
typedef BOOL(CryptHashData_t)(HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD flags);
typedef BOOL(CryptGetHashParam_t)(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* len, DWORD flags);
typedef BOOL(CryptSignHashA_t)(HCRYPTHASH hash, DWORD keySpec, const char* description, DWORD flags, BYTE* sig,
                               DWORD* len);
typedef BOOL(CryptVerifySignatureA_t)(HCRYPTHASH hash, const BYTE* sig, DWORD len, HCRYPTKEY pub,
                                      const char* description, DWORD flags);
typedef HCRYPTMSG(CryptMsgOpenToEncode_t)(DWORD encoding, DWORD flags, DWORD msgType, const void* encodeInfo,
                                          char* innerContentOid, void* streamInfo);
typedef HCRYPTMSG(CryptMsgOpenToDecode_t)(DWORD encoding, DWORD flags, DWORD msgType, HCRYPTPROV prov,
                                          CERT_INFO* recipient, void* streamInfo);
typedef BOOL(CryptMsgUpdate_t)(HCRYPTMSG msg, const BYTE* data, DWORD len, BOOL final);
typedef BOOL(CryptMsgClose_t)(HCRYPTMSG msg);
typedef BOOL(CryptMsgGetParam_t)(HCRYPTMSG msg, DWORD param, DWORD index, void* data, DWORD* len);
typedef BOOL(CryptMsgControl_t)(HCRYPTMSG msg, DWORD flags, DWORD ctrlType, const void* para);
typedef PCCERT_CONTEXT(CertCreateCertificateContext_t)(DWORD encoding, const BYTE* der, DWORD len);
typedef BOOL(CertFreeCertificateContext_t)(PCCERT_CONTEXT cert);
typedef HCERTSTORE(CertOpenStore_t)(const char* storeProvider, DWORD encoding, HCRYPTPROV prov, DWORD flags,
                                    const void* para);
typedef HCERTSTORE(CertOpenSystemStoreA_t)(HCRYPTPROV prov, const char* name);
typedef BOOL(CertCloseStore_t)(HCERTSTORE store, DWORD flags);
typedef BOOL(CertAddCertificateContextToStore_t)(HCERTSTORE store, PCCERT_CONTEXT cert, DWORD disposition,
                                                 PCCERT_CONTEXT* out);
typedef PCCERT_CONTEXT(CertFindCertificateInStore_t)(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                                     const void* para, PCCERT_CONTEXT previous);
typedef BOOL(CryptAcquireCertificatePrivateKey_t)(PCCERT_CONTEXT cert, DWORD flags, void* para, HCRYPTPROV* out,
                                                  DWORD* keySpec, BOOL* callerMustFree);
typedef BOOL(CertGetCertificateChain_t)(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, FILETIME* time,
                                        HCERTSTORE additional, CERT_CHAIN_PARA* para, DWORD flags, void* reserved,
                                        PCCERT_CHAIN_CONTEXT* out);
typedef void(CertFreeCertificateChain_t)(PCCERT_CHAIN_CONTEXT chain);
typedef void(CertFreeCertificateChainEngine_t)(HCERTCHAINENGINE engine);
typedef DWORD(CertNameToStrA_t)(DWORD encoding, CERT_NAME_BLOB* name, DWORD strType, char* out, DWORD len);
typedef BOOL(CertGetCertificateContextProperty_t)(PCCERT_CONTEXT cert, DWORD propId, void* data, DWORD* len);
typedef BOOL(CertSetCertificateContextProperty_t)(PCCERT_CONTEXT cert, DWORD propId, DWORD flags, const void* data);
// Two-call pattern on the result; the size a null buffer asks for may exceed what is written.
typedef BOOL(CryptEncryptMessage_t)(CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD recipientCount, PCCERT_CONTEXT* recipients,
                                    const BYTE* content, DWORD contentLen, BYTE* encrypted, DWORD* encryptedLen);
// The stores' certificates with a key link are tried as recipients; the one that opened it
// comes back in `xchgCert` when that is not null (freed by the caller).
typedef BOOL(CryptDecryptMessage_t)(CRYPT_DECRYPT_MESSAGE_PARA* para, const BYTE* encrypted, DWORD encryptedLen,
                                    BYTE* decrypted, DWORD* decryptedLen, PCCERT_CONTEXT* xchgCert);
typedef const void*(CryptFindOIDInfo_t)(DWORD keyType, void* key, DWORD groupId);
typedef DWORD(GetLastError_t)(void);
// With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really a char** receiving a
// LocalFree-able text.
typedef DWORD(FormatMessageA_t)(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer,
                                DWORD size, void* arguments);
typedef HLOCAL(LocalFree_t)(HLOCAL mem);
typedef BOOL(FileTimeToSystemTime_t)(const FILETIME* ft, SYSTEMTIME* st);
// The blob and its bytes are LocalFree-able.
typedef BOOL(CadesSignHash_t)(CADES_SIGN_MESSAGE_PARA* para, const BYTE* hash, DWORD hashLen, const char* contentType,
                              CRYPT_DATA_BLOB** out);
typedef BOOL(CadesVerifyHash_t)(CADES_VERIFY_MESSAGE_PARA* para, DWORD signerIndex, const BYTE* sig, DWORD sigLen,
                                const BYTE* hash, DWORD hashLen, CRYPT_ALGORITHM_IDENTIFIER* hashAlg,
                                CADES_VERIFICATION_INFO** out);
typedef BOOL(CadesFreeVerificationInfo_t)(CADES_VERIFICATION_INFO* info);

}  // extern "C"

// ---- Constants
namespace csp {

inline constexpr const char* kProviderName = "Crypto-Pro GOST R 34.10-2012 Cryptographic Service Provider";
inline constexpr DWORD PROV_GOST_2012_256 = 80;

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
inline constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// CryptAcquireContextA flags
inline constexpr DWORD CRYPT_SILENT = 0x00000040;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

// Provider parameters
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 36;
inline constexpr DWORD PP_VERSION_EX = 138;  // 20 bytes, two 32-bit build numbers first
inline constexpr DWORD CRYPT_FIRST = 0x01;
inline constexpr DWORD CRYPT_NEXT = 0x02;
inline constexpr DWORD CRYPT_FQCN = 0x10;

inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr DWORD KP_CERTIFICATE = 26;

inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_OID = 10;

inline constexpr ALG_ID CALG_GR3411 = 0x801E;
inline constexpr ALG_ID CALG_GR3411_2012_256 = 0x8021;
inline constexpr ALG_ID CALG_GR3411_2012_512 = 0x8022;

inline constexpr const char* szOID_GR3410_2001 = "1.2.643.2.2.19";
inline constexpr const char* szOID_GR3410_2012_256 = "1.2.643.7.1.1.1.1";
inline constexpr const char* szOID_GR3410_2012_512 = "1.2.643.7.1.1.1.2";
inline constexpr const char* szOID_GR3411 = "1.2.643.2.2.9";
inline constexpr const char* szOID_GR3411_2012_256 = "1.2.643.7.1.1.2.2";
inline constexpr const char* szOID_GR3411_2012_512 = "1.2.643.7.1.1.2.3";
inline constexpr const char* szOID_GR3411_94_CryptoProParamSet = "1.2.643.2.2.30.1";
inline constexpr const char* szOID_RSA_data = "1.2.840.113549.1.7.1";
inline constexpr const char* szOID_RSA_envelopedData = "1.2.840.113549.1.7.3";
// Content encryption: GOST 28147-89 (CFB, RFC 4490) and Kuznyechik CTR-ACPKM with OMAC.
inline constexpr const char* szOID_CP_GOST_28147 = "1.2.643.2.2.21";
inline constexpr const char* szOID_KUZNYECHIK_CTR_ACPKM_OMAC = "1.2.643.7.1.1.5.2.2";

// Messages
inline constexpr DWORD CMSG_SIGNED = 2;
inline constexpr DWORD CMSG_DETACHED_FLAG = 0x00000004;
inline constexpr DWORD CMSG_CONTENT_PARAM = 2;
inline constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
inline constexpr DWORD CMSG_CERT_COUNT_PARAM = 11;
inline constexpr DWORD CMSG_CERT_PARAM = 12;
inline constexpr DWORD CMSG_ENCODED_MESSAGE = 29;
inline constexpr DWORD CMSG_SIGNER_CERT_ID_PARAM = 38;
inline constexpr DWORD CMSG_CTRL_ADD_SIGNER = 6;
inline constexpr DWORD CMSG_CTRL_ADD_CERT = 10;
inline constexpr DWORD CMSG_CTRL_VERIFY_SIGNATURE_EX = 19;
inline constexpr DWORD CMSG_VERIFY_SIGNER_CERT = 2;

// Certificates and stores
inline constexpr uintptr_t CERT_STORE_PROV_MEMORY = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD CERT_KEY_CONTEXT_PROP_ID = 5;
inline constexpr DWORD CERT_FIND_CERT_ID = 0x00100000;
inline constexpr DWORD CERT_ID_ISSUER_SERIAL_NUMBER = 1;
inline constexpr DWORD CERT_ID_KEY_IDENTIFIER = 2;
inline constexpr DWORD CERT_ID_SHA1_HASH = 3;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;

// Chain trust error bits
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_NESTED = 0x00000002;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
inline constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
inline constexpr DWORD CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x00000200;
inline constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
inline constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x00000800;
inline constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x00001000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT = 0x00002000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x00004000;
inline constexpr DWORD CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x00008000;
inline constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;
inline constexpr DWORD CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY = 0x02000000;
inline constexpr DWORD CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x04000000;

// CAdES
inline constexpr DWORD CADES_BES = 1;

// FormatMessageA
inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// Error codes (HRESULT style)
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr DWORD CRYPT_E_UNKNOWN_ALGO = 0x80091002;
inline constexpr DWORD CRYPT_E_INVALID_MSG_TYPE = 0x80091004;
inline constexpr DWORD CRYPT_E_HASH_VALUE = 0x80091007;
inline constexpr DWORD CRYPT_E_RECIPIENT_NOT_FOUND = 0x8009100B;
inline constexpr DWORD CRYPT_E_SIGNER_NOT_FOUND = 0x8009100E;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD E_INVALIDARG = 0x80070057;
inline constexpr DWORD ERROR_MORE_DATA = 0x000000EA;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 0x00000103;

}  // namespace csp
