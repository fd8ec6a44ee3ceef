// The softcsp tool: what it writes is checked with the openssl command line, and a container
// it makes is used through the built host.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "softcsp_api.h"

namespace testsupport {
namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Counts the newlines find prints, one for each match directly in the directory. A directory that
// does not exist prints no match and so counts as 0.
int countFiles(const std::string& dir, const std::string& suffix) {
    RunOptions o;
    o.args = {dir, "-maxdepth", "1", "-name", "*" + suffix};
    RunResult r = run("/usr/bin/find", "", o);
    int n = 0;
    for (char c : r.out) n += c == '\n';
    return n;
}

class Tool : public ::testing::Test {
protected:
    // `what` names both the .der and the .pem file in the home directory, so a second call with
    // the same name replaces the first result. `kind` is the openssl command that converts, "x509"
    // or "crl".
    std::string pem(const std::string& what, const std::string& der, const char* kind) {
        std::string in = home.writeFile(what + ".der", der), out = home.dir() + "/" + what + ".pem";
        EXPECT_EQ(openssl({kind, "-inform", "der", "-in", in, "-out", out}), 0) << what;
        return out;
    }
    std::string crlPem(const std::string& issuerName) {
        // The CRL file is named by the lowercase hex of the issuer's Windows-1251 name: "inter" is
        // read from crl/696e746572.crl.
        std::string hex;
        for (unsigned char c : cp1251(issuerName)) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        return pem(issuerName + "-crl", readFile(home.dir() + "/crl/" + hex + ".crl"), "crl");
    }
    // `out` must not be null, because openssl's error text is appended to it so that callers can
    // search both streams at once. With CRLs given, -crl_check_all checks the whole chain and not
    // just the leaf; without them revocation is not looked at.
    int verifyChain(const std::string& root, const std::string& inter, const std::string& leaf,
                    const std::vector<std::string>& crls, std::string* out) {
        std::vector<std::string> args{"verify", "-CAfile", root, "-untrusted", inter};
        if (!crls.empty()) args.push_back("-crl_check_all");
        for (const auto& c : crls) args.insert(args.end(), {"-CRLfile", c});
        args.push_back(leaf);
        std::string err;
        int status = openssl(args, out, &err);
        *out += err;
        return status;
    }

    // GoogleTest builds a new fixture for each test, so containers made in one test are not
    // carried into the next through this member.
    SoftCspHome home;
};

TEST_F(Tool, IssuesAChainThatOpensslBuildsAndRevokesInCrls) {
    home.createContainer("Корневой", {"--ca", "--subject", "CN=Тестовый корень,O=Kelvra"});
    home.mustTool({"crl", "Корневой"});
    home.createContainer("inter", {"--ca", "--issuer", "Корневой", "--pin", "p1"});
    home.mustTool({"crl", "inter", "--pin", "p1"});
    // The leaf's key algorithm is named explicitly and differs from the gost2012-256 that a
    // container gets by default, so the chain mixes key sizes.
    home.createContainer("leaf", {"--issuer", "inter", "--issuer-pin", "p1", "--alg", "gost2012-512"});
    std::string root = pem("root", home.certificate("Корневой"), "x509");
    std::string inter = pem("inter", home.certificate("inter"), "x509");
    std::string leaf = pem("leaf", home.certificate("leaf"), "x509");
    std::string text;
    openssl({"x509", "-in", inter, "-noout", "-text"}, &text);
    EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
    EXPECT_NE(text.find("Certificate Sign, CRL Sign"), std::string::npos);
    EXPECT_NE(text.find("Subject Key Identifier"), std::string::npos);
    EXPECT_NE(text.find("Authority Key Identifier"), std::string::npos);

    std::string out;
    // Both CRLs are needed: the root's covers the intermediate certificate, and the intermediate's
    // covers the leaf.
    EXPECT_EQ(verifyChain(root, inter, leaf, {crlPem("Корневой"), crlPem("inter")}, &out), 0) << out;
    EXPECT_NE(home.tool({"revoke", "leaf"}), 0);  // the issuer's key needs its PIN
    home.mustTool({"revoke", "leaf", "--pin", "p1"});
    // crlPem() converts the files anew, so this check sees what revoke wrote. No crl command runs
    // in between: revoke itself has to renew the issuer's list.
    EXPECT_NE(verifyChain(root, inter, leaf, {crlPem("Корневой"), crlPem("inter")}, &out), 0);
    EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
}

TEST_F(Tool, ValidityDatesAndStoresFollowTheOptions) {
    home.createContainer("old", {"--not-before", "2020-01-01", "--days", "10"});
    std::string cert = pem("old", home.certificate("old"), "x509");
    std::string out;
    openssl({"x509", "-in", cert, "-noout", "-startdate", "-enddate"}, &out);
    // openssl pads the day to two columns, hence the two spaces before 1. Ten days after 1 January
    // gives 11 January as the end.
    EXPECT_NE(out.find("notBefore=Jan  1 00:00:00 2020 GMT"), std::string::npos) << out;
    EXPECT_NE(out.find("notAfter=Jan 11 00:00:00 2020 GMT"), std::string::npos) << out;

    std::string my = home.dir() + "/stores/MY";
    EXPECT_EQ(countFiles(my, ".der"), 1);
    EXPECT_EQ(countFiles(my, ".link"), 1);
    // Neither container may add to "MY": the first has a certificate that is kept out of the
    // store, the second has no certificate at all. The count therefore stays at 1.
    home.createContainer("hidden", {"--no-store"});
    home.createContainer("bare", {"--no-cert"});
    EXPECT_EQ(countFiles(my, ".der"), 1);
    EXPECT_EQ(home.certificate("bare"), "");
    // An imported certificate arrives without a key link, so the .der count rises to 2 while the
    // .link count stays at 1.
    home.mustTool({"import-cert", home.writeFile("h.der", home.certificate("hidden"))});
    EXPECT_EQ(countFiles(my, ".der"), 2);
    EXPECT_EQ(countFiles(my, ".link"), 1);
    home.mustTool({"trust", cert});  // PEM is accepted too
    home.mustTool({"add-ca", home.writeFile("o.der", home.certificate("old"))});
    EXPECT_EQ(countFiles(home.dir() + "/stores/ROOT", ".der"), 1);
    EXPECT_EQ(countFiles(home.dir() + "/stores/CA", ".der"), 1);

    std::string list = home.mustTool({"list"});
    // Unescaped, the last field reads HDIMAGE, two backslashes, bare.000 and one more backslash.
    EXPECT_NE(list.find("bare\tgost2012-256\tno-pin\tno-cert\tHDIMAGE\\\\bare.000\\"), std::string::npos) << list;
    // Removing the container also takes its certificate out of "MY". What remains is the one
    // imported from "hidden", so the count goes from 2 to 1.
    home.mustTool({"remove-container", "old"});
    EXPECT_EQ(countFiles(my, ".der"), 1);
    EXPECT_EQ(home.mustTool({"list"}).find("old\t"), std::string::npos);
}

TEST_F(Tool, RefusesWhatItCannotDo) {
    // Made without a certificate so that one container serves several refusals: a name already in
    // use, an issuer that has no certificate, and an export with nothing to write.
    home.createContainer("taken", {"--no-cert"});
    const std::vector<std::vector<std::string>> bad = {
        {"create-container", "taken"},
        {"create-container", "x", "--alg", "rsa"},
        {"create-container", "emoji \xF0\x9F\x98\x80"},  // no Windows-1251 form
        {"create-container", "x", "--days", "0"},
        {"create-container", "x", "--not-before", "yesterday"},
        {"create-container", "x", "--issuer", "taken"},  // issuer without certificate
        {"create-container", "x", "--bogus"},
        {"export-cert", "taken", home.dir() + "/t.der"},
        {"export-cert", "missing", home.dir() + "/t.der"},
        {"trust", home.writeFile("junk", "not a certificate")},
        {"nonsense"},
    };
    for (const auto& args : bad) {
        std::string err;
        EXPECT_NE(home.tool(args, nullptr, &err), 0) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
    // Container directories are named by the hex of the name, and "x" is the byte 0x78. Several of
    // the refused commands used that name, so one check covers them all.
    EXPECT_FALSE(exists(home.dir() + "/containers/78"));  // "x" was never made
}

// Only a CA issues certificates: a container without basicConstraints CA is refused as
// issuer, with a message that tells how to make one, and nothing is created.
TEST_F(Tool, IssuesOnlyFromACertificationAuthority) {
    home.createContainer("end-entity");
    home.createContainer("authority", {"--ca"});
    std::string err;
    EXPECT_NE(home.tool({"create-container", "leaf", "--issuer", "end-entity"}, nullptr, &err), 0);
    EXPECT_NE(err.find("end-entity is not a CA"), std::string::npos) << err;
    EXPECT_NE(err.find("--ca"), std::string::npos) << err;
    std::string list = home.mustTool({"list"});
    // Neither of the two existing names contains "leaf", so a plain search is enough. The same
    // name is then created successfully, which shows that the refusal did not leave it taken.
    EXPECT_EQ(list.find("leaf"), std::string::npos) << list;
    home.createContainer("leaf", {"--issuer", "authority"});
    EXPECT_NE(home.mustTool({"list"}).find("leaf"), std::string::npos);
}

// End to end through the host built against the soft CSP: the listed name signs, and the
// raw signature verifies with openssl.
TEST_F(Tool, HostListsAndSignsWithACyrillicContainer) {
    // The returned name is the one the host lists, and it is what the signing requests below pass
    // as the container.
    std::string unique = home.createContainer("Подпись", {"--pin", "пин-код"});
    std::string certPath = home.dir() + "/c.der", pub = home.dir() + "/pub.pem";
    home.mustTool({"export-cert", "Подпись", certPath});
    // The public key comes from the exported certificate, so the final check also proves that the
    // certificate belongs to the key that signed.
    ASSERT_EQ(openssl({"x509", "-inform", "der", "-in", certPath, "-pubkey", "-noout", "-out", pub}), 0);

    RunOptions o = home.options();
    HostProcess host(softcspHostPath(), o);
    nlohmann::json info = host.request({{"type", "info"}});
    EXPECT_EQ(info["data"]["prov_version"], 0x501) << info.dump();
    EXPECT_EQ(info["data"]["pkzi_build"], 12000) << info.dump();
    EXPECT_EQ(info["data"]["skzi_build"], 12500) << info.dump();
    nlohmann::json list = host.request({{"type", "containers"}});
    ASSERT_EQ(list["success"], true) << list.dump();
    ASSERT_EQ(list["data"].size(), 1u) << list.dump();
    EXPECT_EQ(list["data"][0]["name"], unique);
    EXPECT_TRUE(list["data"][0].contains("cert"));

    // The wrong PIN is the beginning of the right one, so a comparison of prefixes would be
    // caught. The same host process must then still sign with the full PIN.
    nlohmann::json wrong =
        host.request({{"type", "simple-sign"}, {"container", unique}, {"pin", "пин"}, {"data", "AQID"}});
    EXPECT_EQ(wrong["error"], "ERR_INVALID_PIN") << wrong.dump();
    nlohmann::json signed_ =
        host.request({{"type", "simple-sign"}, {"container", unique}, {"pin", "пин-код"}, {"data", "AQID"}});
    ASSERT_EQ(signed_["success"], true) << signed_.dump();
    host.finish();

    // Decodes with openssl instead of the project's own base64 code. -A is needed because the
    // whole text is on a single line.
    auto b64 = [&](const std::string& text, const std::string& file) {
        std::string path = home.writeFile(file + ".b64", text + "\n"), outPath = home.dir() + "/" + file;
        EXPECT_EQ(openssl({"base64", "-d", "-A", "-in", path, "-out", outPath}), 0);
        return readFile(outPath);
    };
    std::string sig = b64(signed_["data"]["sign"], "sig");
    std::string hash = b64(signed_["data"]["hash"], "hash");
    std::string dgst;
    // "AQID" in the request is base64 for the bytes 01 02 03, so openssl hashes the same data
    // here. With -r the digest is printed first, and 64 hex digits are the 32 bytes of the hash.
    openssl({"dgst", "-md_gost12_256", "-r", home.writeFile("data", "\x01\x02\x03")}, &dgst);
    EXPECT_EQ(hexLower(hash), dgst.substr(0, 64));
    std::string out;
    // pkeyutl verifies over the hash itself, not over the data. CryptoAPI and openssl order the
    // bytes of a GOST signature oppositely, hence reversed().
    EXPECT_EQ(openssl({"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", home.writeFile("h", hash), "-sigfile",
                       home.writeFile("s", reversed(sig))},
                      &out),
              0)
        << out;
}

}  // namespace
}  // namespace testsupport
