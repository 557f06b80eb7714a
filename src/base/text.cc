#include "base/text.h"

#include <algorithm>
#include <iterator>
#include <numeric>

#include "base/hex.h"
#include "base/utf8.h"

namespace skyvane::base {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "base/unicode_tables.inc"

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kReplacement = 0xFFFD;

struct ShortEscape {
  char ch;
  char letter;
};
constexpr ShortEscape kShortEscapes[] = {
    {'\a', 'a'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\v', 'v'},
};

// Appends the escaped form of one valid code point. `quote` is the
// delimiter of the surrounding text, the only quote character escaped.
void AppendEscapedRune(std::string& out, char32_t cp, char quote) {
  if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
    out += '\\';
    out += static_cast<char>(cp);
    return;
  }
  if (IsPrint(cp)) {
    AppendUtf8(out, cp);
    return;
  }
  for (const ShortEscape& e : kShortEscapes) {
    if (cp == static_cast<char32_t>(e.ch)) {
      out += '\\';
      out += e.letter;
      return;
    }
  }
  if (cp < 0x80) {
    out += "\\x";
    AppendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    AppendHex(out, cp, 4);
  } else {
    out += "\\U";
    AppendHex(out, cp, 8);
  }
}

// Whether a word can be shown between back quotes as it is.
bool FitsBackQuotes(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const Decoded d = DecodeAt(word, i);
    if (d.size == 0) return false;
    if (d.cp == U'`' || d.cp == 0x7F || d.cp == 0xFEFF) return false;
    if (d.cp < 0x20 && d.cp != U'\t') return false;
    i += d.size;
  }
  return true;
}

}  // namespace

bool IsSpace(char32_t cp) {
  switch (cp) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c > kMaxCodePoint) return false;
  const auto* end = std::end(kNonPrintable);
  // The first range that does not end before `c`; `c` is refused when that
  // range also starts at or before it.
  const auto* it = std::lower_bound(std::begin(kNonPrintable), end, c,
                                    [](const CodePointRange& r, char32_t v) { return r.last < v; });
  return it == end || it->first > c;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = DecodeAt(s, i);
    if (d.size == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    AppendEscapedRune(out, d.cp, '"');
    i += d.size;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t c) {
  if (c > kMaxCodePoint || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  std::string out = "'";
  AppendEscapedRune(out, c, '\'');
  out += '\'';
  return out;
}

std::string QuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    if (FitsBackQuotes(words[i])) {
      out += '`';
      out += words[i];
      out += '`';
    } else {
      out += Quote(words[i]);
    }
  }
  out += ']';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = DecodeAt(s, begin);
    if (d.size == 0 || !IsSpace(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // The last sequence starts at the nearest byte that is not a
    // continuation byte, at most four bytes back; it counts only when it
    // decodes to exactly the remaining bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = DecodeAt(s, start);
    if (d.size != end - start || !IsSpace(d.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::size_t Levenshtein(std::string_view a, std::string_view b) {
  // One row of the classic table: row[j] is the distance between the
  // prefix of `a` handled so far and the first j bytes of `b`.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace skyvane::base
