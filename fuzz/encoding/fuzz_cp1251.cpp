// Windows-1251 conversion: both directions on arbitrary bytes.
#include <utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cp1251.h"
#include "fuzz_check.h"

using namespace kelvra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Valid UTF-8 gives one byte per code point; anything else comes back unchanged.
    std::string ansi = Utf8ToAnsi(bytes);
    if (utf8::is_valid(bytes.begin(), bytes.end()))
        check(ansi.size() == static_cast<size_t>(utf8::distance(bytes.begin(), bytes.end())));
    else
        check(ansi == bytes);

    // The strict form agrees wherever it converts, and converts only where no "?" stood in
    // for a character: valid UTF-8 whose lenient result has no more "?" than its input.
    std::string strict = "x";
    const bool exact = Utf8ToAnsiStrict(bytes, strict);
    if (exact)
        check(strict == ansi);
    else
        check(strict.empty());
    if (utf8::is_valid(bytes.begin(), bytes.end()))
        check(exact == (std::count(ansi.begin(), ansi.end(), '?') == std::count(bytes.begin(), bytes.end(), '?')));
    else
        check(!exact);

    // Any byte string is Windows-1251 text: valid UTF-8 comes out, and it converts back
    // exactly unless the undefined byte 0x98 (which becomes "?") was in it.
    std::string utf8 = AnsiToUtf8(bytes);
    check(utf8::is_valid(utf8.begin(), utf8.end()));
    check(static_cast<size_t>(utf8::distance(utf8.begin(), utf8.end())) == size);
    std::string back = Utf8ToAnsi(utf8);
    if (bytes.find('\x98') == std::string::npos) check(back == bytes);
    return 0;
}
