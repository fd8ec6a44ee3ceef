// kelvra-auth-verify at its command line, on the tokens that make_tokens.sh made with OpenSSL's
// command line and with the host through the soft CSP. Every case pins the time with --at.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_process.h"

namespace {

const std::string kOrigin = "https://portal.example.ru";
const std::string kNonce = "q7nXcE1sXw8pF0k3Jm2aV9tZ4yB6uR5oL1iH8gD2sWc=";
const std::string kAt = "2027-01-04T10:00:00Z";

std::string fx(const std::string& name) { return std::string(KELVRA_AUTH_FIXTURES) + "/" + name; }

struct Line {
    std::string origin = kOrigin, nonce = kNonce, at = kAt;
    std::vector<std::string> trust{fx("ca/ca.pem")}, crls;
    std::string token, input;

    Line& withOrigin(std::string v) {
        origin = std::move(v);
        return *this;
    }
    Line& withNonce(std::string v) {
        nonce = std::move(v);
        return *this;
    }
    Line& withAt(std::string v) {
        at = std::move(v);
        return *this;
    }
    Line& withTrust(std::vector<std::string> v) {
        trust = std::move(v);
        return *this;
    }
    Line& withCrl(const std::string& name) {
        crls.push_back(fx(name));
        return *this;
    }

    std::vector<std::string> args() const {
        std::vector<std::string> a{"--origin", origin, "--nonce", nonce, "--at", at};
        for (const auto& t : trust) a.insert(a.end(), {"--trust", t});
        for (const auto& c : crls) a.insert(a.end(), {"--crl", c});
        a.push_back(token);
        return a;
    }
};

Line file(const std::string& name) {
    Line l;
    l.token = fx(name);
    return l;
}
Line fromStdin(std::string text) {
    Line l;
    l.token = "-";
    l.input = std::move(text);
    return l;
}

struct Outcome {
    int exit = -1;
    std::string out, err;
    nlohmann::json reply;  // null unless standard output is one JSON line
};

Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    testsupport::RunOptions options;
    options.args = args;
    const auto r = testsupport::run(testsupport::binPath("kelvra-auth-verify"), input, options);
    Outcome o{r.exitStatus, r.out, r.err, nullptr};
    if (!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1)
        o.reply = nlohmann::json::parse(r.out, nullptr, false);
    return o;
}
Outcome run(const Line& line) { return run(line.args(), line.input); }

nlohmann::json alicesToken() { return nlohmann::json::parse(testsupport::readFile(fx("alice.token"))); }

struct Case {
    std::string label;
    Line line;
    const char* expected;  // "valid" or the error code
};

void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome o = run(c.line);
        if (std::string(c.expected) == "valid") {
            EXPECT_EQ(o.exit, 0) << o.out << o.err;
            EXPECT_EQ(o.reply.value("valid", false), true) << o.out;
        } else {
            EXPECT_EQ(o.exit, 1) << o.out << o.err;
            EXPECT_EQ(o.reply, (nlohmann::json{{"valid", false}, {"error", c.expected}})) << o.out;
        }
    }
}

TEST(AuthVerify, AcceptsTokensOfEveryShape) {
    expectCases({
        {"GOST 2012-256, no signed attributes, as the host signs", file("alice.token"), "valid"},
        {"GOST 2012-512", file("bob.token"), "valid"},
        {"with signed attributes", file("alice-attrs.token"), "valid"},
        {"the signature carries no certificate", file("alice-nocerts.token"), "valid"},
        {"a certificate without a key-usage extension", file("plain.token"), "valid"},
        {"from standard input", fromStdin(testsupport::readFile(fx("alice.token"))), "valid"},
        {"the issuer among several roots", file("alice.token").withTrust({fx("other/ca.pem"), fx("ca/ca.pem")}),
         "valid"},
        {"a CRL of the issuer that does not list it", file("alice.token").withCrl("ca.crl"), "valid"},
        {"revoked, but no CRL given", file("gone.token"), "valid"},
        {"the first second of its validity", file("alice.token").withAt("2026-06-01T00:00:00Z"), "valid"},
    });
}

TEST(AuthVerify, AcceptsTokensTheHostMadeThroughTheSoftCsp) {
    expectCases({
        {"GOST 2012-256 with a PIN", file("soft-alice.token").withTrust({fx("soft-root.pem")}), "valid"},
        {"GOST 2012-512", file("soft-bob.token").withTrust({fx("soft-root.pem")}), "valid"},
        {"another origin", file("soft-alice.token").withTrust({fx("soft-root.pem")}).withOrigin("https://evil.example"),
         "ERR_TOKEN_SIGNATURE"},
        {"another nonce", file("soft-bob.token").withTrust({fx("soft-root.pem")}).withNonce("x"),
         "ERR_TOKEN_SIGNATURE"},
        {"the OpenSSL root does not vouch for it", file("soft-alice.token"), "ERR_CERT_UNTRUSTED"},
    });
}

TEST(AuthVerify, ReportsWhoSigned) {
    const Outcome o = run(file("alice.token"));
    ASSERT_EQ(o.exit, 0) << o.out << o.err;
    EXPECT_EQ(o.out.substr(0, 14), "{\"valid\":true,");
    const nlohmann::json want = {
        {"valid", true},
        {"subject", "CN=alice,O=ООО Келвра"},
        {"issuer", "CN=Kelvra Test Root"},
        {"serial", "1001"},
        {"notBefore", "2026-06-01T00:00:00Z"},
        {"notAfter", "2028-06-01T00:00:00Z"},
        {"certificate", alicesToken()["unverifiedCertificate"]},
    };
    EXPECT_EQ(o.reply, want);
    EXPECT_EQ(o.err, "");
}

// A signature is bound to one origin and one nonce: replayed elsewhere, or by another
// certificate's holder, it is refused.
TEST(AuthVerify, RefusesReplayedAndForeignSignatures) {
    expectCases({
        {"another origin", file("alice.token").withOrigin("https://evil.example"), "ERR_TOKEN_SIGNATURE"},
        {"the origin with a port", file("alice.token").withOrigin(kOrigin + ":8443"), "ERR_TOKEN_SIGNATURE"},
        {"the origin with a trailing slash", file("alice.token").withOrigin(kOrigin + "/"), "ERR_TOKEN_SIGNATURE"},
        {"another nonce", file("alice.token").withNonce(kNonce + "x"), "ERR_TOKEN_SIGNATURE"},
        {"signed over another nonce", file("alice-other-nonce.token"), "ERR_TOKEN_SIGNATURE"},
        {"origin and nonce swapped", file("alice.token").withOrigin(kNonce).withNonce(kOrigin), "ERR_TOKEN_SIGNATURE"},
        {"alice's signature under plain's certificate", file("alice-as-plain.token"), "ERR_TOKEN_SIGNATURE"},
        {"a signature check comes before the dates", file("old.token").withOrigin("https://evil.example"),
         "ERR_TOKEN_SIGNATURE"},
    });
}

TEST(AuthVerify, RefusesMalformedTokens) {
    std::vector<Case> cases = {
        {"empty", fromStdin(""), "ERR_TOKEN_FORMAT"},
        {"not JSON", fromStdin("kelvra-auth:1"), "ERR_TOKEN_FORMAT"},
        {"an array", fromStdin("[" + alicesToken().dump() + "]"), "ERR_TOKEN_FORMAT"},
        {"JSON and more", fromStdin(alicesToken().dump() + " {}"), "ERR_TOKEN_FORMAT"},
        {"claims 512 bits for a 256-bit key", file("alice-claims-512.token"), "ERR_TOKEN_FORMAT"},
        {"claims 256 bits for a 512-bit key", file("alice-as-bob.token"), "ERR_TOKEN_FORMAT"},
        {"an attached signature", file("alice-attached.token"), "ERR_TOKEN_FORMAT"},
        {"CMS data, not signed data", file("not-signed.token"), "ERR_TOKEN_FORMAT"},
        {"two signers", file("two-signers.token"), "ERR_TOKEN_FORMAT"},
        {"bytes after the certificate", file("alice-cert-trailing.token"), "ERR_TOKEN_FORMAT"},
        {"far too long", fromStdin(std::string(2 << 20, ' ') + alicesToken().dump()), "ERR_TOKEN_FORMAT"},
    };
    auto mutated = [&](const std::string& label, const char* member, const nlohmann::json& value) {
        auto t = alicesToken();
        if (value.is_discarded())
            t.erase(member);
        else
            t[member] = value;
        cases.push_back({label, fromStdin(t.dump()), "ERR_TOKEN_FORMAT"});
    };
    for (const char* m : {"format", "unverifiedCertificate", "algorithm", "signature", "appVersion"}) {
        mutated(std::string("missing ") + m, m, nlohmann::json(nlohmann::json::value_t::discarded));
        mutated(std::string("not a string: ") + m, m, 1);
    }
    const std::string cert = alicesToken()["unverifiedCertificate"], sig = alicesToken()["signature"];
    mutated("another format", "format", "kelvra-auth:2");
    mutated("an unknown algorithm", "algorithm", "GOST3410-2001");
    mutated("the certificate in URL-safe Base64", "unverifiedCertificate", "-_" + cert.substr(2));
    mutated("the certificate's last character cut", "unverifiedCertificate", cert.substr(0, cert.size() - 1));
    mutated("the certificate wrapped in lines", "unverifiedCertificate", cert.substr(0, 64) + "\n" + cert.substr(64));
    mutated("the certificate empty", "unverifiedCertificate", "");
    mutated("the certificate not DER", "unverifiedCertificate", "AAAA");
    mutated("the signature empty", "signature", "");
    mutated("the signature not CMS", "signature", cert);
    mutated("the signature's Base64 padded twice", "signature", sig + "====");
    cases.push_back({"a member twice", fromStdin(alicesToken().dump().insert(1, "\"format\":\"kelvra-auth:2\",")),
                     "ERR_TOKEN_FORMAT"});
    cases.push_back(
        {"invalid UTF-8", fromStdin(alicesToken().dump().insert(1, "\"x\":\"\xff\",")), "ERR_TOKEN_FORMAT"});
    expectCases(cases);
}

TEST(AuthVerify, JudgesTheCertificate) {
    expectCases({
        {"another root's", file("stranger.token"), "ERR_CERT_UNTRUSTED"},
        {"self-signed", file("self.token"), "ERR_CERT_UNTRUSTED"},
        {"only another root trusted", file("alice.token").withTrust({fx("other/ca.pem")}), "ERR_CERT_UNTRUSTED"},
        {"revoked", file("gone.token").withCrl("ca.crl"), "ERR_CERT_UNTRUSTED"},
        {"no CRL of its issuer", file("alice.token").withCrl("other.crl"), "ERR_CERT_UNTRUSTED"},
        {"its issuer's CRL is out of date", file("alice.token").withCrl("ca.crl").withAt("2027-03-01T00:00:00Z"),
         "ERR_CERT_UNTRUSTED"},
        {"an untrusted chain is reported before its dates", file("stranger.token").withAt("2030-01-01T00:00:00Z"),
         "ERR_CERT_UNTRUSTED"},
        {"expired", file("old.token"), "ERR_CERT_EXPIRED"},
        {"not yet valid", file("alice.token").withAt("2026-05-31T23:59:59Z"), "ERR_CERT_EXPIRED"},
        {"after its last second", file("bob.token").withAt("2028-06-01T00:00:01Z"), "ERR_CERT_EXPIRED"},
        {"valid itself, but its root expired", file("long.token").withAt("2037-01-01T00:00:00Z"), "ERR_CERT_EXPIRED"},
        {"a key for encipherment only", file("cipher.token"), "ERR_CERT_USAGE"},
        {"dates are reported before usage", file("cipher.token").withAt("2029-01-01T00:00:00Z"), "ERR_CERT_EXPIRED"},
    });
}

TEST(AuthVerify, RefusesABadCommandLine) {
    const std::string token = fx("alice.token"), ca = fx("ca/ca.pem");
    const std::vector<std::pair<const char*, std::vector<std::string>>> lines = {
        {"nothing", {}},
        {"no origin", {"--nonce", kNonce, "--trust", ca, token}},
        {"an empty origin", {"--origin", "", "--nonce", kNonce, "--trust", ca, token}},
        {"no nonce", {"--origin", kOrigin, "--trust", ca, token}},
        {"an empty nonce", {"--origin", kOrigin, "--nonce", "", "--trust", ca, token}},
        {"no root", {"--origin", kOrigin, "--nonce", kNonce, token}},
        {"no token", {"--origin", kOrigin, "--nonce", kNonce, "--trust", ca}},
        {"two tokens", {"--origin", kOrigin, "--nonce", kNonce, "--trust", ca, token, token}},
        {"the origin twice", {"--origin", kOrigin, "--origin", kOrigin, "--nonce", kNonce, "--trust", ca, token}},
        {"an unknown option", {"--origin", kOrigin, "--nonce", kNonce, "--trust", ca, "--insecure", token}},
        {"an option without its value", {"--origin", kOrigin, "--nonce", kNonce, token, "--trust"}},
        {"--at with a space",
         {"--origin", kOrigin, "--nonce", kNonce, "--trust", ca, "--at", "2027-01-04 10:00:00Z", token}},
        {"--at with an offset",
         {"--origin", kOrigin, "--nonce", kNonce, "--trust", ca, "--at", "2027-01-04T10:00:00+03:00", token}},
        {"--at on 30 February",
         {"--origin", kOrigin, "--nonce", kNonce, "--trust", ca, "--at", "2027-02-30T10:00:00Z", token}},
        {"a root file that is not there", {"--origin", kOrigin, "--nonce", kNonce, "--trust", fx("none.pem"), token}},
        {"a root file without a certificate", {"--origin", kOrigin, "--nonce", kNonce, "--trust", token, token}},
        {"a broken certificate among good roots",
         {"--origin", kOrigin, "--nonce", kNonce, "--trust", fx("broken-roots.pem"), token}},
        {"a CRL file without a CRL", {"--origin", kOrigin, "--nonce", kNonce, "--trust", ca, "--crl", ca, token}},
        {"a token file that is not there", {"--origin", kOrigin, "--nonce", kNonce, "--trust", ca, fx("none.token")}},
    };
    for (const auto& [label, args] : lines) {
        SCOPED_TRACE(label);
        const Outcome o = run(args);
        EXPECT_EQ(o.exit, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("usage: kelvra-auth-verify"), std::string::npos) << o.err;
    }
}

}  // namespace
