// Base64 (RFC 4648, standard alphabet). Byte values are carried in std::string and may hold
// zero bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kelvra {

extern const std::string base64_chars;

// Lengths are full 64-bit sizes: reassembled chunked requests reach 5 GiB of text.
std::string base64_encode(const unsigned char* bytes, size_t length);
// Characters of the Base64 text of n bytes, padding included.
size_t base64_encoded_length(size_t n);
// Spare capacity that base64_encode leaves behind its text: room for the members of a reply
// around it, so that the writer frames the text where it lies.
inline constexpr size_t base64_reply_room = 64;
// The Base64 of the `length` bytes at the end of `buffer`, written over the whole of it:
// `buffer` holds exactly base64_encoded_length(length) bytes, the input its last `length`.
// Each group is read before its characters are written, and the writes stay behind the
// input still unread, so the text needs no second buffer. The same text as base64_encode.
void base64_encode_in_place(std::string& buffer, size_t length);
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
// The same bytes written over the text's own first bytes (the write position never passes the
// read position); returns how many. The string keeps its size: what lies beyond the bytes is
// what is left of the text.
size_t base64_decode_in_place(std::string& text);
// The same bytes as base64_decode, handed to `sink` in consecutive pieces of at most
// `pieceBytes` (at least one call, also for an empty result; the third argument is true
// on the last), so that a long text is used while its bytes are still in cache and never
// held whole. False as soon as the sink returns false.
bool base64_decode_pieces(const std::string& text, size_t pieceBytes,
                          const std::function<bool(const char*, size_t, bool)>& sink);
// Strict: false and an empty `out` unless the whole text is well-formed, padded Base64.
bool base64_decode_strict(const std::string& text, std::string& out);

}  // namespace kelvra
