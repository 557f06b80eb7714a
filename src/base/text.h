// Text helpers shared by every layer: the quoting used in messages, Unicode
// white-space trimming and the edit distance behind command suggestions.
#ifndef SKYVANE_BASE_TEXT_H_
#define SKYVANE_BASE_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skyvane::base {

// The text in double quotes, with `"` and `\` escaped, the short escapes
// \a \b \f \n \r \t \v, other non-printable characters as \x.. (below
// U+0080), \u.... or \U........, and every byte of invalid UTF-8 as \x...
// Printable non-ASCII characters are kept as they are. Printable means a
// letter, mark, number, punctuation or symbol, or the ASCII space.
std::string Quote(std::string_view s);

// One character in single quotes, escaped as Quote does (with `'` escaped
// instead of `"`): 'x', '\'', '\n'. A value that is not a Unicode scalar
// value (a surrogate or past U+10FFFF) is shown as U+FFFD.
std::string QuoteRune(char32_t c);

// The list form used by "Unknown help topic": the words in square brackets,
// separated by blanks, each in back quotes, or Quote()d when it cannot stand
// in back quotes (it holds a back quote, a control character other than
// tab, invalid UTF-8 or U+FEFF): [`a` `b`].
std::string QuoteList(const std::vector<std::string>& words);

// True when `c` is printable in the sense of Quote().
bool IsPrint(char32_t c);

// True for Unicode white space: space, \t, \n, \v, \f, \r, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t c);

// `s` without leading and trailing white space in the sense of IsSpace().
// Invalid UTF-8 is not white space.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case of `s`; other bytes unchanged.
std::string AsciiLower(std::string_view s);

// The Levenshtein distance between `a` and `b`, counted in bytes.
std::size_t Levenshtein(std::string_view a, std::string_view b);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_TEXT_H_
