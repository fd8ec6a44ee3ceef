// Shared core of the soft CSP libraries. It lives in one shared library
// (libsoftcsp-core.so) that the five vendor-named libraries link, so that the last error,
// the handle tables and the fault counters exist once per process.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "csp_interface.h"

namespace softcsp {

// Last error, per thread.
void setLastError(DWORD code);
DWORD getLastError();

// Fault injection for tests. SOFTCSP_FAULT holds comma-separated rules
// "EntryPoint:code[:n]" (code in hex or decimal; n = fail only the n-th call, counted from 1).
// Every entry point calls this first; when it returns true the last error is already set and
// the entry point fails the way it normally fails (FALSE, null, ...).
bool faultHit(const char* entryPoint);

// OpenSSL with the GOST engine loaded and registered, once per process. Null if unavailable.
ENGINE* gostEngine();

// SOFTCSP_HOME, or $HOME/.softcsp. Created on first use by the tool, never by the libraries.
std::string homeDir();

// ---- Provider contexts (owned by libcapi10, usable from every library)
bool providerValid(HCRYPTPROV prov);
// The private key of the context's container, once its PIN has been accepted in this
// process (or when it has none). Borrowed; valid while the context lives. Sets the last
// error (NTE_BAD_KEYSET, NTE_NO_KEY, SCARD_W_WRONG_CHV) and returns null otherwise.
EVP_PKEY* providerPrivateKey(HCRYPTPROV prov, DWORD keySpec);
// Opens a context for the container that the personal store "MY" links to this certificate.
// CRYPT_E_NO_KEY_PROPERTY when the certificate has no link.
bool acquireProviderForCertificate(const unsigned char* der, size_t len, HCRYPTPROV* out, DWORD* keySpec);
// Releases a context opened by any library.
bool releaseProvider(HCRYPTPROV prov);

// ---- Stores on disk: DER blobs. "MY" (personal), "ROOT" (trusted roots), "CA" (intermediates).
std::vector<std::string> storeCertificates(const std::string& storeName);
std::vector<std::string> revocationLists();

// Memory handed to callers that release it with LocalFree.
void* localAlloc(size_t size);
void localFree(void* mem);

// Digests by CryptoAPI algorithm id (0x801E, 0x8021, 0x8022) or hash OID text.
const EVP_MD* digestByAlgId(ALG_ID alg);
const EVP_MD* digestByOid(const char* oid);

// SubjectPublicKeyInfo DER <-> CERT_PUBLIC_KEY_INFO laid out in one caller buffer
// (the record first, its pointers into the same buffer).
bool publicKeyInfoSize(const std::string& spkiDer, DWORD* size);
bool writePublicKeyInfo(const std::string& spkiDer, CERT_PUBLIC_KEY_INFO* out, DWORD size);
std::string publicKeyInfoToSpki(const CERT_PUBLIC_KEY_INFO* info);  // empty on failure

}  // namespace softcsp
