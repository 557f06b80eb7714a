// Durations as people write them in environment variables: "90s", "5m",
// "1m30s", "500ms", "2h".
#ifndef SKYVANE_BASE_DURATION_H_
#define SKYVANE_BASE_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::base {

// One or more decimal numbers each followed by a unit, "h", "m", "s" or
// "ms", added up: "1m30s" is 90 seconds. No sign, no fraction, no blanks.
// Fails, with the reason only, for an empty text, a number without a unit,
// an unknown unit, a total of zero or one too large to count in
// milliseconds.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// `d` in the largest of h, m, s and ms that divides it, e.g. "60s" ->
// "1m", 90 s -> "90s"; ParseDuration reads it back.
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_DURATION_H_
