#include "commandline/values.h"

#include <limits>
#include <string>
#include <utility>

#include "base/text.h"

namespace skyvane::commandline {
namespace {

std::unexpected<base::Error> SyntaxError(std::string_view value) {
  return base::Fail("parsing " + base::Quote(value) + ": invalid syntax");
}

std::unexpected<base::Error> RangeError(std::string_view value) {
  return base::Fail("parsing " + base::Quote(value) + ": value out of range");
}

// The value of `ch` as a digit, or a number >= 16 when it is none.
unsigned DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return static_cast<unsigned>(ch - '0');
  if (ch >= 'a' && ch <= 'f') return static_cast<unsigned>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'F') return static_cast<unsigned>(ch - 'A' + 10);
  return 16;
}

// Walks a value for ParseCSVRecord, keeping the 1-based line and byte
// column of the next character for error messages.
class CsvCursor {
 public:
  explicit CsvCursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return text_[pos_]; }

  // The length of the line break at the cursor: 1 for LF, 2 for CR LF,
  // 0 when there is none (a lone CR is an ordinary character).
  std::size_t LineBreakSize() const {
    if (AtEnd()) return 0;
    if (text_[pos_] == '\n') return 1;
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') return 2;
    return 0;
  }

  void Advance(std::size_t n = 1) {
    for (; n > 0; --n, ++pos_) {
      if (text_[pos_] == '\n') {
        ++line_;
        column_ = 1;
      } else {
        ++column_;
      }
    }
  }

  struct Position {
    int line;
    int column;
  };
  Position Here() const { return {line_, column_}; }

  static std::unexpected<base::Error> Error(Position at, std::string_view what) {
    return base::Fail("parse error on line " + std::to_string(at.line) + ", column " +
                      std::to_string(at.column) + ": " + std::string(what));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

constexpr std::string_view kQuoteError = "extraneous or missing \" in quoted-field";
constexpr std::string_view kBareQuoteError = "bare \" in non-quoted field";
constexpr std::string_view kSecondRecordError = "more than one record in the value";

}  // namespace

base::Result<bool> ParseBool(std::string_view value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (value == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (value == f) return false;
  }
  return SyntaxError(value);
}

base::Result<std::int64_t> ParseInt64(std::string_view value) {
  std::string_view rest = value;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return SyntaxError(value);

  unsigned base = 10;
  bool prefixed = false;
  if (rest.size() > 1 && rest[0] == '0') {
    prefixed = true;
    static constexpr struct {
      char lower;
      char upper;
      unsigned base;
    } kPrefixes[] = {{'x', 'X', 16}, {'o', 'O', 8}, {'b', 'B', 2}};
    base = 8;  // a leading 0 alone is the octal prefix
    std::size_t prefix_size = 1;
    for (const auto& p : kPrefixes) {
      if (rest[1] == p.lower || rest[1] == p.upper) {
        base = p.base;
        prefix_size = 2;
      }
    }
    rest.remove_prefix(prefix_size);
  }

  // The whole text is checked before the range, so that a malformed value
  // is reported as such even when its digits would also overflow.
  // An underscore needs a digit (or the prefix) before it and a digit after.
  bool after_digit_or_prefix = prefixed;
  bool any_digit = false;
  for (char ch : rest) {
    if (ch == '_') {
      if (!after_digit_or_prefix) return SyntaxError(value);
      after_digit_or_prefix = false;
      continue;
    }
    if (DigitValue(ch) >= base) return SyntaxError(value);
    after_digit_or_prefix = true;
    any_digit = true;
  }
  if (!any_digit || !after_digit_or_prefix) return SyntaxError(value);

  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t n = 0;
  for (char ch : rest) {
    if (ch == '_') continue;
    const unsigned d = DigitValue(ch);
    if (n > (limit - d) / base) return RangeError(value);
    n = n * base + d;
  }
  if (!negative) return static_cast<std::int64_t>(n);
  // -n computed in unsigned arithmetic, so that n == 2^63 gives the minimum.
  return static_cast<std::int64_t>(~n + 1);
}

base::Result<std::vector<std::string>> ParseCSVRecord(std::string_view value) {
  CsvCursor cur(value);
  while (std::size_t n = cur.LineBreakSize()) cur.Advance(n);

  std::vector<std::string> items;
  if (cur.AtEnd()) return items;

  // One item per pass, up to the comma, line break or end that follows it.
  const auto at_item_end = [&cur] {
    return cur.AtEnd() || cur.Peek() == ',' || cur.LineBreakSize() > 0;
  };
  for (;;) {
    std::string item;
    if (!cur.AtEnd() && cur.Peek() == '"') {
      const auto opening = cur.Here();
      cur.Advance();
      for (;;) {
        if (cur.AtEnd()) return CsvCursor::Error(opening, kQuoteError);
        const char ch = cur.Peek();
        cur.Advance();
        if (ch != '"') {
          item += ch;
        } else if (!cur.AtEnd() && cur.Peek() == '"') {
          item += '"';
          cur.Advance();
        } else {
          break;
        }
      }
      if (!at_item_end()) return CsvCursor::Error(cur.Here(), kQuoteError);
    } else {
      while (!at_item_end()) {
        if (cur.Peek() == '"') return CsvCursor::Error(cur.Here(), kBareQuoteError);
        item += cur.Peek();
        cur.Advance();
      }
    }
    items.push_back(std::move(item));
    if (cur.AtEnd() || cur.Peek() != ',') break;
    cur.Advance();
  }

  // Only line breaks may follow the record.
  while (!cur.AtEnd()) {
    const std::size_t n = cur.LineBreakSize();
    if (n == 0) return CsvCursor::Error(cur.Here(), kSecondRecordError);
    cur.Advance(n);
  }
  return items;
}

}  // namespace skyvane::commandline
