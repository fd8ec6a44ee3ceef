#include "crypto.h"
#include "handlers.h"
#include "request_checks.h"

// The members as the rows list them; none of these requests has a container or a PIN.

json handleVerifySign(const json& request) {
    return checkThenCall(request, CheckedRequest::VerifySign,
                         [](CheckedMembers& m) { return crypto.VerifySign(m[0], m[1]); });  // data, signature
}

json handleVerifyAttachedSign(const json& request) {
    return checkThenCall(request, CheckedRequest::VerifyAttachedSign,
                         [](CheckedMembers& m) { return crypto.VerifyAttachedSign(m[0]); });  // data
}

json handleVerifyHash(const json& request) {
    return checkThenCall(request, CheckedRequest::VerifyHash,
                         [](CheckedMembers& m) { return crypto.VerifySignHash(m[0], m[1]); });  // data, signature
}

json handleVerifySimpleSign(const json& request) {
    return checkThenCall(request, CheckedRequest::VerifySimpleSign, [](CheckedMembers& m) {
        return crypto.VerifySimpleSign(m[0], m[1], m[2]);  // certificate, data, signature
    });
}

json handleVerifyCertificate(const json& request) {
    return checkThenCall(request, CheckedRequest::VerifyCertificate,
                         [](CheckedMembers& m) { return crypto.VerifyCertificate(m[0]); });  // from data
}
