// Base64 (RFC 4648, standard alphabet). Byte values are carried in std::string and may hold
// zero bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

extern const std::string base64_chars;

// Lengths are full 64-bit sizes: reassembled chunked requests reach 5 GiB of text.
std::string base64_encode(const unsigned char* bytes, size_t length);
// Base64 as requests carry it (MIME-wrapped or not): true when the text is alphabet
// characters with ASCII white space (space, tab, CR, LF) anywhere between them, ending
// either unpadded or in the padding that completes its last group, then only white space;
// a last group of a single character is refused. White space alone is well formed (nothing).
bool base64_well_formed(const std::string& text);
// True when the text is empty or nothing but that white space.
bool base64_blank(const std::string& text);
// Lenient: skips white space, stops at the first "=" or other character outside the
// alphabet; never fails. For well-formed text, exactly its bytes.
std::string base64_decode(const std::string& text);
// The same bytes written to `out`, which holds at least base64_decoded_bound(text.size())
// bytes; returns how many. For a buffer that need not be cleared before it is filled.
size_t base64_decode_into(const std::string& text, unsigned char* out);
size_t base64_decoded_bound(size_t textLength);
// The same bytes as base64_decode, handed to `sink` in consecutive pieces of at most
// `pieceBytes` (at least one call, also for an empty result; the third argument is true
// on the last), so that a long text is used while its bytes are still in cache and never
// held whole. False as soon as the sink returns false.
bool base64_decode_pieces(const std::string& text, size_t pieceBytes,
                          const std::function<bool(const char*, size_t, bool)>& sink);
// Strict: false and an empty `out` unless the whole text is well-formed, padded Base64.
bool base64_decode_strict(const std::string& text, std::string& out);
