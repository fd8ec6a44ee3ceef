// UTF-8 <-> Windows-1251, by our own tables (independent of the process locale).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kelvra {

extern const std::map<uint32_t, uint8_t> unicode_to_cp1251;
extern const std::map<uint8_t, uint32_t> cp1251_to_unicode;

// Invalid UTF-8 comes back unchanged; unrepresentable characters become "?".
std::string Utf8ToAnsi(const std::string& text);
std::string AnsiToUtf8(const std::string& text);
// For secrets: false (and `out` wiped and empty) when the text is not UTF-8 or holds a
// character that Windows-1251 cannot represent; no "?" stands in for it.
bool Utf8ToAnsiStrict(const std::string& text, std::string& out);

}  // namespace kelvra
