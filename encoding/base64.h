// Base64 (RFC 4648, standard alphabet) and hexadecimal codecs. Byte values are carried in
// std::string and may hold zero bytes.
#pragma once

#include <cstddef>
#include <string>

extern const std::string base64_chars;

// Lengths are full 64-bit sizes: reassembled chunked requests reach 5 GiB of text.
std::string base64_encode(const unsigned char* bytes, size_t length);
// Lenient: stops at the first "=" or non-alphabet character; never fails.
std::string base64_decode(const std::string& text);
// Strict: false and an empty `out` unless the whole text is well-formed, padded Base64.
bool base64_decode_strict(const std::string& text, std::string& out);
// Upper-case, no separators.
std::string hex_encode(const unsigned char* bytes, size_t length);
// Ignores space, tab, CR and LF; empty result for malformed or empty input.
std::string hex_decode(const std::string& text);
