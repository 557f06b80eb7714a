// The RFC 3339 parser. Besides crashes it checks which texts are accepted
// against an independent reading of the format, and that an accepted time
// written again in a canonical form parses to the same instant.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/rfc3339.h"
#include "fuzz_check.h"

namespace skyvane::fuzz {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits from position at, with no sign or blanks allowed. Text that ends too soon
// gives nothing, so a success also proves that s reaches at + n.
std::optional<int> Number(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int MonthLength(int year, int month) {
  if (month == 2) {
    const bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
    return leap ? 29 : 28;
  }
  return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
}

// Days since 1970-01-01, counted day by year the slow way.
std::int64_t DaysSinceEpoch(int year, int month, int day) {
  std::int64_t days = 0;
  // At most one of these two loops runs. For 1968 the second takes off 366 and 365, giving -731
  // for January 1.
  for (int y = 1970; y < year; ++y) days += MonthLength(y, 2) == 29 ? 366 : 365;
  for (int y = year; y < 1970; ++y) days -= MonthLength(y, 2) == 29 ? 366 : 365;
  for (int m = 1; m < month; ++m) days += MonthLength(year, m);
  return days + day - 1;
}

// The instant `s` names by the format's grammar, read independently.
std::optional<base::Instant> Read(std::string_view s) {
  const auto year = Number(s, 0, 4), month = Number(s, 5, 2), day = Number(s, 8, 2);
  const auto hour = Number(s, 11, 2), minute = Number(s, 14, 2), second = Number(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The seconds were read from positions 17 and 18, so s has at least 19 characters and these
  // indexes are in range.
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  // The month is tested before MonthLength uses it. Second 60 is accepted on any minute and
  // carries over in the sum below: 23:59:60 is the same instant as 00:00:00 of the next day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > MonthLength(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t digits = 0;
    while (at + 1 < s.size() && IsDigit(s[at + 1])) {
      ++at;
      // Digits after the ninth are still consumed and checked, but dropped without rounding.
      if (++digits <= 9) nanos = nanos * 10 + (s[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" leaves 5 after one digit, and eight
    // multiplications make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
    ++at;
  }
  const std::string_view zone = s.substr(std::min(at, s.size()));
  int offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto oh = Number(zone, 1, 2), om = Number(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // "+05:30" gives 19800. Local time is ahead of UTC by that much, hence the subtraction below.
    offset = (*oh * 60 + *om) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t seconds =
      DaysSinceEpoch(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return base::Instant{seconds, nanos};
}

// The instant as "YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ", or nothing outside the
// years 0000 to 9999.
std::optional<std::string> Canonical(base::Instant t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t rest = t.seconds % 86400;
  // Division truncates toward zero, so -1 second gives day 0 and rest -1. This turns it into day
  // -1 and rest 86399, which is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int year = 1970;
  // Borrows whole years until days is a zero-based day within the year.
  while (days < 0) {
    --year;
    days += MonthLength(year, 2) == 29 ? 366 : 365;
    if (year < 0) return std::nullopt;
  }
  while (days >= (MonthLength(year, 2) == 29 ? 366 : 365)) {
    days -= MonthLength(year, 2) == 29 ? 366 : 365;
    if (++year > 9999) return std::nullopt;
  }
  int month = 1;
  while (days >= MonthLength(year, month)) days -= MonthLength(year, month++);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", year, month,
                static_cast<int>(days) + 1, static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60), t.nanos);
  return std::string(buf);
}

}  // namespace

int FuzzRfc3339(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<base::Instant> got = base::ParseRFC3339(text);
  const std::optional<base::Instant> want = Read(text);
  FUZZ_CHECK(got.has_value() == want.has_value());
  // Both readers rejected the text, which counts as agreement.
  if (!got) return 0;
  FUZZ_CHECK(*got == *want);
  FUZZ_CHECK(got->nanos >= 0 && got->nanos < 1000000000);
  // An offset can push an accepted time out of the four-digit years: 0000-01-01T00:00:00+01:00
  // falls in the year before 0000, so there is no canonical form to parse again.
  if (const std::optional<std::string> canonical = Canonical(*got)) {
    const std::optional<base::Instant> again = base::ParseRFC3339(*canonical);
    FUZZ_CHECK(again.has_value() && *again == *got);
  }
  return 0;
}

}  // namespace skyvane::fuzz
