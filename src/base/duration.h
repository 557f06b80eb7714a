// Lengths of time as people write them in settings: "90s", "10m", "1h30m".
#ifndef SKYVANE_BASE_DURATION_H_
#define SKYVANE_BASE_DURATION_H_

#include <chrono>
#include <optional>
#include <string_view>

namespace skyvane::base {

// Parses one or more numbers, each followed by its unit: "h", "m", "s" or
// "ms" ("1h30m", "1.5h", "250ms", "2m0.5s"). A number is decimal digits with
// an optional fraction ("1.", ".5" and "1.5" are numbers, "." is not). "0"
// alone is zero. Signs, blanks, a number without a unit, an unknown unit and
// a total beyond what nanoseconds in 64 bits can hold give nothing.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_DURATION_H_
