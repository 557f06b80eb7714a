#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace skyvane::base {
namespace {

constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds in one of `unit`, or 0 for a unit not known.
std::int64_t UnitNanos(std::string_view unit) {
  if (unit == "h") return 3600LL * 1000 * 1000 * 1000;
  if (unit == "m") return 60LL * 1000 * 1000 * 1000;
  if (unit == "s") return 1000LL * 1000 * 1000;
  if (unit == "ms") return 1000LL * 1000;
  return 0;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // The whole part, kept exact while it fits.
    std::int64_t whole = 0;
    bool overflow = false;
    std::size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
      if (whole > (kMaxNanos - (text[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + (text[i] - '0');
    }
    // The fraction, as a numerator over a power of ten; digits past the
    // eighteenth change nothing that nanoseconds can show.
    std::int64_t frac = 0;
    std::int64_t scale = 1;
    std::size_t frac_digits = 0;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && IsDigit(text[i]); ++i, ++frac_digits) {
        if (scale <= kMaxNanos / 10 / 10) {
          frac = frac * 10 + (text[i] - '0');
          scale *= 10;
        }
      }
    }
    if (digits == 0 && frac_digits == 0) return std::nullopt;
    std::size_t unit_start = i;
    while (i < text.size() && !IsDigit(text[i]) && text[i] != '.') ++i;
    std::int64_t unit = UnitNanos(text.substr(unit_start, i - unit_start));
    if (unit == 0 || overflow) return std::nullopt;
    if (whole > kMaxNanos / unit) return std::nullopt;
    std::int64_t nanos = whole * unit;
    // frac / scale of a unit: scale stays at most 10^17 and unit at most
    // 3.6e12, so split the product to keep it in range.
    if (frac > 0) {
      long double part = static_cast<long double>(frac) * unit / scale;
      if (part > static_cast<long double>(kMaxNanos - nanos)) return std::nullopt;
      nanos += static_cast<std::int64_t>(part);
    }
    if (nanos > kMaxNanos - total) return std::nullopt;
    total += nanos;
  }
  return std::chrono::nanoseconds(total);
}

}  // namespace skyvane::base
