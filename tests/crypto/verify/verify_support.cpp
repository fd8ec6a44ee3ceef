#include "verify_support.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto.h"

using namespace kelvra;

namespace verifytest {

ScratchDir::ScratchDir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/kelvra-verify-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool sh(const std::string& command, std::string* out) {
    std::string full = command + (out ? " 2>/dev/null" : " >/dev/null 2>&1");
    FILE* p = popen(full.c_str(), "r");
    if (!p) return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        if (out) out->append(buf, n);
    }
    return pclose(p) == 0;
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string b64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}


std::string flipByte(std::string bytes, size_t fromEnd) {
    if (fromEnd == 0 || fromEnd > bytes.size()) throw std::runtime_error("flipByte: input too short");
    bytes[bytes.size() - fromEnd] = static_cast<char>(bytes[bytes.size() - fromEnd] ^ 0x01);
    return bytes;
}

OsslSigner makeOsslSigner(const ScratchDir& dir, const std::string& name, const std::string& alg) {
    OsslSigner s;
    s.key = dir.file(name + ".key.pem");
    s.certPem = dir.file(name + ".crt.pem");
    std::string der = dir.file(name + ".crt.der");
    if (!sh("openssl genpkey -engine gost -algorithm " + alg + " -pkeyopt paramset:A -out '" + s.key + "'") ||
        !sh("openssl req -engine gost -x509 -new -key '" + s.key + "' -subj '/CN=" + name + "' -days 30 -out '" +
            s.certPem + "'") ||
        !sh("openssl x509 -in '" + s.certPem + "' -outform DER -out '" + der + "'")) {
        throw std::runtime_error("openssl could not make signer " + name);
    }
    s.certDer = readFile(der);
    return s;
}

std::string by(const OsslSigner& s) { return "-signer '" + s.certPem + "' -inkey '" + s.key + "' "; }

std::string opensslCms(const ScratchDir& dir, const std::string& options, const std::string& file) {
    std::string out = dir.file("cms-out.der");
    std::string cmd = "openssl cms -sign -engine gost -binary -outform DER -in '" + dir.file(file) + "' " + options +
                      " -out '" + out + "'";
    if (!sh(cmd)) throw std::runtime_error("openssl: " + cmd);
    return readFile(out);
}

std::string digest(const ScratchDir& dir, const std::string& md, const std::string& content) {
    std::string in = dir.file("digest-input.bin");
    writeFile(in, content);
    std::string out;
    if (!sh("openssl dgst -engine gost -" + md + " -binary " + in, &out)) throw std::runtime_error("openssl dgst");
    return out;
}

// ---- DER surgery, enough for ContentInfo { oid, [0] SignedData }.
namespace {

struct Tlv {
    unsigned char tag;
    std::string content;
};

std::vector<Tlv> parse(const std::string& der) {
    std::vector<Tlv> items;
    size_t pos = 0;
    while (pos < der.size()) {
        if (der.size() - pos < 2) throw std::runtime_error("DER cut short");
        Tlv t{static_cast<unsigned char>(der[pos++]), {}};
        size_t len = static_cast<unsigned char>(der[pos++]);
        if (len & 0x80) {
            size_t n = len & 0x7F;
            if (n == 0 || n > 4 || der.size() - pos < n) throw std::runtime_error("DER length");
            len = 0;
            while (n--) len = (len << 8) | static_cast<unsigned char>(der[pos++]);
        }
        if (der.size() - pos < len) throw std::runtime_error("DER cut short");
        t.content = der.substr(pos, len);
        pos += len;
        items.push_back(std::move(t));
    }
    return items;
}

std::string encode(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t len = content.size();
    if (len < 0x80) {
        out += static_cast<char>(len);
    } else {
        std::string bytes;
        for (; len; len >>= 8) bytes.insert(bytes.begin(), static_cast<char>(len & 0xFF));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    return out + content;
}

std::vector<Tlv> signedDataOf(const std::string& message) {
    auto ci = parse(parse(message).at(0).content);
    return parse(parse(ci.at(1).content).at(0).content);
}

Tlv* lastWithTag(std::vector<Tlv>& items, unsigned char tag) {
    Tlv* found = nullptr;
    for (Tlv& t : items) {
        if (t.tag == tag) found = &t;
    }
    return found;
}

}  // namespace

std::string mergeSigners(const std::vector<std::string>& messages) {
    auto sd = signedDataOf(messages.at(0));
    for (size_t m = 1; m < messages.size(); ++m) {
        auto other = signedDataOf(messages[m]);
        // Certificates [0] and the signer infos (the last SET); the digest algorithms are shared.
        for (unsigned char tag : {static_cast<unsigned char>(0xA0), static_cast<unsigned char>(0x31)}) {
            Tlv* from = lastWithTag(other, tag);
            Tlv* to = lastWithTag(sd, tag);
            if (from && to) to->content += from->content;
        }
    }
    std::string body;
    for (const Tlv& t : sd) body += encode(t.tag, t.content);
    auto ci = parse(parse(messages.at(0)).at(0).content);
    return encode(0x30, encode(ci.at(0).tag, ci.at(0).content) + encode(0xA0, encode(0x30, body)));
}

std::string cspText(uint32_t code) {
    static bool loaded = cryptoApi()->cspAvailable();
    if (!loaded) throw std::runtime_error("soft CSP not loadable from the test");
    return GetLastErrorMessage(code);
}

const std::string& emptyHome() {
    static ScratchDir home;
    return home.path();
}

Reply ask(const json& request, const testsupport::EnvChanges& env, const std::string& exe) {
    testsupport::RunOptions options;
    options.env = env;
    if (!options.env.count("SOFTCSP_HOME")) options.env["SOFTCSP_HOME"] = emptyHome();
    testsupport::RunResult r = testsupport::run(exe, testsupport::frame(request), options);
    Reply reply;
    reply.err = r.err;
    if (!r.framesOk || r.frames.size() != 1) {
        reply.body = "<" + std::to_string(r.frames.size()) + " frames, exit " + std::to_string(r.exitStatus) + ">";
        return reply;
    }
    reply.body = r.frames[0];
    reply.value = json::parse(reply.body, nullptr, false);
    // A sanitizer report (or any crash) after the reply must not pass unnoticed.
    if (r.exitStatus != 0) reply.body += " <exit " + std::to_string(r.exitStatus) + ": " + r.err + ">";
    return reply;
}

json good(const std::string& certDer, unsigned index) {
    return json{{"cert", b64(certDer)}, {"index", index}, {"valid", true}};
}

}  // namespace verifytest
