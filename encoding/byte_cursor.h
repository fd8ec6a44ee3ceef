// A bounds-checked reader over bytes in memory, taken from the front or from the back: every
// call either succeeds and consumes what it read, or fails and leaves the cursor unchanged;
// nothing is read outside the range it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvra {

class ByteCursor {
public:
    explicit ByteCursor(std::string_view bytes) : rest_(bytes) {}

    // What is left between the two ends.
    std::string_view rest() const { return rest_; }
    size_t size() const { return rest_.size(); }

    // Consumes `literal` when the bytes begin (end) with it.
    bool skipPrefix(std::string_view literal) {
        if (rest_.substr(0, literal.size()) != literal) return false;
        rest_.remove_prefix(literal.size());
        return true;
    }
    bool skipSuffix(std::string_view literal) {
        if (rest_.size() < literal.size() || rest_.substr(rest_.size() - literal.size()) != literal) return false;
        rest_.remove_suffix(literal.size());
        return true;
    }

    // The whole run of decimal digits at the front (back), when it is an unsigned integer as
    // JSON writes it (no leading zero) of at most 19 digits, so that it fits in 64 bits.
    bool readDecimalPrefix(uint64_t& value) {
        size_t n = 0;
        while (n < rest_.size() && isDigit(rest_[n])) ++n;
        if (!decimal(rest_.substr(0, n), value)) return false;
        rest_.remove_prefix(n);
        return true;
    }
    bool readDecimalSuffix(uint64_t& value) {
        size_t n = 0;
        while (n < rest_.size() && isDigit(rest_[rest_.size() - 1 - n])) ++n;
        if (!decimal(rest_.substr(rest_.size() - n), value)) return false;
        rest_.remove_suffix(n);
        return true;
    }

    // Consumes the longest run at the back whose bytes `accept` takes; it may be empty.
    std::string_view takeSuffixWhile(bool (*accept)(unsigned char)) {
        size_t n = 0;
        while (n < rest_.size() && accept(static_cast<unsigned char>(rest_[rest_.size() - 1 - n]))) ++n;
        const std::string_view run = rest_.substr(rest_.size() - n);
        rest_.remove_suffix(n);
        return run;
    }

    // How many of the last bytes are `byte`.
    size_t countSuffix(char byte) const {
        size_t n = 0;
        while (n < rest_.size() && rest_[rest_.size() - 1 - n] == byte) ++n;
        return n;
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static bool decimal(std::string_view digits, uint64_t& value) {
        if (digits.empty() || digits.size() > 19 || (digits[0] == '0' && digits.size() > 1)) return false;
        uint64_t v = 0;
        for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
        value = v;
        return true;
    }

    std::string_view rest_;
};

}  // namespace kelvra
