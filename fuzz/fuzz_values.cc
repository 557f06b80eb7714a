// The flag value parsers. Besides crashes it checks ParseBool against its
// word list, ParseInt64 against a small independent reader of the same
// syntax, and ParseCSVRecord by writing what it read as a record again
// (every item quoted) and reading that back.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "commandline/values.h"
#include "fuzz_check.h"

namespace skyvane::fuzz {
namespace {

enum class IntOutcome { kValue, kSyntax, kRange };

struct IntReading {
  IntOutcome outcome;
  std::int64_t value = 0;
};

int DigitIn(char c, int base) {
  int d = 36;
  if (c >= '0' && c <= '9') d = c - '0';
  if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
  return d < base ? d : -1;
}

// Sign, then a base prefix (0x 0o 0b, or a bare leading 0 for octal) and
// digits; an underscore only between two digits or between the prefix and a
// digit.
IntReading ReadInt(std::string_view s) {
  const IntReading syntax{IntOutcome::kSyntax};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  int base = 10;
  bool prefixed = false;  // a prefix stands before the digits
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;  // the leading 0 is a digit of its own
    }
  }
  if (s.empty()) return syntax;
  unsigned __int128 magnitude = 0;
  bool digits = false;
  bool overflow = false;
  char previous = prefixed ? 'p' : '\0';  // 'p': right after the prefix
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      const bool after_ok = previous == 'd' || previous == 'p';
      if (!after_ok || i + 1 == s.size() || DigitIn(s[i + 1], base) < 0) return syntax;
      previous = '_';
      continue;
    }
    const int d = DigitIn(c, base);
    if (d < 0) return syntax;
    digits = true;
    previous = 'd';
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) {
      overflow = true;
      magnitude = static_cast<unsigned __int128>(1) << 64;
    }
  }
  if (!digits) return syntax;
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (overflow || magnitude > limit || (!negative && magnitude == limit)) {
    return {IntOutcome::kRange};
  }
  const auto m = static_cast<std::uint64_t>(magnitude);
  const std::int64_t value =
      negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
  return {IntOutcome::kValue, value};
}

std::string QuotedForError(std::string_view value) { return "parsing " + base::Quote(value); }

// The items as one record, every item in double quotes.
std::string CsvRecord(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace

int FuzzValues(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  // ParseBool: exactly the twelve words.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  std::optional<bool> want_bool;
  for (std::string_view w : kTrue) {
    if (value == w) want_bool = true;
  }
  for (std::string_view w : kFalse) {
    if (value == w) want_bool = false;
  }
  const base::Result<bool> b = commandline::ParseBool(value);
  FUZZ_CHECK(b.has_value() == want_bool.has_value());
  if (b) FUZZ_CHECK(*b == *want_bool);
  if (!b) FUZZ_CHECK(b.error().message() == QuotedForError(value) + ": invalid syntax");

  // ParseInt64 against the independent reader.
  const IntReading want_int = ReadInt(value);
  const base::Result<std::int64_t> n = commandline::ParseInt64(value);
  switch (want_int.outcome) {
    case IntOutcome::kValue:
      FUZZ_CHECK(n.has_value() && *n == want_int.value);
      break;
    case IntOutcome::kSyntax:
      FUZZ_CHECK(!n.has_value() &&
                 n.error().message() == QuotedForError(value) + ": invalid syntax");
      break;
    case IntOutcome::kRange:
      FUZZ_CHECK(!n.has_value() &&
                 n.error().message() == QuotedForError(value) + ": value out of range");
      break;
  }
  // Plain decimal text also agrees with the standard library.
  if (n && !value.empty() && value.find('_') == std::string_view::npos) {
    const std::string decimal = std::to_string(*n);
    const base::Result<std::int64_t> again = commandline::ParseInt64(decimal);
    FUZZ_CHECK(again.has_value() && *again == *n);
    std::int64_t std_value = 0;
    const auto [end, ec] =
        std::from_chars(decimal.data(), decimal.data() + decimal.size(), std_value);
    FUZZ_CHECK(ec == std::errc() && std_value == *n);
  }

  // ParseCSVRecord: what it reads, written again with every item quoted,
  // reads back as the same items.
  const base::Result<std::vector<std::string>> items = commandline::ParseCSVRecord(value);
  if (items) {
    const std::string record = CsvRecord(*items);
    const base::Result<std::vector<std::string>> again = commandline::ParseCSVRecord(record);
    FUZZ_CHECK(again.has_value() && *again == *items);
    // A line break after the record is ignored.
    const base::Result<std::vector<std::string>> with_break =
        commandline::ParseCSVRecord(record + "\r\n");
    FUZZ_CHECK(with_break.has_value() && *with_break == *items);
  } else {
    FUZZ_CHECK(items.error().message().starts_with("parse error on line "));
  }
  // The input split at its NUL bytes, as items, makes the same round trip.
  std::vector<std::string> parts{""};
  for (char c : value) {
    if (c == '\0') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  const base::Result<std::vector<std::string>> split =
      commandline::ParseCSVRecord(CsvRecord(parts));
  FUZZ_CHECK(split.has_value() && *split == parts);
  return 0;
}

}  // namespace skyvane::fuzz
