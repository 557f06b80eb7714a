/*
 * Checks the reader against tables of texts with the exact value or error message expected, then
 * against random edits of valid texts. Several entry points get the same input, so a difference in
 * what they accept or in how they word an error fails a test. ASSERT stands where going on would
 * read a value or an error that is not there; EXPECT lets the remaining cases run. Each text is
 * held by a table, a local or the loop while its Document is in use, since a Document only refers
 * to its source.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_indent.h"
#include "base/json_records.h"

namespace skyvane::base::json {
namespace {

using namespace std::string_view_literals;

// Pins the wording of each syntax error as well as the verdict, so a change to a message has to be
// made here too. Input that merely stops early gives "unexpected end of JSON input"; a wrong byte
// is named together with the place where it was met.
TEST(JsonParseTest, AcceptsExactlyOneValue) {
  // `error` empty: the text is valid.
  static const struct {
    const char* name;
    // A view with its own length, because some cases hold a NUL byte: "[1]\0"sv is 4 bytes long,
    // where a plain C string would end after the bracket and pass as valid.
    std::string_view text;
    const char* error;
  } kCases[] = {
      {"null", "null"sv, ""},
      {"white space around", " \t\r\n{ } \n"sv, ""},
      {"numbers", "[0,-0,1.5,-1.5e-3,1E+2,1e2,12345678901234567890123]"sv, ""},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00\uD800")"sv, ""},
      {"invalid UTF-8 inside a string", "\"\xff\xc0\""sv, ""},
      {"nested with repeated names", R"({"a":{"b":[true,false,null]},"a":{}})"sv, ""},
      {"empty", ""sv, "unexpected end of JSON input"},
      {"only white space", " \n "sv, "unexpected end of JSON input"},
      {"truncated array", "[1,2"sv, "unexpected end of JSON input"},
      {"truncated after name", R"({"a")"sv, "unexpected end of JSON input"},
      {"truncated after colon", R"({"a":)"sv, "unexpected end of JSON input"},
      {"truncated string", R"("abc)"sv, "unexpected end of JSON input"},
      {"truncated escape", R"("\u12)"sv, "unexpected end of JSON input"},
      {"truncated literal", "tru"sv, "unexpected end of JSON input"},
      {"lone minus", "-"sv, "unexpected end of JSON input"},
      {"truncated fraction", "1."sv, "unexpected end of JSON input"},
      {"truncated exponent", "1e+"sv, "unexpected end of JSON input"},
      {"trailing word", "[1] x"sv, "invalid character 'x' after top-level value"},
      {"two values", "1 2"sv, "invalid character '2' after top-level value"},
      {"extra bracket", "{}}"sv, "invalid character '}' after top-level value"},
      {"trailing NUL", "[1]\0"sv, "invalid character '\\x00' after top-level value"},
      {"leading zero", "01"sv, "invalid character '1' after top-level value"},
      {"leading zero in array", "[-01]"sv, "invalid character '1' after array element"},
      {"bad literal", "nulL"sv, "invalid character 'L' in literal null"},
      {"NaN", "NaN"sv, "invalid character 'N' looking for beginning of value"},
      {"minus Infinity", "-Infinity"sv, "invalid character 'I' in number"},
      {"plus sign", "+1"sv, "invalid character '+' looking for beginning of value"},
      {"bare fraction", ".5"sv, "invalid character '.' looking for beginning of value"},
      {"empty fraction", "1.e3"sv, "invalid character 'e' after decimal point in number"},
      {"empty exponent", "1ex"sv, "invalid character 'x' in exponent of number"},
      {"hex number", "0x1"sv, "invalid character 'x' after top-level value"},
      {"tab in string", "\"a\tb\""sv, "invalid character '\\t' in string"},
      {"NUL in string", "\"\0\""sv, "invalid character '\\x00' in string"},
      {"bad escape", R"("\x")"sv, "invalid character 'x' in string escape"},
      {"bad hex escape", R"("\u12G4")"sv, "invalid character 'G' in \\u escape"},
      {"single quotes", "'a'"sv, "invalid character '\\'' looking for beginning of value"},
      {"bare name", "{a:1}"sv, "invalid character 'a' looking for beginning of object key"},
      {"missing colon", R"({"a" 1})"sv, "invalid character '1' after object key"},
      {"missing comma in object", R"({"a":1 "b":2})"sv,
       "invalid character '\"' after object member"},
      {"missing comma in array", "[1 2]"sv, "invalid character '2' after array element"},
      {"trailing comma in array", "[1,]"sv, "invalid character ']' looking for beginning of value"},
      {"trailing comma in object", R"({"a":1,})"sv,
       "invalid character '}' looking for beginning of object key"},
      {"closing first", "]"sv, "invalid character ']' looking for beginning of value"},
      {"vertical tab is no white space", "\v1"sv,
       "invalid character '\\x0b' looking for beginning of value"},
      {"byte order mark", "\xef\xbb\xbf{}"sv,
       "invalid character '\\ufeff' looking for beginning of value"},
      {"non-ASCII letter", "\xc3\xa9"sv,
       "invalid character '\xc3\xa9' looking for beginning of value"},
      {"byte that is not UTF-8", "[\xff]"sv,
       "invalid character '\\xff' looking for beginning of value"},
  };
  for (const auto& c : kCases) {
    Result<Document> doc = Document::Parse(c.text);
    // Validate() builds no nodes but has to reach the same verdict and the same message as
    // Parse().
    Result<void> valid = Validate(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
      EXPECT_TRUE(valid.has_value()) << c.name;
      // The root keeps the text without the white space around it.
      const std::size_t begin = c.text.find_first_not_of(" \t\r\n");
      // The index of the last byte kept, hence the + 1 in the length below. For " \t\r\n{ } \n"
      // begin is 4 and end is 6, so the root must be the 3 bytes `{ }`, inner blank included.
      const std::size_t end = c.text.find_last_not_of(" \t\r\n");
      EXPECT_EQ(doc->root().raw(), c.text.substr(begin, end - begin + 1)) << c.name;
    } else {
      ASSERT_FALSE(doc.has_value()) << c.name;
      EXPECT_EQ(doc.error().message(), c.error) << c.name;
      EXPECT_TRUE(doc.error().Is(kSyntaxError)) << c.name;
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error().message(), c.error) << c.name;
    }
  }
}

// Holds the limit from both sides: kMaxDepth containers pass and one more fails, for arrays and
// objects alike, through four entry points that must report the same message.
TEST(JsonParseTest, CapsNestingDepth) {
  // Wraps a single 0 in `depth` containers: "[", "]" and 2 give `[[0]]`. The scalar inside does
  // not count as a level.
  auto nested = [](std::string_view open, std::string_view close, std::size_t depth) {
    std::string s;
    for (std::size_t k = 0; k < depth; ++k) s += open;
    s += "0";
    for (std::size_t k = 0; k < depth; ++k) s += close;
    return s;
  };
  // Spelled out rather than built from kMaxDepth, so changing the constant means changing this
  // text as well.
  const std::string kTooDeep = "exceeded maximum nesting depth of 10000";
  static const struct {
    const char* name;
    // In the last case below, the depth error has to win over "unexpected end of JSON input": the
    // limit is passed long before the text runs out.
    std::string text;
    bool valid;
  } kCases[] = {
      {"arrays at the cap", nested("[", "]", kMaxDepth), true},
      {"objects at the cap", nested(R"({"a":)", "}", kMaxDepth), true},
      {"arrays past the cap", nested("[", "]", kMaxDepth + 1), false},
      {"objects past the cap", nested(R"({"":)", "}", kMaxDepth + 1), false},
      {"a million unclosed", std::string(1000000, '['), false},
  };
  for (const auto& c : kCases) {
    Result<Document> doc = Document::Parse(c.text);
    // The empty indent keeps the result small. At the cap, the array case needs 100 million
    // indents over all its lines, so two blanks per level would make about 200 MB.
    Result<std::string> indented = Indent(c.text, "", "");
    ASSERT_EQ(doc.has_value(), c.valid) << c.name;
    ASSERT_EQ(indented.has_value(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(doc->root().raw(), c.text) << c.name;
      continue;
    }
    Result<std::map<std::string, std::string>> map = ReadMap(c.text);
    // No fields are declared, yet the depth error must still come back: the text is checked as a
    // whole, whether or not anything is to be filled from it.
    Fields none;
    Result<void> record = ReadRecord(c.text, none);
    ASSERT_FALSE(map.has_value() || record.has_value()) << c.name;
    // Pointers let one loop visit the four errors without copying them into the list.
    for (const Error* e : {&doc.error(), &indented.error(), &map.error(), &record.error()}) {
      EXPECT_EQ(e->message(), kTooDeep) << c.name;
    }
  }
}

// Uses irregular white space, a repeated name and an escape, so that raw bytes and decoded text
// differ and a lost blank or a merged member shows.
TEST(JsonValueTest, KeepsExactBytesAndWalksContainers) {
  const std::string_view text = "{ \"a\" : [ 1 , 2.50 ] ,\"b\":\"x\\u0041\", \"a\" : { } }";
  Result<Document> doc = Document::Parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  const Document moved = std::move(*doc);  // values stay valid across a move
  const Value root = moved.root();
  ASSERT_EQ(root.kind(), Kind::kObject);
  // Three, not two: both members named "a" count, and Members() keeps them in source order.
  EXPECT_EQ(root.size(), 3u);
  const std::vector<Member> members = root.Members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name.raw(), "\"a\"");
  EXPECT_EQ(members[0].value.raw(), "[ 1 , 2.50 ]");
  EXPECT_EQ(members[1].name.String(), "b");
  EXPECT_EQ(members[1].value.raw(), "\"x\\u0041\"");
  EXPECT_EQ(members[1].value.String(), "xA");
  EXPECT_EQ(members[2].value.raw(), "{ }");
  EXPECT_EQ(members[2].value.size(), 0u);
  const std::vector<Value> elements = members[0].value.Elements();
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0].Int(), 1);
  EXPECT_EQ(elements[1].raw(), "2.50");
  // Int() goes by how the number is written, so a fraction gives an empty result even where its
  // digits are zeros, as "1.0" does in the next test.
  EXPECT_EQ(elements[1].Int(), std::nullopt);
  // Accessors of the wrong kind give empty results.
  EXPECT_TRUE(root.Elements().empty());
  EXPECT_TRUE(members[0].value.Members().empty());
  EXPECT_EQ(members[0].value.String(), "");
}

// Steps over both ends of the 64-bit range. The smallest value has a magnitude one above the
// largest, so its digits do not fit a positive int64 that is negated afterwards.
TEST(JsonValueTest, IntAcceptsOnlyIntegersInRange) {
  static const struct {
    const char* name;
    const char* text;
    std::optional<std::int64_t> want;
  } kCases[] = {
      {"zero", "0", 0},
      {"negative zero", "-0", 0},
      {"largest", "9223372036854775807", INT64_MAX},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"one past largest", "9223372036854775808", std::nullopt},
      {"one past smallest", "-9223372036854775809", std::nullopt},
      {"fraction", "1.0", std::nullopt},
      {"exponent", "1e2", std::nullopt},
      {"string", "\"1\"", std::nullopt},
      {"bool", "true", std::nullopt},
  };
  for (const auto& c : kCases) {
    Result<Document> doc = Document::Parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.name;
    EXPECT_EQ(doc->root().Int(), c.want) << c.name;
  }
}

// Decodes each text through AsString() and, where that succeeds, through Value::String() too.
// U+FFFD is the bytes EF BF BD, and one stands for each invalid byte rather than for a whole bad
// sequence: the truncated E2 82 gives two, F4 90 80 80 gives four. An unpaired surrogate escape
// gives one. After two high surrogates only the first is replaced; the second still pairs with the
// low one, and D83D DE00 becomes U+1F600, the bytes F0 9F 98 80.
TEST(JsonValueTest, DecodesStrings) {
  static const struct {
    const char* name;
    std::string_view raw;
    // Empty when AsString() must refuse the text, either as another kind of value or as not
    // exactly one value. Some literals below are split in two because a \x escape takes in every
    // hex digit after it: \xbdA would be read as one escape.
    std::optional<std::string_view> want;
  } kCases[] = {
      {"plain", R"("abc")"sv, "abc"sv},
      {"white space around", " \"a\" \n"sv, "a"sv},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")"sv, "\"\\/\b\f\n\r\t"sv},
      {"unicode escapes", R"("\u00e9\u20AC\u0000")"sv, "\xc3\xa9\xe2\x82\xac\0"sv},
      {"surrogate pair", R"("\uD83D\uDE00")"sv, "\xf0\x9f\x98\x80"sv},
      {"lone high surrogate", R"("\uD800x")"sv, "\xef\xbf\xbdx"sv},
      {"lone low surrogate", R"("\uDC00")"sv, "\xef\xbf\xbd"sv},
      {"high then not low", R"("\uD800\u0041")"sv,
       "\xef\xbf\xbd"
       "A"sv},
      {"two highs", R"("\uD800\uD83D\uDE00")"sv, "\xef\xbf\xbd\xf0\x9f\x98\x80"sv},
      {"valid UTF-8 kept", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\""sv,
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"sv},
      {"stray byte",
       "\"a\xff"
       "b\""sv,
       "a\xef\xbf\xbd"
       "b"sv},
      {"truncated sequence", "\"\xe2\x82\""sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"overlong form", "\"\xc0\xaf\""sv, "\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"encoded surrogate", "\"\xed\xa0\x80\""sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"past U+10FFFF", "\"\xf4\x90\x80\x80\""sv,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv},
      {"number", "1"sv, std::nullopt},
      {"array of a string", R"(["a"])"sv, std::nullopt},
      {"string and more", R"("a" "b")"sv, std::nullopt},
      {"unterminated", R"("a)"sv, std::nullopt},
      {"empty", ""sv, std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::optional<std::string> got = AsString(c.raw);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Both sides are empty here, so there is no text to compare.
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.name;
    Result<Document> doc = Document::Parse(c.raw);
    ASSERT_TRUE(doc.has_value()) << c.name;
    EXPECT_EQ(doc->root().String(), *c.want) << c.name;
  }
}

// Mutations of valid texts: every reading entry point must agree on what is
// valid and on the error, and re-indenting must be stable.
TEST(JsonParseTest, EntryPointsAgreeOnMutatedInput) {
  // Together these hold every kind of value, empty and nested containers, escapes, a lone
  // surrogate, several number forms and a byte that is not UTF-8.
  static const char* const kSeeds[] = {
      R"({"a":[1,-2.5e+3,true,false,null],"b":{"c":"d\u00e9\n"},"e":[]})",
      R"([{"x":{}},[[]],"\ud800",0,-0.0,1E9])",
      "\"\xc3\xa9\xff\"",
  };
  // Mostly brackets, punctuation, digits and letters of literals and escapes, so that many edits
  // land near valid JSON instead of failing at once on a foreign byte.
  static const char kAlphabet[] = "{}[]:,\" \\u0123456789abefnlrstE.+-\t\n\xff\xc3";
  // The fixed seed gives the same texts on every run, so a failure can be repeated. One generator
  // serves all the seeds, so altering a seed text or the number of rounds changes the inputs that
  // follow.
  std::mt19937 rng(12345);
  for (const char* seed : kSeeds) {
    for (int round = 0; round < 1500; ++round) {
      std::string text = seed;
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
        // May equal the size, which lets an insertion append at the end. Erasing and overwriting
        // have no byte there and leave the text as it is, so a round can make fewer changes than
        // it drew.
        const std::size_t at = rng() % (text.size() + 1);
        // The array's size includes its closing NUL; the - 1 keeps that byte from being drawn.
        const char c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
        switch (rng() % 3) {
          case 0:
            text.insert(at, 1, c);
            break;
          case 1:
            if (at < text.size()) text.erase(at, 1);
            break;
          default:
            if (at < text.size()) text[at] = c;
            break;
        }
      }
      Result<void> valid = Validate(text);
      Result<Document> doc = Document::Parse(text);
      Result<std::string> indented = Indent(text, "", "  ");
      ASSERT_EQ(valid.has_value(), doc.has_value()) << text;
      ASSERT_EQ(valid.has_value(), indented.has_value()) << text;
      if (!valid) {
        // A text with several edits can be wrong in more than one place, so equal messages also
        // show that the entry points stop at the same kind of error.
        EXPECT_EQ(doc.error().message(), valid.error().message()) << text;
        EXPECT_EQ(indented.error().message(), valid.error().message()) << text;
        continue;
      }
      // Laying out a result again with the same indent must change nothing, which shows that the
      // output is valid JSON and that the layout does not depend on the white space it was given.
      Result<std::string> again = Indent(*indented, "", "  ");
      ASSERT_TRUE(again.has_value()) << text;
      EXPECT_EQ(*again, *indented) << text;
      // Even with an empty indent the line breaks and the blank after each colon remain. Going
      // through the two-blank layout must give the same bytes as going straight from the source; a
      // token altered or lost on the way would show as a difference.
      Result<std::string> compact = Indent(*indented, "", "");
      Result<std::string> from_source = Indent(text, "", "");
      ASSERT_TRUE(compact.has_value() && from_source.has_value()) << text;
      EXPECT_EQ(*compact, *from_source) << text;
    }
  }
}

}  // namespace
}  // namespace skyvane::base::json
