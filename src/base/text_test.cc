/*
 * Checks the text helpers against tables of named rows, one table for each function under test,
 * walked by a loop that compares the result with the wanted value. Many rows come in pairs on both
 * sides of a limit, so a range that is one off fails just one of them. One further test looks at
 * where the view returned by TrimSpace points, which comparing text can't show. The tests share no
 * state and can run in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace skyvane::base {
namespace {

using std::string_view_literals::operator""sv;

// Invalid input is escaped byte by byte, and reading resumes at the first byte that can't continue
// the sequence. In the last row F0 9F 98 wants a fourth byte, but the next one, C3, starts é, so
// three \x escapes come out and é is kept whole. In the row before the last, the double quote ends
// the sequence in the same way and still gets its own backslash.
TEST(TextTest, Quote) {
  static const struct {
    const char* name;
    // A view can hold a NUL, but only if its length is given: the C0 row uses an sv literal
    // because a view made from a plain literal stops at the first zero byte, which would leave
    // that input empty.
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"empty", "", R"("")"},
      {"plain", "deploy me", R"("deploy me")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"single quote stays bare", "it's", R"("it's")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other C0 controls as \\x", "\0\x01\x1b\x1f"sv, R"("\x00\x01\x1b\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"soft hyphen (format)", "\u00ad", R"("\u00ad")"},
      {"line and paragraph separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"zero width space and BOM", "\u200b\ufeff", R"("\u200b\ufeff")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"noncharacter", "\xef\xbf\xbf", R"("\uffff")"},
      {"last valid surrogate neighbour (unassigned)", "\xed\x9f\xbf", R"("\ud7ff")"},
      {"supplementary format character", "\U000e0001", R"("\U000e0001")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"printable non-ASCII kept", "é 日本 € 😀", "\"é 日本 € 😀\""},
      {"combining mark kept", "e\u0301", "\"e\u0301\""},
      {"first supplementary code point kept", "\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\x80z")"},
      {"impossible byte", "\xff\xfe", R"("\xff\xfe")"},
      {"overlong two bytes", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong C1 lead", "\xc1\xbf", R"("\xc1\xbf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"lead byte past F4", "\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"truncated at end", "x\xe2\x82", R"("x\xe2\x82")"},
      {"truncated before ASCII", "\xe2\x82\"", R"("\xe2\x82\"")"},
      {"truncated before valid character", "\xf0\x9f\x98é", "\"\\xf0\\x9f\\x98é\""},
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row, and
    // the name tells them apart.
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

// The two quote rows mirror Quote: here the single quote needs the backslash and the double quote
// stays bare. U+FFFD is itself printable, so a replaced value appears as that character and not as
// an escape.
TEST(TextTest, QuoteRune) {
  static const struct {
    const char* name;
    // Surrogates and values past U+10FFFF are written as plain numbers, since a character literal
    // can't name them.
    char32_t in;
    std::string_view want;
  } kCases[] = {
      {"letter", U'x', "'x'"},
      {"single quote escaped", U'\'', R"('\'')"},
      {"double quote bare", U'"', R"('"')"},
      {"backslash", U'\\', R"('\\')"},
      {"newline", U'\n', R"('\n')"},
      {"NUL", 0, R"('\x00')"},
      {"DEL", 0x7f, R"('\x7f')"},
      {"printable non-ASCII", U'é', "'é'"},
      {"no-break space", 0xa0, R"('\u00a0')"},
      {"emoji", 0x1f600, "'😀'"},
      {"supplementary format character", 0xe0001, R"('\U000e0001')"},
      {"surrogate replaced", 0xd800, "'\uFFFD'"},
      {"past U+10FFFF replaced", 0x110000, "'\uFFFD'"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(QuoteRune(c.in), c.want) << c.name;
  }
}

// Neighbouring values pin the ends of ranges: 0xAC and 0xAE are printable while 0xAD between them
// is not, and 0x3134A is the last of its block with 0x3134B unassigned. U+0020 is the one space
// that counts as printable; U+00A0, U+1680 and U+2007 do not. The largest 32-bit value checks that
// a lookup copes with numbers far past Unicode.
TEST(TextTest, IsPrint) {
  static const struct {
    const char* name;
    char32_t c;
    bool want;
  } kCases[] = {
      {"U+001F unit separator", 0x1f, false},
      {"U+0020 space", 0x20, true},
      {"U+007E tilde", 0x7e, true},
      {"U+007F DEL", 0x7f, false},
      {"U+009F C1 control", 0x9f, false},
      {"U+00A0 no-break space", 0xa0, false},
      {"U+00A1 inverted exclamation", 0xa1, true},
      {"U+00AC not sign", 0xac, true},
      {"U+00AD soft hyphen", 0xad, false},
      {"U+00AE registered sign", 0xae, true},
      {"U+0377 last before a gap", 0x377, true},
      {"U+0378 unassigned", 0x378, false},
      {"U+1680 ogham space", 0x1680, false},
      {"U+2007 figure space", 0x2007, false},
      {"U+D7FB last Hangul jamo", 0xd7fb, true},
      {"U+D800 surrogate", 0xd800, false},
      {"U+E000 private use", 0xe000, false},
      {"U+FFFD replacement character", 0xfffd, true},
      {"U+FFFE noncharacter", 0xfffe, false},
      {"U+1F600 emoji", 0x1f600, true},
      {"U+3134A last CJK extension G", 0x3134a, true},
      {"U+3134B unassigned", 0x3134b, false},
      {"U+E0100 variation selector", 0xe0100, true},
      {"U+E01EF last variation selector", 0xe01ef, true},
      {"U+E01F0 unassigned", 0xe01f0, false},
      {"U+10FFFF private use", 0x10ffff, false},
      {"past U+10FFFF", 0x110000, false},
      {"largest value", 0xffffffff, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsPrint(c.c), c.want) << c.name;
  }
}

// The choice between back quotes and Quote is made for each word alone, as the mixed row shows. An
// empty word still leaves a visible pair of back quotes. U+00A0, U+200B and U+0085 stay raw inside
// back quotes, although Quote would escape them.
TEST(TextTest, QuoteList) {
  static const struct {
    const char* name;
    // The words own their bytes; the NUL row passes the length 3, as building from the literal
    // alone would stop after "a".
    std::vector<std::string> words;
    std::string_view want;
  } kCases[] = {
      {"none", {}, "[]"},
      {"one", {"nosuch"}, "[`nosuch`]"},
      {"several", {"a", "b c", ""}, "[`a` `b c` ``]"},
      {"back quote", {"a`b"}, R"(["a`b"])"},
      {"mixed", {"ok", "a`b", "fine"}, R"([`ok` "a`b" `fine`])"},
      {"tab allowed", {"a\tb"}, "[`a\tb`]"},
      {"newline", {"a\nb"}, R"(["a\nb"])"},
      {"NUL", {std::string("a\0b", 3)}, R"(["a\x00b"])"},
      {"DEL", {"a\x7f"}, R"(["a\x7f"])"},
      {"invalid UTF-8", {"\xff"}, R"(["\xff"])"},
      {"byte order mark", {"\ufeffx"}, R"(["\ufeffx"])"},
      {"other invisible characters kept", {"a\u00a0\u200b\u0085b"}, "[`a\u00a0\u200b\u0085b`]"},
      {"non-ASCII kept", {"日本"}, "[`日本`]"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(QuoteList(c.words), c.want) << c.name;
  }
}

// The last rows guard trimming from the end, where a character must be found backwards. In 78 80
// C2 A0 only C2 A0 is a space, so the stray 80 stays; in E0 C2 A0 the broken lead byte stays. A
// lone 85 or A0 byte is invalid UTF-8 and must not be taken for U+0085 or U+00A0.
TEST(TextTest, TrimSpace) {
  static const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"empty", "", ""},
      {"only blanks", " \t ", ""},
      {"nothing to trim", "a b", "a b"},
      {"inner space kept", "  a  b  ", "a  b"},
      {"ASCII white space", "\t\n\v\f\r x \r\n", "x"},
      {"Unicode white space",
       "\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x"
       "\u3000\u205f\u202f\u2029\u2028\u2009\u2000\u1680\u00a0\u0085",
       "x"},
      {"only Unicode white space", "\u3000\u00a0", ""},
      {"zero width space, BOM and U+180E are not space", "\u200b\ufeffx\u180e",
       "\u200b\ufeffx\u180e"},
      {"ASCII separators are not space", "\x1c x \x1f", "\x1c x \x1f"},
      {"Latin-1 bytes are not space", "\x85x\xa0", "\x85x\xa0"},
      {"truncated U+3000", " \xe3\x80 ", "\xe3\x80"},
      {"stray byte before trailing space", "x\x80\u00a0", "x\x80"},
      {"trailing space after invalid lead", "\xe0\u00a0", "\xe0"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.name;
  }
}

TEST(TextTest, TrimSpaceReturnsViewIntoInput) {
  const std::string s = "\u3000 value\n";
  const std::string_view got = TrimSpace(s);
  // U+3000 takes three bytes and the blank one, so the view starts at offset 4 of the input
  // itself. The string must therefore outlive the result.
  EXPECT_EQ(got.data(), s.data() + 4);
  EXPECT_EQ(got.size(), 5u);
}

// The characters @ and [ sit directly before A and after Z, and the back quote and { do the same
// for a and z, so a range one too wide changes them.
TEST(TextTest, AsciiLower) {
  static const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"mixed case", "Deploy-Frontend_2", "deploy-frontend_2"},
      {"neighbours of A-Z unchanged", "@[`{AZ", "@[`{az"},
      {"non-ASCII unchanged", "ÄÉ日", "ÄÉ日"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AsciiLower(c.in), c.want) << c.name;
  }
}

// Swapping two letters has no edit of its own: "deploy" to "delpoy" takes two substitutions. In
// the byte-count row é is C3 A9, so reaching "e" takes one substitution and one deletion, giving
// 2.
TEST(TextTest, Levenshtein) {
  static const struct {
    const char* name;
    std::string_view a;
    std::string_view b;
    std::size_t want;
  } kCases[] = {
      {"both empty", "", "", 0},
      {"one empty", "abc", "", 3},
      {"equal", "status", "status", 0},
      {"one insertion", "login", "logins", 1},
      {"one substitution", "status", "statos", 1},
      {"transposition costs two", "deploy", "delpoy", 2},
      {"kitten", "kitten", "sitting", 3},
      {"mixed edits", "flaw", "lawn", 2},
      {"counted in bytes", "é", "e", 2},
      {"nothing in common", "abc", "xyz", 3},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Levenshtein(c.a, c.b), c.want) << c.name;
    // The distance is symmetric, so the swapped call catches code that mixes up the two lengths.
    EXPECT_EQ(Levenshtein(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace skyvane::base
