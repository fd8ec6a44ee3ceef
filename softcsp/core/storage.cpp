// Key containers, certificate stores and revocation lists in the soft CSP's home directory.
// The layout is described in softcsp/README.md.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core.h"

namespace softcsp {

namespace {

const char* kReader = "HDIMAGE";

// Splits at the first '=' of each line, so values may contain more of them. Lines without one are
// skipped, a repeated name keeps its last value, and the final line needs no newline.
std::map<std::string, std::string> parseInfo(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

bool loadContainer(const std::string& dirName, Container* out) {
    Container c;
    c.dir = containersDir() + "/" + dirName;
    std::string info;
    if (!readFile(c.dir + "/name", &c.name) || !readFile(c.dir + "/info", &info)) return false;
    // A missing field reads as an empty string: without alg the container is refused, without pin
    // it counts as having none.
    auto fields = parseInfo(info);
    if (!keyAlgByName(fields["alg"], &c.alg)) return false;
    c.hasPin = fields["pin"] == "1";
    c.id = fields["id"];
    c.issuerDir = fields["issuer"];
    *out = c;
    return true;
}

// A directory that is missing or cannot be opened gives an empty list. Sorting makes the order
// repeatable, as readdir promises none.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Used as a file name, 40 hex digits, so adding the same certificate twice rewrites one file.
std::string sha1Hex(const std::string& der) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
    return toHex(std::string(reinterpret_cast<char*>(md), sizeof md));
}

// Supplies an empty passphrase. With no callback at all OpenSSL would ask on the terminal and
// block the calling program.
int noPrompt(char*, int, int, void*) { return 0; }

int pinCallback(char* buf, int size, int, void* arg) {
    const auto* pin = static_cast<const std::string*>(arg);
    // A PIN longer than OpenSSL's buffer is refused, not cut short.
    if (pin->empty() || static_cast<int>(pin->size()) > size) return 0;
    std::memcpy(buf, pin->data(), pin->size());
    return static_cast<int>(pin->size());
}

bool removeTree(const std::string& path) {
    struct stat st;
    // lstat does not follow symbolic links, so a link inside the tree is removed itself and its
    // target stays.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        // Results for the children are ignored; one that remains makes the rmdir below fail.
        for (const auto& name : listDir(path)) removeTree(path + "/" + name);
        return ::rmdir(path.c_str()) == 0;
    }
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

std::string containersDir() { return homeDir() + "/containers"; }

// Directories that do not load, such as one still being created, are left out silently.
std::vector<Container> listContainers() {
    std::vector<Container> out;
    for (const auto& name : listDir(containersDir())) {
        Container c;
        if (loadContainer(name, &c)) out.push_back(c);
    }
    std::sort(out.begin(), out.end(), [](const Container& a, const Container& b) { return a.name < b.name; });
    return out;
}

bool findContainerByName(const std::string& name, Container* out) {
    if (name.empty()) return false;
    Container c;
    // The hex form allows any byte in a name, even a slash: "AB" lives in directory "4142". The
    // stored name must agree with the one asked for.
    if (!loadContainer(toHex(name), &c) || c.name != name) return false;
    *out = c;
    return true;
}

// Strips the reader part first, so what follows it may be a plain or a unique name. The reader
// itself is not compared.
bool findContainer(const std::string& anyForm, Container* out) {
    std::string name = anyForm;
    // Fully qualified: \\.\READER\rest
    if (name.compare(0, 4, "\\\\.\\") == 0) {
        size_t sep = name.find('\\', 4);
        if (sep == std::string::npos) return false;
        name = name.substr(sep + 1);
    }
    // Unique: HDIMAGE\\name.000\ID
    std::string prefix = std::string(kReader) + "\\\\";
    // Nine is the length of ".000\" plus four id digits. For HDIMAGE\\abc.000\1A2F the tail is
    // .000\1A2F, the plain name abc, and the id 1A2F must match the container's current one.
    if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > prefix.size() + 9) {
        std::string tail = name.substr(name.size() - 9);
        std::string plain = name.substr(prefix.size(), name.size() - prefix.size() - 9);
        Container c;
        if (tail.compare(0, 5, ".000\\") == 0 && findContainerByName(plain, &c) && c.id == tail.substr(5)) {
            *out = c;
            return true;
        }
    }
    // A text that only looks like a unique name, or has an outdated id, is still tried as a plain
    // name.
    return findContainerByName(name, out);
}

std::string fullyQualifiedName(const Container& c) { return std::string("\\\\.\\") + kReader + "\\" + c.name; }

std::string uniqueName(const Container& c) { return std::string(kReader) + "\\\\" + c.name + ".000\\" + c.id; }

// An empty file counts as no certificate.
bool containerCertificate(const Container& c, std::string* der) {
    return readFile(c.dir + "/cert.der", der) && !der->empty();
}

EVP_PKEY* loadContainerKey(const Container& c, const std::string& pin) {
    // The GOST algorithms must be registered before OpenSSL can decode such a key.
    gostEngine();
    std::string pem;
    if (!readFile(c.dir + "/key.pem", &pem)) {
        setLastError(csp::NTE_BAD_KEYSET);
        return nullptr;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = nullptr;
    if (bio) {
        std::string pass = pin;
        key = c.hasPin ? PEM_read_bio_PrivateKey(bio, nullptr, pinCallback, &pass)
                       : PEM_read_bio_PrivateKey(bio, nullptr, noPrompt, nullptr);
        // Wipes the working copy of the PIN; the caller's own string is the caller's concern.
        OPENSSL_cleanse(pass.data(), pass.size());
        BIO_free(bio);
    }
    ERR_clear_error();
    // With a PIN, every decoding failure is reported as a wrong PIN, since a bad passphrase is not
    // told apart from other causes.
    if (!key) setLastError(c.hasPin ? csp::SCARD_W_WRONG_CHV : csp::NTE_BAD_KEYSET);
    return key;
}

// Reads the separate public file, so no PIN is needed.
EVP_PKEY* containerPublicKey(const Container& c) {
    gostEngine();
    std::string pem;
    if (!readFile(c.dir + "/public.pem", &pem)) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, noPrompt, nullptr) : nullptr;
    BIO_free(bio);
    ERR_clear_error();
    return key;
}

bool createContainer(const std::string& name, EVP_PKEY* key, KeyAlg alg, const std::string& pin,
                     const std::string& certDer, const std::string& issuerDir, Container* out) {
    if (name.empty() || !makeDirs(containersDir())) return false;
    Container c;
    c.name = name;
    c.dir = containersDir() + "/" + toHex(name);
    c.alg = alg;
    c.hasPin = !pin.empty();
    c.issuerDir = issuerDir;
    unsigned char rnd[2];
    // mkdir doubles as the existence test: it fails if the directory is there, so two creators of
    // one name cannot both go on.
    if (::mkdir(c.dir.c_str(), 0700) != 0) return false;
    // A fresh identifier per creation, so a re-created container is a different one.
    if (RAND_bytes(rnd, sizeof rnd) != 1) {
        ::rmdir(c.dir.c_str());
        return false;
    }
    static const char* digits = "0123456789ABCDEF";
    // Each byte gives two digits, high half first: 0x1A and 0x2F become "1A2F".
    for (unsigned char b : rnd) {
        c.id += digits[b >> 4];
        c.id += digits[b & 15];
    }

    BIO* bio = BIO_new(BIO_s_mem());
    bool ok = bio != nullptr;
    if (ok) {
        std::string pass = pin;
        // With a PIN the key is encrypted with AES-256-CBC under it; a null cipher writes it in
        // the clear.
        ok = c.hasPin ? PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), pass.data(),
                                                      static_cast<int>(pass.size()), nullptr, nullptr) == 1
                      : PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        OPENSSL_cleanse(pass.data(), pass.size());
    }
    std::string keyPem, pubPem;
    if (ok) {
        char* p = nullptr;
        long n = BIO_get_mem_data(bio, &p);
        // p points into the BIO's own memory, so the text is copied out before the reset lets the
        // same BIO take the public key.
        keyPem.assign(p, static_cast<size_t>(n));
        BIO_reset(bio);
        ok = PEM_write_bio_PUBKEY(bio, key) == 1;
        n = BIO_get_mem_data(bio, &p);
        pubPem.assign(p, static_cast<size_t>(n));
    }
    BIO_free(bio);
    ERR_clear_error();
    std::string info = std::string("alg=") + keyAlgName(alg) + "\npin=" + (c.hasPin ? "1" : "0") + "\nid=" + c.id +
                       "\nissuer=" + issuerDir + "\n";
    // The order matters: loadContainer fails without info, so a container interrupted before this
    // last write is not listed.
    ok = ok && writeFile(c.dir + "/key.pem", keyPem) && writeFile(c.dir + "/public.pem", pubPem) &&
         writeFile(c.dir + "/name", name) && (certDer.empty() || writeFile(c.dir + "/cert.der", certDer)) &&
         writeFile(c.dir + "/info", info);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    if (!ok) {
        // Takes away the half-made directory, or the name would stay occupied for the next
        // attempt.
        removeTree(c.dir);
        return false;
    }
    if (out) *out = c;
    return true;
}

bool setContainerCertificate(const Container& c, const std::string& certDer) {
    return writeFile(c.dir + "/cert.der", certDer);
}

// A key already unlocked stays in the provider table, so open contexts can go on using it.
bool removeContainer(const Container& c) { return removeTree(c.dir); }

// ---- Stores

std::string storeDir(const std::string& storeName) { return homeDir() + "/stores/" + storeName; }

bool addToStore(const std::string& storeName, const std::string& der, const Container* link) {
    std::string dir = storeDir(storeName);
    if (der.empty() || !makeDirs(dir)) return false;
    std::string base = dir + "/" + sha1Hex(der);
    if (!writeFile(base + ".der", der, 0644)) return false;
    if (link) {
        // Only the last path component is stored, so links still hold if the home directory moves.
        std::string dirName = link->dir.substr(link->dir.rfind('/') + 1);
        if (!writeFile(base + ".link", dirName)) return false;
    }
    return true;
}

// The link goes first and may well not exist, so its result is ignored; the return value tells
// whether the certificate was there.
bool removeFromStore(const std::string& storeName, const std::string& der) {
    std::string base = storeDir(storeName) + "/" + sha1Hex(der);
    ::unlink((base + ".link").c_str());
    return ::unlink((base + ".der").c_str()) == 0;
}

std::vector<std::string> storeCertificates(const std::string& storeName) {
    std::vector<std::string> out;
    std::string dir = storeDir(storeName);
    for (const auto& name : listDir(dir)) {
        std::string der;
        if (endsWith(name, ".der") && readFile(dir + "/" + name, &der) && !der.empty()) out.push_back(der);
    }
    return out;
}

std::string linkedContainerDir(const std::string& der) {
    std::string link;
    if (!readFile(storeDir("MY") + "/" + sha1Hex(der) + ".link", &link)) return {};
    // Anything that is not a plain directory name is treated as no link.
    if (link.find('/') != std::string::npos || link.empty() || link[0] == '.') return {};
    return link;
}

std::string crlDir() { return homeDir() + "/crl"; }

// One file per issuer, so publishing again replaces that issuer's previous list.
bool publishCrl(const std::string& issuerDirName, const std::string& der) {
    return makeDirs(crlDir()) && writeFile(crlDir() + "/" + issuerDirName + ".crl", der, 0644);
}

std::vector<std::string> revocationLists() {
    std::vector<std::string> out;
    for (const auto& name : listDir(crlDir())) {
        std::string der;
        if (endsWith(name, ".crl") && readFile(crlDir() + "/" + name, &der) && !der.empty()) out.push_back(der);
    }
    return out;
}

}  // namespace softcsp
