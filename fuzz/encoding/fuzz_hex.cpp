// Hex: arbitrary text through the decoder, arbitrary bytes around the encoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hex.h"
#include "fuzz_check.h"

using namespace kelvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string decoded = hex_decode(text);
    check(decoded.size() <= size / 2);
    // Whatever decodes re-encodes to the same digits, spacing removed and in upper case.
    if (!decoded.empty()) {
        std::string digits;
        for (char c : text)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                digits += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 32) : c;
        check(hex_encode(reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size()) == digits);
    }
    std::string encoded = hex_encode(data, size);
    check(encoded.size() == size * 2);
    check(hex_decode(encoded) == text);
    return 0;
}
