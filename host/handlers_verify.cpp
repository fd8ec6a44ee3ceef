#include "crypto.h"
#include "handlers.h"
#include "request_checks.h"

namespace kelvra {

// None of these requests has a container or a PIN.

json handleVerifySign(json& request) {
    return checkThenCall(request, checks::verifySign, [](const std::string& data, const std::string& signature) {
        return crypto.VerifySign(data, signature);
    });
}

json handleVerifyAttachedSign(json& request) {
    return checkThenCall(request, checks::verifyAttachedSign,
                         [](std::string& message) { return crypto.VerifyAttachedSign(std::move(message)); });
}

json handleVerifyHash(json& request) {
    return checkThenCall(request, checks::verifyHash, [](const std::string& hash, const std::string& signature) {
        return crypto.VerifySignHash(hash, signature);
    });
}

json handleVerifySimpleSign(json& request) {
    return checkThenCall(request, checks::verifySimpleSign,
                         [](const std::string& certificate, const std::string& data, const std::string& signature) {
                             return crypto.VerifySimpleSign(certificate, data, signature);
                         });
}

json handleVerifyCertificate(json& request) {
    return checkThenCall(request, checks::verifyCertificate,
                         [](const std::string& certificate) { return crypto.VerifyCertificate(certificate); });
}

}  // namespace kelvra
