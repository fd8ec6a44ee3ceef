// Hexadecimal text of byte values, which are carried in std::string and may hold zero bytes.
#pragma once

#include <cstddef>
#include <string>

namespace kelvra {

// Upper-case, no separators: the form replies carry.
std::string hex_encode(const unsigned char* bytes, size_t length);
// Lower-case, no separators: the form of digests and identifiers in files and names.
std::string hex_encode_lower(const unsigned char* bytes, size_t length);
// Either case; ignores space, tab, CR and LF; empty result for malformed or empty input.
std::string hex_decode(const std::string& text);

}  // namespace kelvra
