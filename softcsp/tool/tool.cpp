// softcsp: administration of the soft CSP's home (containers, certificates, stores, CRLs).
// Names and PINs arrive in UTF-8 and are stored as Windows-1251 bytes.
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core.h"

namespace {

using softcsp::Container;

const char* kUsage =
    "usage: softcsp [--home DIR] COMMAND ...\n"
    "  create-container NAME [--pin PIN] [--alg gost2012-256|gost2012-512|gost2001]\n"
    "                   [--subject DN] [--issuer CONTAINER] [--issuer-pin PIN] [--days N]\n"
    "                   [--not-before YYYY-MM-DD] [--no-cert] [--no-store] [--ca]\n"
    "                   (an --issuer must have been created with --ca)\n"
    "  remove-container NAME\n"
    "  list\n"
    "  export-cert NAME FILE        DER certificate stored with the key\n"
    "  cert-path NAME               path of that certificate file\n"
    "  set-cert NAME FILE           store FILE's bytes as the key's certificate, unchecked\n"
    "  export-key NAME FILE [--pin PIN]   unencrypted PEM private key\n"
    "  trust FILE                   add a trusted root (\"ROOT\")\n"
    "  add-ca FILE                  add an intermediate certificate (\"CA\")\n"
    "  import-cert FILE             add a certificate to \"MY\" without a key link\n"
    "  revoke NAME [--pin ISSUER_PIN]   revoke NAME's certificate in its issuer's CRL\n"
    "  crl ISSUER [--pin PIN]       publish a fresh CRL of the ISSUER container\n";

// Returns exit code 1 so that a command can end with `return die(...)`. Usage errors in run()
// return 2 instead.
int die(const std::string& message) {
    std::fprintf(stderr, "softcsp: %s\n", message.c_str());
    return 1;
}

// The map keeps one value per option, so when an option is repeated the last one wins.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--x" -> value ("" for flags)
};

// An option without a value must be listed here; otherwise parseArgs takes the next word as its
// value.
bool isFlag(const std::string& name) { return name == "--no-cert" || name == "--no-store" || name == "--ca"; }

// Sorts the words from index `from` into names and options, in whatever order they are mixed. It
// does not check option names; createContainer compares them with its own list.
bool parseArgs(int argc, char** argv, int from, Args* out, std::string* error) {
    for (int i = from; i < argc; ++i) {
        std::string a = argv[i];
        // A search limited to position 0, so it tests for the prefix.
        if (a.rfind("--", 0) == 0) {
            if (isFlag(a)) {
                out->options[a] = "";
            } else {
                if (i + 1 >= argc) {
                    *error = "option " + a + " needs a value";
                    return false;
                }
                // Steps over the value as well. It is taken as it stands, even if it begins with
                // dashes.
                out->options[a] = argv[++i];
            }
        } else {
            out->positional.push_back(a);
        }
    }
    return true;
}

// `what` names the input in the error message; `error` is left alone on success.
bool toCp1251(const std::string& utf8, std::string* out, const char* what, std::string* error) {
    if (!softcsp::utf8ToCp1251(utf8, out)) {
        *error = std::string(what) + " cannot be written in Windows-1251";
        return false;
    }
    return true;
}

// For output. Bytes that do not convert are returned unchanged, so a name is still printed.
std::string toUtf8(const std::string& cp1251) {
    std::string out;
    return softcsp::cp1251ToUtf8(cp1251, &out) ? out : cp1251;
}

// Looks a container up by the name typed on the command line. The error repeats the UTF-8
// spelling, since the converted bytes would not print properly on a UTF-8 terminal.
bool findByUtf8(const std::string& utf8, Container* c, std::string* error) {
    std::string name;
    if (!toCp1251(utf8, &name, "container name", error)) return false;
    if (!softcsp::findContainer(name, c)) {
        *error = "no container " + utf8;
        return false;
    }
    return true;
}

// Returns an empty string on failure. i2d_X509 allocates the buffer because `der` starts as null,
// so it must be released with OPENSSL_free.
std::string derOf(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

// Accepts DER or PEM and returns a certificate the caller must free, or null.
X509* parseCert(const std::string& bytes) {
    // d2i_X509 advances the pointer it is given, so it gets a copy; the PEM attempt starts again
    // from bytes.data().
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    if (!cert) {
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
    }
    // A PEM file leaves errors from the failed DER attempt in OpenSSL's queue, even though parsing
    // succeeded.
    ERR_clear_error();
    return cert;
}

// Returns a key the caller owns, or null. An algorithm other than the two tested gets the 2012
// 256-bit key type.
EVP_PKEY* generateKey(softcsp::KeyAlg alg) {
    int nid = alg == softcsp::KeyAlg::Gost2012_512 ? NID_id_GostR3410_2012_512
              : alg == softcsp::KeyAlg::Gost2001   ? NID_id_GostR3410_2001
                                                   : NID_id_GostR3410_2012_256;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(nid, softcsp::gostEngine());
    EVP_PKEY* key = nullptr;
    // The parameter set has to be chosen between the init and the generation. If a step fails,
    // `key` stays null and that is the result.
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "A") > 0)
        EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// The value is written in OpenSSL's configuration syntax, such as "critical,CA:TRUE".
bool addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Reads YYYY-MM-DD as midnight UTC.
bool parseDate(const std::string& text, time_t* out) {
    struct tm tm {};
    if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
        return false;
    // struct tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124, 2, 5.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    *out = timegm(&tm);
    // -1 marks failure. It would be one second before 1970, which is not a midnight, so no date
    // read here collides with it.
    return *out != static_cast<time_t>(-1);
}

// Splits the name at commas and adds the parts in order, so "CN=Test, O=Org" gives two entries.
// There is no escape for a comma inside a value. An empty name fails; a trailing comma is
// accepted, but an empty part between two commas is not.
bool setSubject(X509_NAME* name, const std::string& dn) {
    size_t pos = 0;
    while (pos < dn.size()) {
        size_t end = dn.find(',', pos);
        if (end == std::string::npos) end = dn.size();
        std::string part = dn.substr(pos, end - pos);
        pos = end + 1;
        while (!part.empty() && part[0] == ' ') part.erase(0, 1);
        size_t eq = part.find('=');
        // A part needs a non-empty type before the equals sign. The first one splits it, so the
        // value may contain others.
        if (eq == std::string::npos || eq == 0) return false;
        if (!X509_NAME_add_entry_by_txt(name, part.substr(0, eq).c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(part.c_str() + eq + 1), -1, -1, 0))
            return false;
    }
    return X509_NAME_entry_count(name) > 0;
}

// Issues a certificate for `key`: self-signed, or by issuerKey/issuerCert.
X509* issueCertificate(EVP_PKEY* key, const std::string& subject, EVP_PKEY* issuerKey, X509* issuerCert,
                       time_t notBefore, long days, bool ca, std::string* error) {
    X509* cert = X509_new();
    // The field holds the version minus one: 2 means v3, which the extensions below require.
    bool ok = cert && X509_set_version(cert, 2);
    unsigned char serial[16];
    ok = ok && RAND_bytes(serial, sizeof serial) == 1;
    // Clearing the top bit keeps the number positive, and setting the lowest bit of this byte
    // keeps it from being zero. The serial thus fills 16 bytes: a first byte of 0x80 becomes 0x01,
    // and 0xFE becomes 0x7F.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    BIGNUM* bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
    ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Both ends are computed from `notBefore`, not from the current time, so `days` is the full
    // length of the validity even for a start date in the past.
    ok = ok && X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &notBefore) &&
         X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(days), 0, &notBefore);
    // Handled apart from the other failures so that the message can quote the subject.
    if (ok && !setSubject(X509_get_subject_name(cert), subject)) {
        *error = "bad subject " + subject;
        X509_free(cert);
        return nullptr;
    }
    // The subject must be set by now: without an issuer certificate it is copied as the issuer
    // name, which makes the certificate self-issued.
    ok = ok && X509_set_pubkey(cert, key) &&
         X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : X509_get_subject_name(cert));
    X509V3_CTX ctx;
    // For a self-signed certificate the issuer in the context is the certificate itself, so the
    // extensions below read from it what has been added so far.
    X509V3_set_ctx(&ctx, issuerCert ? issuerCert : cert, cert, nullptr, nullptr, 0);
    // The order matters. The subject key identifier hashes the public key set above, and in a
    // self-signed certificate the authority key identifier is copied from that subject key
    // identifier, so it must come second.
    ok = ok && addExt(cert, &ctx, NID_subject_key_identifier, "hash") &&
         addExt(cert, &ctx, NID_authority_key_identifier, "keyid:always") &&
         addExt(cert, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
         addExt(cert, &ctx, NID_key_usage,
                ca ? "critical,digitalSignature,keyCertSign,cRLSign"
                   : "critical,digitalSignature,nonRepudiation,keyEncipherment");
    EVP_PKEY* signer = issuerKey ? issuerKey : key;
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // before it. The digest has to suit the signer's key, which may be of another type than `key`.
    ok = ok && X509_sign(cert, signer, softcsp::signingDigestForKey(signer)) > 0;
    if (!ok) {
        *error = "cannot issue the certificate";
        X509_free(cert);
        ERR_clear_error();
        return nullptr;
    }
    return cert;
}

// The last component of the path. Without a slash, rfind gives npos, adding 1 wraps to 0, and the
// whole string is returned.
std::string dirNameOf(const Container& c) { return c.dir.substr(c.dir.rfind('/') + 1); }

// A container remembers its issuer by directory name. This reads the name stored in that directory
// and looks the container up by it, so a removed issuer is reported here.
bool loadIssuer(const std::string& dirName, Container* c, std::string* error) {
    std::string name;
    if (!softcsp::readFile(softcsp::containersDir() + "/" + dirName + "/name", &name) ||
        !softcsp::findContainerByName(name, c)) {
        *error = "the issuing container is gone";
        return false;
    }
    return true;
}

// Publishes a CRL of `issuer` listing the serials in its "revoked" file.
bool writeCrl(const Container& issuer, const std::string& pinCp, std::string* error) {
    // The list is rebuilt and signed anew on each call, from the issuer's certificate, its key and
    // two text files in its directory.
    std::string certDer;
    if (!softcsp::containerCertificate(issuer, &certDer)) {
        *error = "the issuer has no certificate";
        return false;
    }
    X509* issuerCert = parseCert(certDer);
    EVP_PKEY* key = softcsp::loadContainerKey(issuer, pinCp);
    // Both are loaded before the test; the free functions accept null, so one branch serves either
    // failure.
    if (!issuerCert || !key) {
        X509_free(issuerCert);
        EVP_PKEY_free(key);
        *error = key ? "the issuer's certificate does not parse" : "cannot open the issuer's key (PIN?)";
        return false;
    }
    // The read results are ignored, so an issuer that has revoked nothing can still publish a
    // list.
    std::string revoked, numberText;
    softcsp::readFile(issuer.dir + "/revoked", &revoked);
    softcsp::readFile(issuer.dir + "/crlnumber", &numberText);
    // Empty text counts as 0, so the first list has number 1; a stored "4" leads to 5.
    long number = std::atol(numberText.c_str()) + 1;

    X509_CRL* crl = X509_CRL_new();
    // Dated a minute back so that a verifier whose clock runs slightly behind does not find the
    // list not yet valid. It expires 30 days after that.
    time_t now = std::time(nullptr) - 60;
    ASN1_TIME* last = ASN1_TIME_set(nullptr, now);
    ASN1_TIME* next = ASN1_TIME_set(nullptr, now + 30L * 86400);
    // As with certificates, the stored version is one less than its name: 1 means v2, the version
    // that allows extensions.
    bool ok = crl && last && next && X509_CRL_set_version(crl, 1) &&
              X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuerCert)) && X509_CRL_set1_lastUpdate(crl, last) &&
              X509_CRL_set1_nextUpdate(crl, next);
    size_t pos = 0;
    // One line per certificate: the serial in hex, a space, the revocation time in Unix seconds.
    // Lines without a space or without a hex number are skipped.
    while (ok && pos < revoked.size()) {
        size_t end = revoked.find('\n', pos);
        if (end == std::string::npos) end = revoked.size();
        std::string line = revoked.substr(pos, end - pos);
        pos = end + 1;
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        BIGNUM* bn = nullptr;
        if (!BN_hex2bn(&bn, line.substr(0, sp).c_str())) continue;
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
        ASN1_TIME* when = ASN1_TIME_set(nullptr, static_cast<time_t>(std::atoll(line.c_str() + sp + 1)));
        // On success the list takes ownership of `r`, and on failure it stays ours. That is why
        // `r` is freed only when this fails, while the serial and time, which were copied, are
        // freed in both cases.
        ok = r && serial && when && X509_REVOKED_set_serialNumber(r, serial) &&
             X509_REVOKED_set_revocationDate(r, when) && X509_CRL_add0_revoked(crl, r);
        if (!ok) X509_REVOKED_free(r);
        ASN1_INTEGER_free(serial);
        ASN1_TIME_free(when);
        BN_free(bn);
    }
    X509V3_CTX ctx;
    // The context carries the issuer's certificate, from which the authority key identifier is
    // taken. There is no subject, as this is for a list and not for a certificate.
    X509V3_set_ctx(&ctx, issuerCert, nullptr, nullptr, crl, 0);
    X509_EXTENSION* aki =
        ok ? X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always") : nullptr;
    ok = ok && aki && X509_CRL_add_ext(crl, aki, -1);
    X509_EXTENSION_free(aki);
    ASN1_INTEGER* num = ASN1_INTEGER_new();
    ok = ok && num && ASN1_INTEGER_set(num, number) && X509_CRL_add1_ext_i2d(crl, NID_crl_number, num, 0, 0) == 1;
    ASN1_INTEGER_free(num);
    // Sorting changes the encoded order of the entries, so it has to come before the signature.
    ok = ok && X509_CRL_sort(crl) && X509_CRL_sign(crl, key, softcsp::signingDigestForKey(key)) > 0;
    unsigned char* der = nullptr;
    int n = ok ? i2d_X509_CRL(crl, &der) : 0;
    // The number is saved only after publishing succeeded, so a failed publish does not use one
    // up.
    ok = ok && n > 0 && softcsp::publishCrl(dirNameOf(issuer), std::string(reinterpret_cast<char*>(der), n)) &&
         softcsp::writeFile(issuer.dir + "/crlnumber", std::to_string(number) + "\n");
    // Success and failure both pass through this cleanup; pointers that were never filled are
    // null, which these functions accept.
    OPENSSL_free(der);
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    X509_free(issuerCert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!ok) *error = "cannot write the CRL";
    return ok;
}

// Checks the arguments first, then generates the key, issues the certificate unless --no-cert is
// given, writes the container and finally adds the certificate to "MY". Bad arguments therefore
// end the command before anything is created.
int createContainer(const Args& a) {
    std::string error;
    if (a.positional.size() != 1) return die("create-container needs one NAME");
    // Null means the option was not given, while a flag that was given yields an empty string. The
    // pointer refers into `a.options`.
    auto opt = [&](const char* k) -> const std::string* {
        auto it = a.options.find(k);
        return it == a.options.end() ? nullptr : &it->second;
    };
    for (const auto& [k, v] : a.options) {
        static const char* known[] = {"--pin",  "--alg",        "--subject", "--issuer",   "--issuer-pin",
                                      "--days", "--not-before", "--no-cert", "--no-store", "--ca"};
        bool found = false;
        for (const char* n : known) found = found || k == n;
        if (!found) return die("unknown option " + k);
    }
    std::string name, pin, issuerPin;
    if (!toCp1251(a.positional[0], &name, "container name", &error)) return die(error);
    // Checked after conversion, where a character is one byte: a name of four Cyrillic letters
    // counts as 4 here, not as its 8 bytes of UTF-8.
    if (name.empty() || name.size() > 100) return die("container names have 1 to 100 characters");
    if (opt("--pin") && !toCp1251(*opt("--pin"), &pin, "PIN", &error)) return die(error);
    if (opt("--issuer-pin") && !toCp1251(*opt("--issuer-pin"), &issuerPin, "PIN", &error)) return die(error);
    softcsp::KeyAlg alg = softcsp::KeyAlg::Gost2012_256;
    if (opt("--alg") && !softcsp::keyAlgByName(*opt("--alg"), &alg)) return die("unknown --alg " + *opt("--alg"));
    Container existing;
    if (softcsp::findContainerByName(name, &existing)) return die("container exists: " + a.positional[0]);
    long days = 365;
    if (opt("--days")) {
        char* end = nullptr;
        days = std::strtol(opt("--days")->c_str(), &end, 10);
        // `end` must reach the end of the text, so "30d" is refused; an empty value parses as 0
        // and fails the range. The upper limit also keeps the later cast to int from losing
        // anything.
        if (*end || days <= 0 || days > 36500) return die("bad --days");
    }
    // A default start one minute ago keeps a new certificate from looking not yet valid to a
    // slightly slower clock.
    time_t notBefore = std::time(nullptr) - 60;
    if (opt("--not-before") && !parseDate(*opt("--not-before"), &notBefore)) return die("bad --not-before");
    bool noCert = opt("--no-cert") != nullptr;
    bool noStore = opt("--no-store") != nullptr;

    if (!softcsp::gostEngine()) return die("the GOST engine is not available");
    EVP_PKEY* key = generateKey(alg);
    if (!key) return die("key generation failed");

    std::string certDer, issuerDir;
    if (!noCert) {
        // If both stay null, issueCertificate signs with the new key itself.
        EVP_PKEY* issuerKey = nullptr;
        X509* issuerCert = nullptr;
        if (opt("--issuer")) {
            Container issuer;
            std::string issuerCertDer;
            if (!findByUtf8(*opt("--issuer"), &issuer, &error)) {
                EVP_PKEY_free(key);
                return die(error);
            }
            // The issuer's key is loaded last, so when this condition fails there is none to free.
            // `issuerCert` may be null or set, and X509_free takes either.
            if (!softcsp::containerCertificate(issuer, &issuerCertDer) || !(issuerCert = parseCert(issuerCertDer)) ||
                !(issuerKey = softcsp::loadContainerKey(issuer, issuerPin))) {
                X509_free(issuerCert);
                EVP_PKEY_free(key);
                return die("cannot use the issuer (certificate or --issuer-pin)");
            }
            // A certificate issued by a container that is no CA never verifies in a chain.
            const uint32_t flags = X509_get_extension_flags(issuerCert);
            if ((flags & EXFLAG_BCONS) == 0 || (flags & EXFLAG_CA) == 0) {
                X509_free(issuerCert);
                EVP_PKEY_free(issuerKey);
                EVP_PKEY_free(key);
                return die("the issuer " + *opt("--issuer") +
                           " is not a CA (its certificate has no basicConstraints CA); create it with --ca");
            }
            // Stored with the container so that revoke can later find whose list to update. It
            // stays empty for a self-signed certificate.
            issuerDir = dirNameOf(issuer);
        }
        std::string subject = opt("--subject") ? *opt("--subject") : "CN=" + a.positional[0];
        X509* cert =
            issueCertificate(key, subject, issuerKey, issuerCert, notBefore, days, opt("--ca") != nullptr, &error);
        // The finished certificate holds its own copies of the issuer's name and key identifier,
        // so the issuer's objects can go before the result is tested.
        EVP_PKEY_free(issuerKey);
        X509_free(issuerCert);
        if (!cert) {
            EVP_PKEY_free(key);
            return die(error);
        }
        certDer = derOf(cert);
        X509_free(cert);
    }
    Container c;
    bool ok = softcsp::createContainer(name, key, alg, pin, certDer, issuerDir, &c);
    EVP_PKEY_free(key);
    if (!ok) return die("cannot create the container in " + softcsp::containersDir());
    // Passing the container ties the store entry to its key. An empty `certDer`, as with
    // --no-cert, skips the store even without --no-store.
    if (!certDer.empty() && !noStore && !softcsp::addToStore("MY", certDer, &c))
        return die("cannot add the certificate to MY");
    std::printf("%s\n", toUtf8(softcsp::uniqueName(c)).c_str());
    return 0;
}

// Prints one line per container with five tab-separated fields: name, algorithm, PIN state,
// certificate state and unique name. The certificate is not parsed, so "cert" says nothing about
// its contents.
int listCommand() {
    for (const auto& c : softcsp::listContainers()) {
        std::string der;
        bool cert = softcsp::containerCertificate(c, &der);
        std::printf("%s\t%s\t%s\t%s\t%s\n", toUtf8(c.name).c_str(), softcsp::keyAlgName(c.alg),
                    c.hasPin ? "pin" : "no-pin", cert ? "cert" : "no-cert", toUtf8(softcsp::uniqueName(c)).c_str());
    }
    return 0;
}

// Serves trust, add-ca and import-cert, which differ only in the store name.
int addCertFile(const std::string& store, const std::string& file) {
    std::string bytes;
    if (!softcsp::readFile(file, &bytes)) return die("cannot read " + file);
    X509* cert = parseCert(bytes);
    if (!cert) return die(file + " is not a certificate");
    // Encoded again, so a PEM file also ends up in the store as DER.
    std::string der = derOf(cert);
    X509_free(cert);
    // The null container means that no key is linked to the entry.
    if (!softcsp::addToStore(store, der, nullptr)) return die("cannot write the store " + store);
    return 0;
}

// Adds the certificate's serial to its issuer's "revoked" file and then publishes that issuer's
// list. The PIN given here is the issuer's, because it is the issuer's key that signs.
int revokeCommand(const Args& a) {
    std::string error, pin;
    if (a.positional.size() != 1) return die("revoke needs one NAME");
    auto it = a.options.find("--pin");
    if (it != a.options.end() && !toCp1251(it->second, &pin, "PIN", &error)) return die(error);
    Container c, issuer;
    std::string der;
    if (!findByUtf8(a.positional[0], &c, &error)) return die(error);
    if (!softcsp::containerCertificate(c, &der)) return die("the container has no certificate");
    X509* cert = parseCert(der);
    if (!cert) return die("the container's certificate does not parse");
    // The hex text made here is the form that writeCrl reads back with BN_hex2bn.
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    std::string serial = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(cert);
    if (serial.empty()) return die("no serial number");
    // Without a recorded issuer the container counts as its own, so its certificate is revoked in
    // a list signed by its own key.
    if (c.issuerDir.empty())
        issuer = c;
    else if (!loadIssuer(c.issuerDir, &issuer, &error))
        return die(error);
    std::string revoked;
    softcsp::readFile(issuer.dir + "/revoked", &revoked);
    // A serial already on record is not appended again, so a repeated revoke keeps the first
    // revocation time.
    if (revoked.find(serial + " ") == std::string::npos) {
        // Set back a minute, like the date of the list. As writeCrl reads the clock later, the
        // revocation is not dated after the list that carries it.
        revoked += serial + " " + std::to_string(static_cast<long long>(std::time(nullptr) - 60)) + "\n";
        if (!softcsp::writeFile(issuer.dir + "/revoked", revoked)) return die("cannot record the revocation");
    }
    // Runs even when the serial was already recorded. If an earlier attempt stopped at a wrong
    // PIN, running the command again with the right one publishes the entry.
    return writeCrl(issuer, pin, &error) ? 0 : die(error);
}

// Returns the exit code: 0 for success, 1 for a failed command, 2 for wrong usage.
int run(int argc, char** argv) {
    int i = 1;
    // Recognised only ahead of the command. The variable is set before the first library call, so
    // that the whole run works on the same home.
    if (i + 1 < argc && std::strcmp(argv[i], "--home") == 0) {
        setenv("SOFTCSP_HOME", argv[i + 1], 1);
        i += 2;
    }
    if (i >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string cmd = argv[i];
    Args a;
    std::string error;
    if (!parseArgs(argc, argv, i + 1, &a, &error)) return die(error);
    if (!softcsp::makeDirs(softcsp::homeDir())) return die("cannot create " + softcsp::homeDir());
    // The result is ignored here, since commands such as list or cert-path can do without the
    // engine; createContainer tests it again.
    softcsp::gostEngine();
    const auto& p = a.positional;
    if (cmd == "create-container") return createContainer(a);
    if (cmd == "list") return listCommand();
    // The number of names is part of the condition, so a wrong count falls through to the usage
    // text at the end.
    if (cmd == "remove-container" && p.size() == 1) {
        Container c;
        if (!findByUtf8(p[0], &c, &error)) return die(error);
        std::string der;
        // The certificate has to be read while the container still exists, because its bytes
        // identify the entry to take out of "MY". A container without one is simply removed.
        if (softcsp::containerCertificate(c, &der)) softcsp::removeFromStore("MY", der);
        return softcsp::removeContainer(c) ? 0 : die("cannot remove the container");
    }
    if ((cmd == "export-cert" || cmd == "set-cert") && p.size() == 2) {
        Container c;
        if (!findByUtf8(p[0], &c, &error)) return die(error);
        std::string der;
        // The bytes go in without parsing, so a file that is no certificate can be stored too;
        // commands that parse it later report that.
        if (cmd == "set-cert") {
            if (!softcsp::readFile(p[1], &der)) return die("cannot read " + p[1]);
            return softcsp::setContainerCertificate(c, der) ? 0 : die("cannot write the certificate");
        }
        if (!softcsp::containerCertificate(c, &der)) return die("the container has no certificate");
        return softcsp::writeFile(p[1], der, 0644) ? 0 : die("cannot write " + p[1]);
    }
    if (cmd == "cert-path" && p.size() == 1) {
        Container c;
        if (!findByUtf8(p[0], &c, &error)) return die(error);
        std::printf("%s/cert.der\n", c.dir.c_str());
        return 0;
    }
    if (cmd == "export-key" && p.size() == 2) {
        Container c;
        std::string pin;
        if (!findByUtf8(p[0], &c, &error)) return die(error);
        auto it = a.options.find("--pin");
        if (it != a.options.end() && !toCp1251(it->second, &pin, "PIN", &error)) return die(error);
        EVP_PKEY* key = softcsp::loadContainerKey(c, pin);
        if (!key) return die("wrong PIN");
        // The PEM text is built in memory first, so the output file is not touched if encoding
        // fails.
        BIO* bio = BIO_new(BIO_s_mem());
        // With no cipher and no password callback, the key is written unencrypted.
        bool ok = bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        char* data = nullptr;
        // `data` points into the BIO's own memory, so the file must be written before BIO_free.
        long n = ok ? BIO_get_mem_data(bio, &data) : 0;
        ok = ok && softcsp::writeFile(p[1], std::string(data, static_cast<size_t>(n)));
        BIO_free(bio);
        EVP_PKEY_free(key);
        return ok ? 0 : die("cannot write " + p[1]);
    }
    if (cmd == "trust" && p.size() == 1) return addCertFile("ROOT", p[0]);
    if (cmd == "add-ca" && p.size() == 1) return addCertFile("CA", p[0]);
    if (cmd == "import-cert" && p.size() == 1) return addCertFile("MY", p[0]);
    // No count is tested here because revokeCommand does that itself and gives its own message.
    if (cmd == "revoke") return revokeCommand(a);
    if (cmd == "crl" && p.size() == 1) {
        Container c;
        std::string pin;
        if (!findByUtf8(p[0], &c, &error)) return die(error);
        auto it = a.options.find("--pin");
        if (it != a.options.end() && !toCp1251(it->second, &pin, "PIN", &error)) return die(error);
        return writeCrl(c, pin, &error) ? 0 : die(error);
    }
    // Reached by an unknown command and by a known one with the wrong number of names.
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
