// Request handlers: presence and emptiness checks, then one operation of `crypto`. A handler
// may take a large member over (the content it signs), so the request is its to change; what
// it leaves of the request is only for dropping.
#pragma once

#include <nlohmann/json.hpp>

namespace kelvra {

using json = nlohmann::json;

json handlePing(json& request);

json handleSign(json& request);
json handleAttachedSign(json& request);
json handleAddSign(json& request);
json handleAddAttachedSign(json& request);
json handleSimpleSign(json& request);
json handleSignHash(json& request);
json handleHash(json& request);

json handleVerifySign(json& request);
json handleVerifyAttachedSign(json& request);
json handleVerifyHash(json& request);
json handleVerifySimpleSign(json& request);
json handleVerifyCertificate(json& request);

json handleEncrypt(json& request);
json handleDecrypt(json& request);

}  // namespace kelvra
