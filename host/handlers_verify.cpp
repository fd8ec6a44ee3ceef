#include <string>

#include "crypto.h"
#include "handlers.h"

namespace {

json handlerError(const char* code) { return json{{"success", false}, {"error", code}}; }

bool has(const json& request, const char* member) { return request.is_object() && request.contains(member); }

// Throws (answered as a parse error by the loop) when the member is not a string; no copy.
const std::string& text(const json& request, const char* member) {
    return request.at(member).get_ref<const std::string&>();
}

}  // namespace

json handleVerifySign(const json& request) {
    if (!has(request, "data")) return handlerError("ERR_MISSING_DATA");
    if (!has(request, "signature")) return handlerError("ERR_MISSING_SIGNATURE");
    const std::string& data = text(request, "data");
    const std::string& signature = text(request, "signature");
    if (data.empty()) return handlerError("ERR_EMPTY_DATA");
    if (signature.empty()) return handlerError("ERR_EMPTY_SIGNATURE");
    return crypto.VerifySign(data, signature);
}

json handleVerifyAttachedSign(const json& request) {
    if (!has(request, "data")) return handlerError("ERR_MISSING_DATA");
    const std::string& data = text(request, "data");
    if (data.empty()) return handlerError("ERR_EMPTY_DATA");
    return crypto.VerifyAttachedSign(data);
}

json handleVerifyHash(const json& request) {
    if (!has(request, "data")) return handlerError("ERR_MISSING_DATA");
    if (!has(request, "signature")) return handlerError("ERR_MISSING_SIGNATURE");
    const std::string& hash = text(request, "data");
    const std::string& signature = text(request, "signature");
    if (hash.empty()) return handlerError("ERR_EMPTY_HASH");
    if (signature.empty()) return handlerError("ERR_EMPTY_SIGNATURE");
    return crypto.VerifySignHash(hash, signature);
}

json handleVerifySimpleSign(const json& request) {
    if (!has(request, "certificate")) return handlerError("ERR_MISSING_CERTIFICATE");
    if (!has(request, "data")) return handlerError("ERR_MISSING_DATA");
    if (!has(request, "signature")) return handlerError("ERR_MISSING_SIGNATURE");
    const std::string& certificate = text(request, "certificate");
    const std::string& data = text(request, "data");
    const std::string& signature = text(request, "signature");
    if (certificate.empty()) return handlerError("ERR_EMPTY_CERTIFICATE");
    if (data.empty()) return handlerError("ERR_EMPTY_DATA");
    if (signature.empty()) return handlerError("ERR_EMPTY_SIGNATURE");
    return crypto.VerifySimpleSign(certificate, data, signature);
}

// The certificate to check travels in "data"; a "certificate" member is not looked at.
json handleVerifyCertificate(const json& request) {
    if (!has(request, "data")) return handlerError("ERR_MISSING_DATA");
    const std::string& certificate = text(request, "data");
    if (certificate.empty()) return handlerError("ERR_EMPTY_CERTIFICATE");
    return crypto.VerifyCertificate(certificate);
}
