// Request handlers: presence and emptiness checks, then one operation of `crypto`.
#pragma once

#include <nlohmann/json.hpp>

using json = nlohmann::json;

json handlePing(const json& request);

json handleSign(const json& request);
json handleAttachedSign(const json& request);
json handleAddSign(const json& request);
json handleAddAttachedSign(const json& request);
json handleSimpleSign(const json& request);
json handleSignHash(const json& request);
json handleHash(const json& request);

json handleVerifySign(const json& request);
json handleVerifyAttachedSign(const json& request);
json handleVerifyHash(const json& request);
json handleVerifySimpleSign(const json& request);
json handleVerifyCertificate(const json& request);
