/*
 * Loads the CSP libraries into one table of entry points, builds one home of three containers and
 * wraps the signing and openssl steps that the tests share. Table and home are made on first use
 * and then kept for the life of the process. A Signer touches them in that order and opens one
 * container; sign() takes its encodeInfo() and returns the encoded message, which
 * opensslVerifies() can check once it is in a file. Setup errors are thrown, while failed signing
 * and failed openssl checks are recorded as test failures.
 */
#include "msg_support.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace msgtest {

namespace {

// The first library in load order that gives the name wins. Throwing on a miss stops the setup
// instead of leaving a null slot that would crash when called.
void* lookup(const std::vector<void*>& libs, const char* name) {
    for (void* h : libs)
        if (void* p = dlsym(h, name)) return p;
    throw std::runtime_error(std::string("missing entry point ") + name);
}

Csp load() {
    std::vector<void*> libs;
    for (const char* name : {"libssp.so", "libcapi10.so", "libcapi20.so", "librdrsup.so", "libcades.so"}) {
        std::string path = std::string(KELVRA_SOFTCSP_LIB_DIR) + "/" + name;
        // RTLD_NOW resolves function references at once, so a broken dependency shows here and not
        // in the middle of a test; RTLD_GLOBAL offers the symbols to the libraries loaded later.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (h == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
        libs.push_back(h);
    }
    Csp c{};
// The slot's name doubles as the exported symbol's name. A slot added to Csp needs its own line
// below, or it stays null from the initialization above.
#define MT_SLOT(name) c.name = reinterpret_cast<decltype(c.name)>(lookup(libs, #name))
    MT_SLOT(CryptAcquireContextA);
    MT_SLOT(CryptReleaseContext);
    MT_SLOT(CryptSetProvParam);
    MT_SLOT(CryptGetUserKey);
    MT_SLOT(CryptDestroyKey);
    MT_SLOT(CryptGetKeyParam);
    MT_SLOT(CryptCreateHash);
    MT_SLOT(CryptHashData);
    MT_SLOT(CryptGetHashParam);
    MT_SLOT(CryptDestroyHash);
    MT_SLOT(CryptMsgOpenToEncode);
    MT_SLOT(CryptMsgOpenToDecode);
    MT_SLOT(CryptMsgUpdate);
    MT_SLOT(CryptMsgGetParam);
    MT_SLOT(CryptMsgControl);
    MT_SLOT(CryptMsgClose);
    MT_SLOT(CertCreateCertificateContext);
    MT_SLOT(CertFreeCertificateContext);
    MT_SLOT(CertOpenStore);
    MT_SLOT(CertOpenSystemStoreA);
    MT_SLOT(CertCloseStore);
    MT_SLOT(CertAddCertificateContextToStore);
    MT_SLOT(CertFindCertificateInStore);
    MT_SLOT(CryptAcquireCertificatePrivateKey);
    MT_SLOT(CertGetCertificateChain);
    MT_SLOT(CertFreeCertificateChain);
    MT_SLOT(CertNameToStrA);
    MT_SLOT(CertGetCertificateContextProperty);
    MT_SLOT(GetLastError);
    MT_SLOT(LocalFree);
    MT_SLOT(CadesSignHash);
    MT_SLOT(CadesVerifyHash);
    MT_SLOT(CadesFreeVerificationInfo);
#undef MT_SLOT
    return c;
}

void fillHome(testsupport::SoftCspHome* h) {
    ::setenv("SOFTCSP_HOME", h->dir().c_str(), 1);
    h->createContainer("alice", {"--pin", "1111", "--subject", "CN=Alice,O=Kelvra,C=RU"});
    h->createContainer("bob", {"--alg", "gost2012-512", "--subject", "CN=Bob,O=Kelvra,C=RU"});
    h->createContainer("carol", {"--alg", "gost2001", "--subject", "CN=Carol,C=RU"});
    for (const char* name : {"alice", "bob", "carol"}) {
        std::string der = h->dir() + "/" + name + ".der";
        h->mustTool({"export-cert", name, der});
        std::vector<std::string> keyArgs{"export-key", name, h->dir() + "/" + name + ".key"};
        if (std::string(name) == "alice") keyArgs.insert(keyArgs.end(), {"--pin", "1111"});
        h->mustTool(keyArgs);
        sh("openssl x509 -inform DER -in " + der + " -out " + h->dir() + "/" + name + ".pem");
    }
}

}  // namespace

const Csp& api() {
    static const Csp c = load();
    return c;
}

const testsupport::SoftCspHome& home() {
    // One home for the process, removed at exit.
    struct Shared {
        testsupport::SoftCspHome home;
        Shared() { fillHome(&home); }
    };
    static Shared shared;
    return shared.home;
}

std::string certPem(const std::string& container) { return home().dir() + "/" + container + ".pem"; }
std::string keyPem(const std::string& container) { return home().dir() + "/" + container + ".key"; }
std::string scratch(const std::string& name) { return home().dir() + "/" + name; }

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

int sh(const std::string& command, std::string* out) {
    std::string full = command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // The output is read to its end first, as closing the pipe early would cut it off and could
    // end the child with SIGPIPE. A child killed by a signal gives -1, the same as a failed
    // popen().
    int status = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool opensslVerifies(const std::string& messagePath, const std::string& contentPath, std::string* out) {
    // -noverify leaves out the check of the signer's certificate chain, not that of the signature.
    std::string cmd = "openssl cms -verify -engine gost -binary -inform DER -noverify -in " + messagePath;
    if (!contentPath.empty()) cmd += " -content " + contentPath;
    cmd += " -out " + messagePath + ".out";
    std::string text;
    int rc = sh(cmd, &text);
    if (out) *out = readFile(messagePath + ".out");
    if (rc != 0) ADD_FAILURE() << cmd << "\n" << text;
    return rc == 0;
}

Signer::Signer(const std::string& container, const std::string& pin) {
    const Csp& c = api();
    // Called for its effect alone: the first call sets SOFTCSP_HOME and creates the containers,
    // which must precede opening one.
    home();
    if (!c.CryptAcquireContextA(&prov, container.c_str(), csp::kProviderName, csp::PROV_GOST_2012_256,
                                csp::CRYPT_SILENT))
        throw std::runtime_error("cannot open container " + container);
    if (!c.CryptSetProvParam(prov, csp::PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()), 0))
        throw std::runtime_error("PIN refused for " + container);
    HCRYPTKEY key = 0;
    DWORD len = 0;
    if (!c.CryptGetUserKey(prov, csp::AT_KEYEXCHANGE, &key)) throw std::runtime_error("no key in " + container);
    c.CryptGetKeyParam(key, csp::KP_CERTIFICATE, nullptr, &len, 0);
    certDer.resize(len);
    if (!c.CryptGetKeyParam(key, csp::KP_CERTIFICATE, reinterpret_cast<BYTE*>(&certDer[0]), &len, 0))
        throw std::runtime_error("no certificate in " + container);
    certDer.resize(len);
    c.CryptDestroyKey(key);
    cert = c.CertCreateCertificateContext(csp::kEncoding, reinterpret_cast<const BYTE*>(certDer.data()),
                                          static_cast<DWORD>(certDer.size()));
    if (cert == nullptr) throw std::runtime_error("certificate of " + container + " does not parse");
    personal = findInPersonalStore(cert);
}

Signer::~Signer() {
    api().CertFreeCertificateContext(personal);
    api().CertFreeCertificateContext(cert);
    api().CryptReleaseContext(prov, 0);
}

PCCERT_CONTEXT findInPersonalStore(PCCERT_CONTEXT cert) {
    const Csp& c = api();
    HCERTSTORE my = c.CertOpenSystemStoreA(0, "MY");
    if (my == nullptr) return nullptr;
    CERT_ID id{};
    id.dwIdChoice = csp::CERT_ID_ISSUER_SERIAL_NUMBER;
    // Issuer and serial are borrowed from cert, so it has to stay alive until the search returns.
    id.IssuerSerialNumber.Issuer = cert->pCertInfo->Issuer;
    id.IssuerSerialNumber.SerialNumber = cert->pCertInfo->SerialNumber;
    PCCERT_CONTEXT found = c.CertFindCertificateInStore(my, csp::kEncoding, 0, csp::CERT_FIND_CERT_ID, &id, nullptr);
    // Closing with flags 0 leaves a context taken from the store usable, so the result outlives
    // the store handle. The caller frees it.
    c.CertCloseStore(my, 0);
    return found;
}

const char* hashOidFor(PCCERT_CONTEXT cert) {
    // Compared by content, not by pointer. bob's key gives the 512-bit hash, carol's the older
    // GOST hash, and any other algorithm, alice's included, falls through to the 256-bit one.
    std::string alg = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    if (alg == csp::szOID_GR3410_2012_512) return csp::szOID_GR3411_2012_512;
    if (alg == csp::szOID_GR3410_2001) return csp::szOID_GR3411;
    return csp::szOID_GR3411_2012_256;
}

CMSG_SIGNER_ENCODE_INFO Signer::encodeInfo() const {
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = sizeof si;
    // Borrowed from this Signer, which must outlive the use of the returned struct. The attribute
    // lists stay zero, so messages made from it carry no signed attributes.
    si.pCertInfo = cert->pCertInfo;
    si.hCryptProv = prov;
    si.dwKeySpec = csp::AT_KEYEXCHANGE;
    si.HashAlgorithm.pszObjId = const_cast<char*>(hashOidFor(cert));
    return si;
}

std::string sign(const Signer& s, const std::string& content, bool detached, size_t parts) {
    const Csp& c = api();
    CMSG_SIGNER_ENCODE_INFO si = s.encodeInfo();
    CERT_BLOB certBlob{s.cert->cbCertEncoded, s.cert->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &si;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certBlob;
    HCRYPTMSG msg = c.CryptMsgOpenToEncode(csp::kEncoding, detached ? csp::CMSG_DETACHED_FLAG : 0, csp::CMSG_SIGNED,
                                           &info, nullptr, nullptr);
    if (msg == nullptr) {
        ADD_FAILURE() << "CryptMsgOpenToEncode failed: " << std::hex << c.GetLastError();
        return {};
    }
    // Rounding up keeps the number of updates within `parts`: 10000 bytes in 3 parts go as 3334,
    // 3334 and 3332. Short content may need fewer, as 5 bytes in 4 parts go as 2, 2 and 1.
    const size_t step = parts > 1 ? content.size() / parts + 1 : content.size();
    size_t pos = 0;
    bool ok = true;
    // The body runs at least once, so empty content still gets the final update that completes the
    // message.
    do {
        size_t n = std::min(step, content.size() - pos);
        bool last = pos + n >= content.size();
        ok = c.CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(content.data() + pos), static_cast<DWORD>(n), last);
        pos += n;
    } while (ok && pos < content.size());
    std::string out;
    // On an encoding handle CMSG_CONTENT_PARAM is the whole encoded message. A failed update skips
    // this read, which keeps its error code for the report.
    if (!ok || !getParam(msg, csp::CMSG_CONTENT_PARAM, 0, &out))
        ADD_FAILURE() << "signing failed: " << std::hex << c.GetLastError();
    c.CryptMsgClose(msg);
    return out;
}

bool getParam(HCRYPTMSG msg, DWORD param, DWORD index, std::string* out) {
    DWORD len = 0;
    if (!api().CryptMsgGetParam(msg, param, index, nullptr, &len)) return false;
    out->assign(len, '\0');
    if (!api().CryptMsgGetParam(msg, param, index, len ? &(*out)[0] : nullptr, &len)) return false;
    // Trims to the length the second call reports. A structure read this way can point into *out
    // itself, so the string must not be copied or regrown while the structure is in use.
    out->resize(len);
    return true;
}

}  // namespace msgtest
