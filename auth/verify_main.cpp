// kelvra-auth-verify: checks one login token for a portal's server. Exit 0 and
// {"valid":true,...}, exit 1 and {"valid":false,"error":CODE}, exit 2 when it cannot judge
// (a bad command line, a file it cannot read, no GOST engine).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kelvra/auth.h"

namespace {

const char kUsage[] =
    "usage: kelvra-auth-verify --origin ORIGIN --nonce NONCE --trust CA.pem [--trust CA.pem ...]\n"
    "                          [--crl CRL.pem ...] [--at 2027-01-04T10:00:00Z] TOKEN_FILE|-\n"
    "  --origin  the page's origin as the browser gives it, e.g. https://portal.example.ru\n"
    "  --nonce   the challenge this server issued for the login, exactly as issued (not empty)\n"
    "  --trust   PEM certificates of trusted roots (at least one)\n"
    "  --crl     PEM CRLs; with one, the signer's certificate must be covered by its issuer's\n"
    "  --at      check the certificate's dates at this UTC time instead of now\n"
    "  TOKEN_FILE  the token as the page sent it; - reads standard input\n";

int usage(const std::string& problem) {
    std::fprintf(stderr, "kelvra-auth-verify: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

// Reads at most `limit` bytes and one more, so that a longer input shows as longer.
bool readAll(std::istream& in, size_t limit, std::string& out) {
    out.clear();
    char buf[65536];
    while (in && out.size() <= limit) {
        in.read(buf, sizeof buf);
        out.append(buf, static_cast<size_t>(in.gcount()));
    }
    return !in.bad();
}

bool readFile(const std::string& path, size_t limit, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    return in && readAll(in, limit, out);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> origin, nonce, at, tokenPath;
    std::vector<std::string> trust, crls;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--origin" || a == "--nonce" || a == "--at" || a == "--trust" || a == "--crl") {
            if (i + 1 >= argc) return usage(a + " needs a value");
            const std::string value = argv[++i];
            std::optional<std::string>* once = a == "--origin"  ? &origin
                                               : a == "--nonce" ? &nonce
                                               : a == "--at"    ? &at
                                                                : nullptr;
            if (once) {
                if (*once) return usage(a + " given twice");
                *once = value;
            } else {
                (a == "--trust" ? trust : crls).push_back(value);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option " + a);
        } else {
            if (tokenPath) return usage("one token file only");
            tokenPath = a;
        }
    }
    if (!origin || origin->empty()) return usage("--origin is required and not empty");
    if (!nonce || nonce->empty()) return usage("--nonce is required and not empty");
    if (trust.empty()) return usage("at least one --trust is required");
    if (!tokenPath) return usage("no token file");
    std::optional<std::time_t> when;
    if (at) {
        when = kelvra::auth::parseTime(*at);
        if (!when) return usage("--at takes a UTC time such as 2027-01-04T10:00:00Z");
    }
    if (!kelvra::auth::gostAvailable()) {
        std::fputs("kelvra-auth-verify: OpenSSL's GOST engine (engine id \"gost\") cannot be loaded\n", stderr);
        return 2;
    }

    kelvra::auth::Verifier verifier;
    // Trust and CRL files are the server's own; no root store or CRL comes near 16 MiB.
    const size_t fileLimit = 16u << 20;
    std::string text, error;
    for (const auto& path : trust) {
        if (!readFile(path, fileLimit, text)) return usage("cannot read " + path);
        if (!verifier.addTrustPem(text, &error)) return usage(path + ": " + error);
    }
    for (const auto& path : crls) {
        if (!readFile(path, fileLimit, text)) return usage("cannot read " + path);
        if (!verifier.addCrlPem(text, &error)) return usage(path + ": " + error);
    }
    // A token longer than the library's limit is still read past it, so that it is refused.
    const size_t tokenLimit = 1u << 20;
    std::string token;
    if (*tokenPath == "-") {
        if (!readAll(std::cin, tokenLimit, token)) return usage("cannot read standard input");
    } else if (!readFile(*tokenPath, tokenLimit, token)) {
        return usage("cannot read " + *tokenPath);
    }

    const auto result = verifier.verify(token, *origin, *nonce, when);
    std::cout << kelvra::auth::toJson(result) << '\n' << std::flush;
    return result.valid() ? 0 : 1;
}
