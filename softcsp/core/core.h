// Shared core of the soft CSP libraries. It lives in one shared library
// (libsoftcsp-core.so) that the five vendor-named libraries link, so that the last error,
// the handle tables and the fault counters exist once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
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

// What a failed call leaves in the caller's out-parameter for a handle: nothing, by default
// (the caller's value stays). With SOFTCSP_STRICT=1 (read on every call) it is filled with
// kPoison, a value never handed out; a release entry point given it refuses it and, in that
// mode, ends the process with a message on standard error, so that a caller releasing what a
// failed call left behind is caught at once.
inline constexpr uint64_t kPoison = 0x0BADC0DEDEADBEEFull;
bool strictMode();
template <class H>
H poisonValue() {
    if constexpr (std::is_pointer_v<H>) {
        return reinterpret_cast<H>(static_cast<uintptr_t>(kPoison));
    } else {
        return static_cast<H>(kPoison);
    }
}
template <class H>
void leaveFailed(H* out) {
    if (out != nullptr && strictMode()) *out = poisonValue<H>();
}
// The value into the out-parameter when the call succeeded, else leaveFailed. Returns ok.
template <class H>
BOOL handOut(H* out, H value, bool ok) {
    if (ok) {
        if (out != nullptr) *out = value;
        return 1;
    }
    leaveFailed(out);
    return 0;
}
// Called first by every release entry point with the value it was given.
void refusePoison(uint64_t value, const char* entryPoint);
template <class H>
void refusePoison(H value, const char* entryPoint) {
    if constexpr (std::is_pointer_v<H>) {
        refusePoison(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)), entryPoint);
    } else {
        refusePoison(static_cast<uint64_t>(value), entryPoint);
    }
}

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
// Opens a context for the container in that directory (a key link of the personal store
// "MY"); NTE_BAD_KEYSET when it is gone.
bool acquireProviderForContainerDir(const std::string& dirName, HCRYPTPROV* out, DWORD* keySpec);
// Releases a context opened by any library.
bool releaseProvider(HCRYPTPROV prov);

// ---- Stores on disk: DER blobs. "MY" (personal), "ROOT" (trusted roots), "CA" (intermediates).
std::vector<std::string> storeCertificates(const std::string& storeName);
std::vector<std::string> revocationLists();

// Memory handed to callers that release it with LocalFree.
void* localAlloc(size_t size);
void localFree(void* mem);
// As localFree; false (nothing freed) for a pointer localAlloc did not hand out or already took back.
bool localFreeChecked(void* mem);

// Digests by CryptoAPI algorithm id (0x801E, 0x8021, 0x8022) or hash OID text.
const EVP_MD* digestByAlgId(ALG_ID alg);
const EVP_MD* digestByOid(const char* oid);

// SubjectPublicKeyInfo DER <-> CERT_PUBLIC_KEY_INFO laid out in one caller buffer
// (the record first, its pointers into the same buffer).
bool publicKeyInfoSize(const std::string& spkiDer, DWORD* size);
bool writePublicKeyInfo(const std::string& spkiDer, CERT_PUBLIC_KEY_INFO* out, DWORD size);
std::string publicKeyInfoToSpki(const CERT_PUBLIC_KEY_INFO* info);  // empty on failure


// ---- Additions shared by the soft CSP libraries and the tool.

// Codes of our own beyond csp_interface.h's list.
inline constexpr DWORD SCARD_E_NO_SUCH_CERTIFICATE = 0x8010002C;  // key has no certificate
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;

// Windows-1251 <-> UTF-8 through iconv. False when a character has no counterpart.
bool utf8ToCp1251(const std::string& in, std::string* out);
bool cp1251ToUtf8(const std::string& in, std::string* out);

// Whole-file helpers; writes go through a temporary file and rename.
bool readFile(const std::string& path, std::string* out);
bool writeFile(const std::string& path, const std::string& data, int mode = 0600);
bool makeDirs(const std::string& path);  // mkdir -p, mode 0700

std::string toHex(const std::string& bytes);  // lower case
bool fromHex(const std::string& hex, std::string* out);

// Key algorithm names of the tool and the public-key OIDs they map to.
enum class KeyAlg { Gost2012_256, Gost2012_512, Gost2001 };
bool keyAlgByName(const std::string& name, KeyAlg* out);
const char* keyAlgName(KeyAlg alg);
const char* keyAlgOid(KeyAlg alg);
// Public-key OID of an EVP key ("" when not GOST).
std::string publicKeyOid(const EVP_PKEY* key);
// The hash that signs with this key (GOST R 34.11-94 / 2012-256 / 2012-512), null if none.
const EVP_MD* signingDigestForKey(const EVP_PKEY* key);
// Raw GOST signature over a digest in the CMS order (s || r, big-endian) and its check.
bool signDigest(EVP_PKEY* key, const std::string& digest, std::string* sig);
bool verifyDigest(EVP_PKEY* key, const std::string& digest, const std::string& sig);

// ---- Key containers on disk. Names are Windows-1251 bytes.
struct Container {
    std::string name;  // Windows-1251
    std::string dir;   // full path of its directory
    std::string id;    // four hex digits, part of the unique name; new on every creation
    KeyAlg alg = KeyAlg::Gost2012_256;
    bool hasPin = false;
    std::string issuerDir;  // directory name of the issuing container ("" when self-signed)
};
std::string containersDir();
std::vector<Container> listContainers();  // sorted by name bytes
// Plain, fully qualified (\\.\READER\name) or unique name.
bool findContainer(const std::string& anyForm, Container* out);
bool findContainerByName(const std::string& name, Container* out);
std::string fullyQualifiedName(const Container& c);  // \\.\HDIMAGE\name
std::string uniqueName(const Container& c);          // HDIMAGE\\name.000\ID
// DER certificate stored with the exchange key; false when there is none.
bool containerCertificate(const Container& c, std::string* der);
// Private key with the PIN (Windows-1251); any PIN opens a container without one.
// Null with the last error set (SCARD_W_WRONG_CHV, NTE_BAD_KEYSET) otherwise. Caller frees.
EVP_PKEY* loadContainerKey(const Container& c, const std::string& pin);
EVP_PKEY* containerPublicKey(const Container& c);  // caller frees; null on failure
// Creates the directory and files of a new container (replaces nothing: false if it exists).
bool createContainer(const std::string& name, EVP_PKEY* key, KeyAlg alg, const std::string& pin,
                     const std::string& certDer, const std::string& issuerDir, Container* out);
bool setContainerCertificate(const Container& c, const std::string& certDer);
bool removeContainer(const Container& c);

// ---- Stores and revocation lists on disk.
std::string storeDir(const std::string& storeName);
// Adds a DER certificate; with a container, "MY" links it to that container's key.
bool addToStore(const std::string& storeName, const std::string& der, const Container* link);
bool removeFromStore(const std::string& storeName, const std::string& der);
// Directory name of the container that "MY" links to this certificate, or "".
std::string linkedContainerDir(const std::string& der);
std::string crlDir();
bool publishCrl(const std::string& issuerDirName, const std::string& der);

// ---- Provider contexts (implementation behind libcapi10's entry points).
bool acquireProvider(HCRYPTPROV* out, const char* container, const char* provider, DWORD provType, DWORD flags);
// The container behind a context; false for a verification context or a bad handle.
bool providerContainer(HCRYPTPROV prov, Container* out);
// PIN check (Windows-1251 bytes); unlocks the container's key in this process when it fits.
bool providerSetPin(HCRYPTPROV prov, const std::string& pin);
// Container enumeration of a context: `first` restarts it. Gives the current entry without
// moving on (so a size query repeats it); false with ERROR_NO_MORE_ITEMS at the end.
bool providerEnumCurrent(HCRYPTPROV prov, bool first, Container* out);
void providerEnumAdvance(HCRYPTPROV prov);

}  // namespace softcsp
