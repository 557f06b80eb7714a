// RFC 3339 date-times, as the platform writes its time stamps.
#ifndef SKYVANE_BASE_RFC3339_H_
#define SKYVANE_BASE_RFC3339_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace skyvane::base {

// An absolute point in time: seconds since 1970-01-01T00:00:00Z and the
// nanoseconds within that second. Ordered as points in time.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// 0001-01-01T00:00:00Z, a starting point for comparisons. It is not a lower
// bound: ParseRFC3339 accepts year 0000, and offsets can reach before it.
Instant MinInstant();

// Parses "YYYY-MM-DDTHH:MM:SS[.F...](Z|+hh:mm|-hh:mm)": four-digit year,
// two-digit fields, `T` or `t`, `Z` or `z`, a fraction of one or more digits
// (digits past the ninth are ignored), a leap second 60 accepted. Fields out
// of range (month 13, February 30th, hour 24, offset minutes 60) and every
// other form give nothing.
std::optional<Instant> ParseRFC3339(std::string_view text);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_RFC3339_H_
