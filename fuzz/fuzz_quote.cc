// The %q quoting: Quote, QuoteRune and QuoteList. Besides crashes it checks
// that the output is valid UTF-8 of printable characters between its
// quotes, and decodes it with a small reader of its own to compare with
// what was quoted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "fuzz_check.h"

namespace skyvane::fuzz {
namespace {

using base::AppendUtf8;

// Every character of `s` is valid UTF-8 and printable.
bool AllPrintable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const base::Decoded d = base::DecodeAt(s, i);
    if (d.size == 0 || !base::IsPrint(d.cp)) return false;
    i += d.size;
  }
  return true;
}

std::optional<std::uint32_t> Hex(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Reads a quoted text starting at s[*at] (the opening `quote`) up to its
// closing quote, leaving *at after it. \xHH gives the byte HH, \u and \U the
// UTF-8 of the character. Nothing on any malformation.
std::optional<std::string> Unquote(std::string_view s, std::size_t* at, char quote) {
  std::size_t i = *at;
  if (i >= s.size() || s[i] != quote) return std::nullopt;
  ++i;
  std::string out;
  while (i < s.size() && s[i] != quote) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    const char e = s[i++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
      case '\'':
        if (e != quote) return std::nullopt;  // only the delimiter is escaped
        out += e;
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        const std::optional<std::uint32_t> v = Hex(s, i, n);
        if (!v) return std::nullopt;
        i += n;
        if (e == 'x') {
          out += static_cast<char>(*v);
        } else {
          if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
          AppendUtf8(out, *v);
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  if (i >= s.size()) return std::nullopt;
  *at = i + 1;
  return out;
}

// Reads QuoteList's form back into its words.
std::optional<std::vector<std::string>> UnquoteList(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return std::nullopt;
  std::vector<std::string> words;
  std::size_t at = 1;
  while (at + 1 < s.size()) {
    if (!words.empty()) {
      if (s[at] != ' ') return std::nullopt;
      ++at;
    }
    if (s[at] == '`') {
      const std::size_t end = s.find('`', at + 1);
      if (end == std::string_view::npos) return std::nullopt;
      words.emplace_back(s.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      std::optional<std::string> word = Unquote(s, &at, '"');
      if (!word) return std::nullopt;
      words.push_back(std::move(*word));
    }
  }
  if (at + 1 != s.size()) return std::nullopt;
  return words;
}

}  // namespace

int FuzzQuote(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string quoted = base::Quote(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  FUZZ_CHECK(AllPrintable(quoted));
  std::size_t at = 0;
  const std::optional<std::string> back = Unquote(quoted, &at, '"');
  FUZZ_CHECK(back.has_value() && at == quoted.size() && *back == text);

  // Each group of four bytes as one character.
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const char32_t c = static_cast<char32_t>(data[i]) | static_cast<char32_t>(data[i + 1]) << 8 |
                       static_cast<char32_t>(data[i + 2]) << 16 |
                       static_cast<char32_t>(data[i + 3] & 0x1F) << 24;
    const std::string rune = base::QuoteRune(c);
    FUZZ_CHECK(rune.size() >= 3 && rune.front() == '\'' && rune.back() == '\'');
    FUZZ_CHECK(AllPrintable(rune));
    std::size_t pos = 0;
    const std::optional<std::string> decoded = Unquote(rune, &pos, '\'');
    const bool scalar = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    std::string want;
    AppendUtf8(want, scalar ? c : 0xFFFD);
    FUZZ_CHECK(decoded.has_value() && pos == rune.size() && *decoded == want);
  }

  // The input split at NUL bytes as a word list.
  std::vector<std::string> words;
  if (size > 0) {
    words.emplace_back();
    for (char c : text) {
      if (c == '\0') {
        words.emplace_back();
      } else {
        words.back() += c;
      }
    }
  }
  const std::string list = base::QuoteList(words);
  const std::optional<std::vector<std::string>> read = UnquoteList(list);
  FUZZ_CHECK(read.has_value() && *read == words);
  return 0;
}

}  // namespace skyvane::fuzz
