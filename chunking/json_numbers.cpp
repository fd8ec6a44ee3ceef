#include "json_numbers.h"

#include <cmath>
#include <limits>

namespace kelvra {

using json = nlohmann::json;

// nlohmann's own unsigned conversion casts a double straight to an integer, which is
// undefined for negative and out-of-range values; convert by hand.
uint64_t readUnsigned64(const json& number) {
    if (number.is_number_unsigned()) return number.get<uint64_t>();
    if (number.is_number_integer()) return static_cast<uint64_t>(number.get<int64_t>());
    if (number.is_number_float()) {
        double d = number.get<double>();
        if (!(d > 0)) return 0;  // negatives, -0.0 and NaN
        if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(d);
    }
    return 0;
}

int64_t readSigned64(const json& number) {
    if (number.is_number_unsigned()) return static_cast<int64_t>(number.get<uint64_t>());
    if (number.is_number_integer()) return number.get<int64_t>();
    if (number.is_number_float()) {
        double d = number.get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
        if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    return 0;
}

}  // namespace kelvra
