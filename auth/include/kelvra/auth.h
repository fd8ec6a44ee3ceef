// Kelvra login tokens: what a token signs, and the check a portal's server runs on one.
// Over OpenSSL 3 and its GOST engine (engine id "gost"), no CSP; the engine is loaded on first
// use and made OpenSSL's default for the GOST algorithms in the whole process. A Verifier holds
// its trust roots and CRLs and, once they are added, checks any number of tokens, also from
// several threads at once.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace kelvra::auth {

// The 64 bytes a token's signature covers: Streebog-256(origin) || Streebog-256(nonce), each
// digest as OpenSSL's md_gost12_256 gives it. Empty when the GOST engine cannot be loaded.
std::string signedBytes(const std::string& origin, const std::string& nonce);

// True when OpenSSL's GOST engine is loaded (it is loaded on first use).
bool gostAvailable();

enum class Error { None, TokenFormat, TokenSignature, CertUntrusted, CertExpired, CertUsage };

// "ERR_TOKEN_FORMAT" and so on; "" for Error::None.
const char* errorCode(Error error);

struct Identity {
    std::string subject;    // RFC 2253, UTF-8
    std::string issuer;     // RFC 2253, UTF-8
    std::string serial;     // upper-case hex
    std::string notBefore;  // 2027-01-04T10:00:00Z
    std::string notAfter;
    std::string certificate;  // Base64 of the DER certificate
};

struct Result {
    Error error = Error::TokenFormat;
    Identity identity;  // filled when error == Error::None
    bool valid() const { return error == Error::None; }
};

// "2027-01-04T10:00:00Z" (UTC, seconds, "Z") as seconds since 1970; nullopt for anything else.
std::optional<std::time_t> parseTime(const std::string& text);

// The result as the command prints it: {"valid":true,"subject":...} or {"valid":false,"error":...}.
std::string toJson(const Result& result);

class Verifier {
public:
    Verifier();
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    // PEM text with one or more certificates to trust as roots; false (and *error) when it
    // holds none or one that cannot be read.
    bool addTrustPem(const std::string& pem, std::string* error = nullptr);
    // PEM text with one or more CRLs. Once one is added, the signer's certificate must be
    // covered by a current CRL of its issuer.
    bool addCrlPem(const std::string& pem, std::string* error = nullptr);

    // Checks a token for the page origin and the nonce this server issued, at `at` (now when
    // not given). An empty origin or nonce never verifies.
    Result verify(const std::string& token, const std::string& origin, const std::string& nonce,
                  std::optional<std::time_t> at = std::nullopt) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelvra::auth
