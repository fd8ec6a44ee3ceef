#include "encrypt_support.h"

#include <gtest/gtest.h>

#include "base64.h"

using namespace kelvra;

namespace encrypttest {

std::string b64(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string unb64(const std::string& text) {
    std::string out;
    EXPECT_TRUE(base64_decode_strict(text, out));
    return out;
}

std::string content(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u + size) >> 11);
    return out;
}

Host::Host(const testsupport::SoftCspHome& home, const testsupport::EnvChanges& extraEnv, const std::string& exe) {
    testsupport::RunOptions options = home.options();
    for (const auto& [name, value] : extraEnv) options.env[name] = value;
    process_ = std::make_unique<testsupport::HostProcess>(exe, options);
}

json Host::whole(const json& request) {
    json first = process_->request(request);
    if (!first.value("chunked_response", false)) return first;
    std::string joined = first["data"];
    for (uint64_t i = 1; i < first["total_chunks"].get<uint64_t>(); ++i)
        joined += process_
                      ->request({{"type", "get-chunk"},
                                 {"response_session_id", first["response_session_id"]},
                                 {"chunk_index", i}})["data"]
                      .get<std::string>();
    return json::parse(joined);
}

json Host::chunked(const json& request, size_t piece) {
    const std::string& data = request["data"].get_ref<const std::string&>();
    const size_t total = (data.size() + piece - 1) / piece;
    const std::string id = "enc-" + std::to_string(++sessions_);
    json reply;
    for (size_t i = 0; i < total; ++i) {
        json c = {{"type", "chunk"},
                  {"session_id", id},
                  {"chunk_index", i},
                  {"total_chunks", total},
                  {"final_type", request["type"]},
                  {"data", data.substr(i * piece, piece)}};
        if (i == 0)
            for (const auto& [name, value] : request.items())
                if (name != "type" && name != "data") c[name] = value;
        reply = i + 1 < total ? process_->request(c) : whole(c);
        if (i + 1 < total && !reply.value("success", false)) return reply;
    }
    return reply;
}

testsupport::RunResult openssl(const std::vector<std::string>& args) {
    testsupport::RunOptions options;
    options.args = args;
    options.env["OPENSSL_CONF"] = testsupport::sourceDir() + "/tests/crypto/encrypt/gost-openssl.cnf";
    return testsupport::run("/usr/bin/openssl", "", options);
}

Recipient makeRecipient(const testsupport::SoftCspHome& home, const std::string& name, const std::string& alg,
                        const std::string& pin) {
    Recipient r;
    r.name = name;
    r.pin = pin;
    std::vector<std::string> options{"--alg", alg};
    if (!pin.empty()) options.insert(options.end(), {"--pin", pin});
    home.createContainer(name, options);
    r.certDer = home.certificate(name);
    r.certPath = home.writeFile(name + ".der", r.certDer);
    r.keyPath = home.dir() + "/" + name + ".key.pem";
    std::vector<std::string> exportArgs{"export-key", name, r.keyPath};
    if (!pin.empty()) exportArgs.insert(exportArgs.end(), {"--pin", pin});
    home.mustTool(exportArgs);
    return r;
}

std::string opensslEncrypt(const testsupport::SoftCspHome& home, const Recipient& to, const std::string& cipher,
                           const std::string& plain) {
    const std::string in = home.writeFile("plain.bin", plain);
    const std::string cert = home.dir() + "/" + to.name + ".pem";
    EXPECT_EQ(openssl({"x509", "-inform", "DER", "-in", to.certPath, "-out", cert}).exitStatus, 0);
    const std::string out = home.dir() + "/openssl.der";
    testsupport::RunResult r =
        openssl({"cms", "-encrypt", "-binary", cipher, "-in", in, "-outform", "DER", "-out", out, cert});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return testsupport::readFile(out);
}

bool opensslDecrypt(const testsupport::SoftCspHome& home, const Recipient& by, const std::string& message,
                    std::string* plain) {
    const std::string in = home.writeFile("message.der", message);
    const std::string out = home.dir() + "/decrypted.bin";
    testsupport::RunResult r =
        openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", in, "-inkey", by.keyPath, "-out", out});
    *plain = testsupport::readFile(out);
    return r.exitStatus == 0;
}

}  // namespace encrypttest
