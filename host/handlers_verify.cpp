#include "crypto.h"
#include "handlers.h"
#include "request_checks.h"

// None of these requests has a container or a PIN.

json handleVerifySign(const json& request) {
    return checkThenCall(request, checks::verifySign, [](const std::string& data, const std::string& signature) {
        return crypto.VerifySign(data, signature);
    });
}

json handleVerifyAttachedSign(const json& request) {
    return checkThenCall(request, checks::verifyAttachedSign,
                         [](const std::string& message) { return crypto.VerifyAttachedSign(message); });
}

json handleVerifyHash(const json& request) {
    return checkThenCall(request, checks::verifyHash, [](const std::string& hash, const std::string& signature) {
        return crypto.VerifySignHash(hash, signature);
    });
}

json handleVerifySimpleSign(const json& request) {
    return checkThenCall(request, checks::verifySimpleSign,
                         [](const std::string& certificate, const std::string& data, const std::string& signature) {
                             return crypto.VerifySimpleSign(certificate, data, signature);
                         });
}

json handleVerifyCertificate(const json& request) {
    return checkThenCall(request, checks::verifyCertificate,
                         [](const std::string& certificate) { return crypto.VerifyCertificate(certificate); });
}
