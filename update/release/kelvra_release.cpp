// kelvra-release --version V --key PRIVATE.pem --file PLATFORM/ARCH/NAME=PATH... --out DIR
//
// Signs each release file and the manifest with the publisher's Ed25519 key and writes
// DIR/manifest.json and DIR/PLATFORM/ARCH/NAME, the layout the host fetches from its
// update URL. The manifest's signed text comes from the host's own code.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base64.h"
#include "update.h"
#include "update_verify.h"
#include "verify.h"

using namespace kelvra;

namespace fs = std::filesystem;

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "kelvra-release: " << message << "\n";
    std::exit(1);
}

void usage() {
    std::cerr << "usage: kelvra-release --version V --key PRIVATE.pem --file PLATFORM/ARCH/NAME=PATH"
                 " [--file ...] --out DIR\n";
    std::exit(2);
}

KeyPtr loadKey(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail("cannot open key file " + path);
    KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) fail(path + " is not an Ed25519 private key (PEM)");
    return key;
}

std::vector<unsigned char> sign(EVP_PKEY* key, const unsigned char* data, size_t length) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::vector<unsigned char> sig(64);
    size_t sigLength = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &sigLength, data, length) != 1 || sigLength != 64)
        fail("signing failed");
    return sig;
}

// Signs and checks the result with the host's verifier, so a release the host would
// refuse is never written.
std::string signChecked(EVP_PKEY* key, const unsigned char publicKey[32], const unsigned char* data, size_t length) {
    const std::vector<unsigned char> sig = sign(key, data, length);
    if (ed25519_verify(sig.data(), data, length, publicKey) != 1) fail("signature does not verify");
    return base64_encode(sig.data(), sig.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::string version, keyPath, outDir;
    std::map<std::string, std::string> files;  // release key -> path
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage();
        const std::string value = argv[++i];
        if (arg == "--version") {
            version = value;
        } else if (arg == "--key") {
            keyPath = value;
        } else if (arg == "--out") {
            outDir = value;
        } else if (arg == "--file") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0) usage();
            const std::string releaseKey = value.substr(0, eq);
            if (releaseKey.find("..") != std::string::npos || releaseKey[0] == '/')
                fail("release key must be a relative path: " + releaseKey);
            files[releaseKey] = value.substr(eq + 1);
        } else {
            usage();
        }
    }
    if (version.empty() || keyPath.empty() || outDir.empty() || files.empty()) usage();

    const KeyPtr key = loadKey(keyPath);
    unsigned char publicKey[32];
    size_t publicLength = sizeof publicKey;
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey, &publicLength) != 1 || publicLength != 32)
        fail("cannot read the public half of the key");

    nlohmann::json manifest = {{"version", version}, {"files", nlohmann::json::object()}};
    for (const auto& [releaseKey, path] : files) {
        const std::vector<unsigned char> bytes = readFileToBytes(path);
        if (bytes.empty()) fail("cannot read " + path + " (or it is empty)");
        if (!isValidExecutableFile(path)) fail(path + " does not look like an executable");
        const std::string digest = computeSHA512File(path);
        manifest["files"][releaseKey] = {{"sha512", digest},
                                         {"signature", signChecked(key.get(), publicKey, bytes.data(), bytes.size())}};
        const fs::path target = fs::path(outDir) / releaseKey;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) fail("cannot write " + target.string());
    }

    const std::string signedText = manifestSignedText(manifest);
    manifest["manifest_signature"] =
        signChecked(key.get(), publicKey, reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size());

    const fs::path manifestPath = fs::path(outDir) / "manifest.json";
    std::ofstream out(manifestPath, std::ios::binary | std::ios::trunc);
    out << manifest.dump(2) << "\n";
    out.close();
    if (!out) fail("cannot write " + manifestPath.string());
    std::cout << "signed " << files.size() << " file(s), version " << version << ", into " << outDir << "\n";
    return 0;
}
