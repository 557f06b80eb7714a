#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace skyvane::base {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Unit {
  std::string_view name;
  std::int64_t ms;
};

// Longest names first, so that "ms" is not read as "m" followed by "s".
constexpr Unit kUnits[] = {{"ms", 1}, {"h", 3600000}, {"m", 60000}, {"s", 1000}};

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return Fail("empty duration");
  std::int64_t total = 0;
  while (!text.empty()) {
    std::int64_t number = 0;
    std::size_t digits = 0;
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
      const int d = text[digits] - '0';
      if (number > (kMax - d) / 10) return Fail("duration too large");
      number = number * 10 + d;
    }
    if (digits == 0) return Fail("expected a number");
    text.remove_prefix(digits);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return Fail("missing or unknown unit (use h, m, s or ms)");
    text.remove_prefix(unit->name.size());
    if (number > (kMax - total) / unit->ms) return Fail("duration too large");
    total += number * unit->ms;
  }
  if (total == 0) return Fail("duration must be greater than zero");
  return std::chrono::milliseconds(total);
}

std::string FormatDuration(std::chrono::milliseconds d) {
  const std::int64_t ms = d.count();
  for (const Unit& u : {kUnits[1], kUnits[2], kUnits[3]}) {
    if (ms != 0 && ms % u.ms == 0) return std::to_string(ms / u.ms) + std::string(u.name);
  }
  return std::to_string(ms) + "ms";
}

}  // namespace skyvane::base
