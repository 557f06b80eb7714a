/*
 * Checks the boolean, integer and CSV parsers against tables of inputs, with one accepting and one
 * rejecting test for each parser and a further test for escaping in integer errors. Accepting
 * tests compare the parsed value, rejecting tests the whole message, so a changed wording or
 * position fails too. The tests share no changing state and can run in any order.
 */
#include "commandline/values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace skyvane::commandline {
namespace {

// The minimum has a magnitude of 2^63, one more than the maximum, so the tables probe both ends
// separately.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ValuesTest, ParseBoolAccepts) {
  static const struct {
    const char* in;
    bool want;
  } kCases[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& c : kCases) {
    auto got = ParseBool(c.in);
    // Stops the test before the value of a failed result is read. The streamed text is evaluated
    // just on failure, so error() is not called on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The parser trims nothing and compares whole spellings, so " true" and "tRUE" fail. The raw
// strings hold the escaped form: a line break in the input appears in the message as a backslash
// and an n.
TEST(ValuesTest, ParseBoolRejects) {
  static const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"empty", "", R"(parsing "": invalid syntax)"},
      {"other word", "yes", R"(parsing "yes": invalid syntax)"},
      {"odd capitals", "tRUE", R"(parsing "tRUE": invalid syntax)"},
      {"other digit", "2", R"(parsing "2": invalid syntax)"},
      {"blank around", " true", R"(parsing " true": invalid syntax)"},
      {"escaped in message", "true\n", R"(parsing "true\n": invalid syntax)"},
      {"quote in message", "\"t\"", R"(parsing "\"t\"": invalid syntax)"},
  };
  for (const auto& c : kCases) {
    auto got = ParseBool(c.in);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// A leading 0 followed by more text selects octal, so 017 is 1*8+7 = 15, while a lone 0 stays
// decimal. In 0x_1F the underscore may follow the prefix, and 1*16+15 gives 31. Both limits are
// tried in decimal, hex, octal and binary, as the overflow check divides by the base.
TEST(ValuesTest, ParseInt64Accepts) {
  static const struct {
    const char* in;
    std::int64_t want;
  } kCases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"7", 7},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0xff", -255},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0x00000000000000000000001", 1},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"-017", -15},
      {"00", 0},
      {"0o777777777777777777777", kMax},
      {"-01000000000000000000000", kMin},
      {"0b101", 5},
      {"0B11", 3},
      {"-0b1", -1},
      {"0b111111111111111111111111111111111111111111111111111111111111111", kMax},
      {"-0b1000000000000000000000000000000000000000000000000000000000000000", kMin},
      {"1_000", 1000},
      {"-1_2_3", -123},
      {"0x_1F", 31},
      {"0x_dead_BEEF", 0xdeadbeef},
      {"0o_7", 7},
      {"0_7", 7},
      {"0b_1_0", 2},
  };
  for (const auto& c : kCases) {
    auto got = ParseInt64(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// 08 fails because its leading 0 makes 8 an octal digit. The twenty nines followed by x are a
// syntax error, not a range error, because the whole text is checked first. For
// 9223372036854775808 the last step compares 922337203685477580 with (2^63-1-8)/10 =
// 922337203685477579 and refuses; with a minus sign the limit is 2^63 and the same digits pass.
TEST(ValuesTest, ParseInt64Rejects) {
  static constexpr const char* kSyntax = "invalid syntax";
  static constexpr const char* kRange = "value out of range";
  static const struct {
    const char* in;
    const char* reason;
  } kCases[] = {
      {"", kSyntax},
      {"+", kSyntax},
      {"-", kSyntax},
      {"+-1", kSyntax},
      {"--1", kSyntax},
      {" 1", kSyntax},
      {"1 ", kSyntax},
      {"1.0", kSyntax},
      {"1e3", kSyntax},
      {"ten", kSyntax},
      {"0x", kSyntax},
      {"0X", kSyntax},
      {"0o", kSyntax},
      {"0b", kSyntax},
      {"-0x", kSyntax},
      {"08", kSyntax},
      {"09", kSyntax},
      {"0o8", kSyntax},
      {"0b2", kSyntax},
      {"0xG", kSyntax},
      {"0x1g", kSyntax},
      {"12a", kSyntax},
      {"_", kSyntax},
      {"_1", kSyntax},
      {"+_1", kSyntax},
      {"1_", kSyntax},
      {"1__0", kSyntax},
      {"0_", kSyntax},
      {"0__7", kSyntax},
      {"0x_", kSyntax},
      {"0x__1", kSyntax},
      {"0x1_", kSyntax},
      {"_0x1", kSyntax},
      {"0_x1", kSyntax},
      {"99999999999999999999x", kSyntax},
      {"9223372036854775808", kRange},
      {"+9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"18446744073709551616", kRange},
      {"-18446744073709551616", kRange},
      {"99999999999999999999999999", kRange},
      {"0x8000000000000000", kRange},
      {"-0x8000000000000001", kRange},
      {"0x10000000000000000", kRange},
      {"0o1000000000000000000000", kRange},
      {"-01000000000000000000001", kRange},
      {"0b1000000000000000000000000000000000000000000000000000000000000000", kRange},
      {"1_000_000_000_000_000_000_000", kRange},
  };
  for (const auto& c : kCases) {
    auto got = ParseInt64(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
    // Puts the input between the quotes unescaped, which works while the rows hold plain printable
    // text. An input that needs escaping belongs in a test like the next one.
    EXPECT_EQ(got.error().message(), std::string("parsing \"") + c.in + "\": " + c.reason) << c.in;
  }
}

TEST(ValuesTest, ParseInt64QuotesValueInError) {
  auto got = ParseInt64("1\t\xff");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(parsing "1\t\xff": invalid syntax)");
}

// An empty value gives no items, but a quoted empty one gives one empty item, and a comma always
// has an item on both sides, so "a," gives two. Within quotes a doubled quote adds one quote, and
// a single one closes the item. A CR counts as part of a line break just before an LF; elsewhere
// it is data.
TEST(ValuesTest, ParseCSVRecordAccepts) {
  static const struct {
    const char* name;
    std::string_view in;
    std::vector<std::string> want;
  } kCases[] = {
      {"empty", "", {}},
      {"only line breaks", "\n\r\n\n", {}},
      {"one item", "a", {"a"}},
      {"several items", "a,b,c", {"a", "b", "c"}},
      {"blanks kept", " a , b", {" a ", " b"}},
      {"trailing comma", "a,", {"a", ""}},
      {"lone comma", ",", {"", ""}},
      {"only commas", ",,", {"", "", ""}},
      {"empty quoted", R"("")", {""}},
      {"quoted then empty", R"("a",)", {"a", ""}},
      {"quoted comma", R"("a,b",c)", {"a,b", "c"}},
      {"doubled quotes", R"("say ""hi""")", {R"(say "hi")"}},
      {"only a doubled quote", R"("""")", {"\""}},
      {"quoted LF", "\"one\ntwo\",x", {"one\ntwo", "x"}},
      {"quoted CR LF kept", "\"one\r\ntwo\"", {"one\r\ntwo"}},
      {"non-ASCII", "é,\"日本\"", {"é", "日本"}},
      {"ends at LF", "a,b\n", {"a", "b"}},
      {"ends at CR LF", "a,b\r\n", {"a", "b"}},
      {"trailing line breaks", "a,b\r\n\n\r\n", {"a", "b"}},
      {"quoted item before LF", "\"a\"\n", {"a"}},
      {"quoted item before CR LF", "\"a\"\r\n", {"a"}},
      {"empty item before LF", "a,\n", {"a", ""}},
      {"leading empty lines", "\n\r\na,b", {"a", "b"}},
      {"lone CR is data", "a\rb,c\r", {"a\rb", "c\r"}},
  };
  for (const auto& c : kCases) {
    auto got = ParseCSVRecord(c.in);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ValuesTest, ParseCSVRecordRejects) {
  // The reasons are written out again because the parser's own constants sit in an unnamed
  // namespace; a change of wording must be made in both places.
  static constexpr const char* kBare = "bare \" in non-quoted field";
  static constexpr const char* kQuoted = "extraneous or missing \" in quoted-field";
  static constexpr const char* kMore = "more than one record in the value";
  static const struct {
    const char* name;
    std::string_view in;
    int line;
    int column;
    const char* reason;
  } kCases[] = {
      {"quote inside item", R"(a"b)", 1, 2, kBare},
      {"quote after blank", R"(a, "b")", 1, 4, kBare},
      {"column counted in bytes", "é\"", 1, 3, kBare},
      {"text after closing quote", R"("a"b)", 1, 4, kQuoted},
      {"blank after closing quote", R"(x,"a" ,b)", 1, 6, kQuoted},
      {"lone CR after closing quote", "\"a\"\rb", 1, 4, kQuoted},
      {"unterminated", R"("abc)", 1, 1, kQuoted},
      {"unterminated second item", R"(x,"abc)", 1, 3, kQuoted},
      {"unterminated after doubled quote", R"("a"")", 1, 1, kQuoted},
      {"unterminated after leading line", "\n\"a,b", 2, 1, kQuoted},
      {"after quoted line break", "\"a\nb\"c", 2, 3, kQuoted},
      {"second record", "a\nb", 2, 1, kMore},
      {"second record after empty line", "a\n\nb", 3, 1, kMore},
      {"second record after CR LF", "a\r\n\r\nb", 3, 1, kMore},
      {"second record is a blank", "a\n ", 2, 1, kMore},
      {"second record is a lone CR", "a\n\r", 2, 1, kMore},
      {"second record is quoted", "a\n\"b\"", 2, 1, kMore},
      {"leading empty lines counted", "\n\na\nb", 4, 1, kMore},
      {"lines inside quotes counted", "\"x\ny\"\nz", 3, 1, kMore},
  };
  for (const auto& c : kCases) {
    auto got = ParseCSVRecord(c.in);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), "parse error on line " + std::to_string(c.line) + ", column " +
                                         std::to_string(c.column) + ": " + c.reason)
        << c.name;
  }
}

}  // namespace
}  // namespace skyvane::commandline
