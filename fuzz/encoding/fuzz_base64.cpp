// Base64: arbitrary text through both decoders, arbitrary bytes through the encoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base64.h"
#include "fuzz_check.h"

using namespace kelvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Lenient: never fails, never more than 3 bytes per 4 characters.
    std::string lenient = base64_decode(text);
    check(lenient.size() <= size / 4 * 3 + 2);
    // In pieces (a size from the input's first byte): the same bytes, in order.
    std::string joined;
    const size_t piece = size ? 1 + data[0] % 64 : 1;
    size_t lasts = 0;
    check(base64_decode_pieces(text, piece, [&](const char* bytes, size_t n, bool last) {
        check(n <= (piece < 3 ? 3 : piece) && lasts == 0);
        joined.append(bytes, n);
        lasts += last;
        return true;
    }));
    check(joined == lenient && lasts == 1);
    // Over the text itself: the same bytes, the text's size kept.
    std::string over = text;
    const size_t overBytes = base64_decode_in_place(over);
    check(over.size() == size && over.compare(0, overBytes, lenient) == 0 && overBytes == lenient.size());

    std::string strict = "x";
    if (base64_decode_strict(text, strict)) {
        check(size % 4 == 0 && size > 0);
        check(strict == lenient);  // well-formed text: both decoders agree
        check(base64_well_formed(text));
        std::string again;
        check(base64_decode_strict(base64_encode(reinterpret_cast<const unsigned char*>(strict.data()), strict.size()),
                                   again));
        check(again == strict);
    } else {
        check(strict.empty());
    }

    // Bytes: encode, then both decoders give them back.
    std::string encoded = base64_encode(data, size);
    check(encoded.size() == (size + 2) / 3 * 4);
    // From the end of a buffer of the text's size, over it: the same text.
    std::string tail(encoded.size() - size, '?');
    tail += text;
    base64_encode_in_place(tail, size);
    check(tail == encoded);
    check(base64_decode(encoded) == text);
    check(base64_well_formed(encoded));
    std::string back;
    check(base64_decode_strict(encoded, back) == (size > 0));
    check(back == text);
    return 0;
}
