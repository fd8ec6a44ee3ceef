#include "sign_support.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base64.h"
#include "hex.h"

using namespace kelvra;

namespace signtest {

json ask(const testsupport::SoftCspHome& home, const json& request, const testsupport::EnvChanges& extraEnv) {
    testsupport::RunOptions options = home.options();
    for (const auto& [name, value] : extraEnv) options.env[name] = value;
    testsupport::RunResult r = testsupport::run(testsupport::softcspHostPath(), testsupport::frame(request), options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(r.framesOk);
    if (r.replies.size() != 1) {
        ADD_FAILURE() << "expected one reply, got " << r.replies.size() << "; stderr: " << r.err;
        return json();
    }
    return r.replies[0];
}

json askWithFault(const testsupport::SoftCspHome& home, const json& request, const std::string& fault) {
    return ask(home, request, {{"SOFTCSP_FAULT", fault}});
}

testsupport::RunResult openssl(const std::vector<std::string>& args) {
    testsupport::RunOptions options;
    options.args = args;
    return testsupport::run("/usr/bin/openssl", "", options);
}

std::string b64(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string unb64(const std::string& text) {
    std::string out;
    EXPECT_TRUE(base64_decode_strict(text, out)) << text;
    return out;
}

std::string upperHex(const std::string& bytes) {
    return hex_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string derOid(const std::string& dotted) {
    std::vector<unsigned long> arcs;
    std::stringstream ss(dotted);
    for (std::string arc; std::getline(ss, arc, '.');) arcs.push_back(std::stoul(arc));
    std::string body(1, static_cast<char>(arcs[0] * 40 + arcs[1]));
    for (size_t i = 2; i < arcs.size(); ++i) {
        std::string base128;
        unsigned long v = arcs[i];
        base128.insert(base128.begin(), static_cast<char>(v & 0x7F));
        for (v >>= 7; v; v >>= 7) base128.insert(base128.begin(), static_cast<char>(0x80 | (v & 0x7F)));
        body += base128;
    }
    return std::string(1, '\x06') + static_cast<char>(body.size()) + body;
}

size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

std::string cmsPrint(const testsupport::SoftCspHome& home, const std::string& der) {
    std::string path = home.writeFile("print.p7s", der);
    testsupport::RunResult r = openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", path});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
}

std::vector<std::string> signerDigestOids(const std::string& print) {
    // "digestAlgorithm: " is followed by a line "algorithm: <name> (<oid>)".
    std::vector<std::string> oids;
    for (size_t at = print.find("digestAlgorithm:"); at != std::string::npos;
         at = print.find("digestAlgorithm:", at + 1)) {
        size_t open = print.find('(', at);
        size_t close = print.find(')', open);
        if (open == std::string::npos || close == std::string::npos) break;
        oids.push_back(print.substr(open + 1, close - open - 1));
    }
    return oids;
}

bool cmsVerify(const testsupport::SoftCspHome& home, const std::string& der, const std::string* detachedContent,
               std::string* content) {
    std::string sig = home.writeFile("verify.p7s", der);
    std::string out = home.dir() + "/verify.out";
    std::vector<std::string> args{"cms",     "-verify", "-binary", "-engine", "gost", "-noverify",
                                  "-inform", "DER",     "-in",     sig,       "-out", out};
    if (detachedContent) {
        args.push_back("-content");
        args.push_back(home.writeFile("verify.content", *detachedContent));
    }
    testsupport::RunResult r = openssl(args);
    if (content) {
        std::ifstream in(out, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        *content = ss.str();
    }
    return r.exitStatus == 0;
}

}  // namespace signtest
