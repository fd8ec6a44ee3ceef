// Numbers of chunk requests and session files, converted without undefined behaviour.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace kelvra {

// A JSON number as an unsigned 64-bit integer: negative integers wrap, a fraction is dropped,
// negative floating values give 0 and floating values at or above 2^64 the largest value.
uint64_t readUnsigned64(const nlohmann::json& number);
// A JSON number as a signed 64-bit integer; floating values saturate.
int64_t readSigned64(const nlohmann::json& number);

}  // namespace kelvra
