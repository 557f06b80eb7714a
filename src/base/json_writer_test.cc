/*
 * Runs tables of inputs through Write(), Quote() and Indent() and compares the output byte for
 * byte. The same tables are then checked by other routes: quoted text is read back with
 * AsString(), and texts that Indent() rejects must give the same message as Validate(). The last
 * test writes pairs of files from all three tables and lets a Python script compare what they
 * mean. A row added to kQuoteCases therefore has to satisfy the byte comparison, the read-back and
 * the script.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_indent.h"
#include "base/json_reader.h"
#include "support/files.h"

namespace skyvane::base::json {
namespace {

using namespace std::string_view_literals;

// `want` is the exact output, and also serves as the meaning the Python script compares with, so
// it must itself be valid JSON.
const struct {
  const char* name;
  Item item;
  const char* want;
} kWriteCases[] = {
    {"empty object", Object{}, "{}"},
    {"names in byte order", Object{{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}, {"\xc3\xa9", 5}},
     "{\"B\":3,\"a\":2,\"aa\":4,\"b\":1,\"\xc3\xa9\":5}"},
    {"scalars", Object{{"t", true}, {"f", false}, {"n", nullptr}, {"i", -42}, {"s", "x y"}},
     R"({"f":false,"i":-42,"n":null,"s":"x y","t":true})"},
    {"integer limits",
     Object{{"min", std::numeric_limits<std::int64_t>::min()},
            {"max", std::numeric_limits<std::int64_t>::max()},
            {"zero", 0}},
     R"({"max":9223372036854775807,"min":-9223372036854775808,"zero":0})"},
    {"nested",
     Object{{"o", Object{{"z", Object{}}, {"a", Array{1, "x", Array{}, Object{{"k", true}}}}}}},
     R"({"o":{"a":[1,"x",[],{"k":true}],"z":{}}})"},
    {"escaped name", Object{{"<a\"b>", "&"}}, R"({"\u003ca\"b\u003e":"\u0026"})"},
};

const struct {
  const char* name;
  std::string_view text;
  const char* want;
} kQuoteCases[] = {
    {"empty", ""sv, R"("")"},
    {"quote and backslash", R"(a"b\c)"sv, R"("a\"b\\c")"},
    {"short control escapes", "\b\f\n\r\t"sv, R"("\b\f\n\r\t")"},
    {"other controls", "\0\x01\x0b\x1f"sv, R"("\u0000\u0001\u000b\u001f")"},
    {"markup characters", "<a>&b"sv, R"("\u003ca\u003e\u0026b")"},
    {"line and paragraph separators", "\xe2\x80\xa8|\xe2\x80\xa9"sv, R"("\u2028|\u2029")"},
    {"kept as they are",
     "/ \x7f \xc3\xa9 \xe2\x80\xa7 \xe2\x80\xaa \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80"sv,
     "\"/ \x7f \xc3\xa9 \xe2\x80\xa7 \xe2\x80\xaa \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf "
     "\xee\x80\x80\""},
    {"stray bytes",
     "\xff\x80"
     "a"sv,
     R"("\ufffd\ufffda")"},
    {"truncated sequences", "\xc3|\xe2\x82|\xf0\x9f\x98"sv,
     R"("\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd")"},
    {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x9f\xbf\xf0\x8f\xbf\xbf"sv,
     R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
    {"surrogates", "\xed\xa0\x80"sv, R"("\ufffd\ufffd\ufffd")"},
    {"past U+10FFFF", "\xf4\x90\x80\x80\xf5\x80"sv, R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
};

// The prefix goes after each line break but not before the first line, so a scalar comes out
// without it. Empty containers stay on one line whatever white space they held.
const struct {
  const char* name;
  const char* text;
  const char* prefix;
  const char* indent;
  const char* want;  // nullptr: the text is rejected
} kIndentCases[] = {
    {"members, empty array, escapes", R"({"b":1, "a":[ ],"c":{"x":"\u003c"}})", "", "  ",
     "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"x\": \"\\u003c\"\n  }\n}"},
    {"null", " null\n", "", "  ", "null"},
    {"empty containers", " [ { \n }, [\t] ] ", "", "\t", "[\n\t{},\n\t[]\n]"},
    {"prefix on new lines only", R"({"a":[1,[2]]})", ">", "..",
     "{\n>..\"a\": [\n>....1,\n>....[\n>......2\n>....]\n>..]\n>}"},
    {"tokens kept as written", "[1.50 , 1E+2,-0,\"\\u00e9\\/ x\", \"\xc3\xa9\",true]", "", " ",
     "[\n 1.50,\n 1E+2,\n -0,\n \"\\u00e9\\/ x\",\n \"\xc3\xa9\",\n true\n]"},
    {"repeated names kept in order", R"({"b":1,"a":2,"b":3})", "", " ",
     "{\n \"b\": 1,\n \"a\": 2,\n \"b\": 3\n}"},
    {"scalar", " \"a b\" ", "#", " ", "\"a b\""},
    {"trailing comma", "[1,]", "", " ", nullptr},
    {"trailing bytes", "{} x", "", " ", nullptr},
    {"empty", "", "", " ", nullptr},
};

TEST(JsonWriteTest, WritesCompactObjects) {
  for (const auto& c : kWriteCases) EXPECT_EQ(Write(c.item), c.want) << c.name;
}

// Quoting the text that was read back must reproduce the first output, apart from the replacement
// characters.
TEST(JsonWriteTest, QuotesAndReadsBack) {
  for (const auto& c : kQuoteCases) {
    const std::string quoted = Quote(c.text);
    EXPECT_EQ(quoted, c.want) << c.name;
    // Our reader gives back the text, with U+FFFD for what was not UTF-8.
    const std::optional<std::string> back = AsString(quoted);
    // Must stop the test here, because *back is read below.
    ASSERT_TRUE(back.has_value()) << c.name;
    std::string want = c.want;
    for (std::size_t at; (at = want.find("\\ufffd")) != std::string::npos;) {
      want.replace(at, 6, "\xef\xbf\xbd");
    }
    EXPECT_EQ(Quote(*back), want) << c.name;
  }
}

TEST(JsonIndentTest, ChangesOnlyWhiteSpace) {
  for (const auto& c : kIndentCases) {
    Result<std::string> got = Indent(c.text, c.prefix, c.indent);
    if (c.want == nullptr) {
      // ASSERT rather than EXPECT, since error() is read next and needs a failed result.
      ASSERT_FALSE(got.has_value()) << c.name;
      // Ties both entry points to the same wording without spelling the messages out in the table.
      EXPECT_EQ(got.error().message(), Validate(c.text).error().message()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Python's json module, as an independent reader, must see the same value in
// what we write as in what we meant: the text given to Quote() (invalid UTF-8
// replaced byte by byte) and the source given to Indent().
TEST(JsonWriteTest, IndependentReaderAgrees) {
  const char* const kPython = "/usr/bin/python3";
  // Skips rather than fails where there is no interpreter, before anything is written to disk.
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not available";
  test::ScratchDir scratch;
  const std::filesystem::path dir = scratch.path();
  auto write = [&](const std::string& file, std::string_view bytes) {
    test::WriteFile(dir / file, bytes);
  };
  // Pairs "<label>.a" (what we wrote) and "<label>.b" (what it must mean);
  // labels starting with "text" compare a JSON string with raw text.
  int n = 0;
  // The counter runs on through all three tables, so labels stay unique: text0 to text11 here,
  // then value12 onwards. A row that is skipped takes no number, which matters when tracing a
  // label back to its row.
  for (const auto& c : kQuoteCases) {
    const std::string label = "text" + std::to_string(n++);
    write(label + ".a", Quote(c.text));
    // The raw bytes, possibly not UTF-8; the script decodes them itself.
    write(label + ".b", c.text);
  }
  for (const auto& c : kWriteCases) {
    const std::string label = "value" + std::to_string(n++);
    write(label + ".a", Write(c.item));
    // Compared as parsed values, so the order of members does not count here; WritesCompactObjects
    // checks that.
    write(label + ".b", c.want);
  }
  for (const auto& c : kIndentCases) {
    // Decided by the prefix alone, so the scalar row with "#" is left out too. An empty prefix
    // passes, as the search finds nothing in it.
    if (c.want == nullptr ||
        std::string_view(c.prefix).find_first_not_of(" \t") != std::string_view::npos) {
      continue;  // not JSON any more when the prefix is not white space
    }
    const std::string label = "value" + std::to_string(n++);
    // Should Indent() fail, the file is empty and the script reports that label, instead of the
    // test stopping here.
    write(label + ".a", Indent(c.text, c.prefix, c.indent).value_or(""));
    write(label + ".b", c.text);
  }
  // The "perbyte" handler gives one U+FFFD for each bad byte, as Quote() does. Python's own
  // "replace" would give a single one for a truncated \xe2\x82. Exceptions are caught per label,
  // so one bad pair does not hide the rest.
  write("check.py", R"(import codecs, json, os, sys
codecs.register_error("perbyte", lambda e: ("\ufffd" * (e.end - e.start), e.end))
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    if not name.endswith(".a"):
        continue
    label = name[:-2]
    a = open(os.path.join(d, name), "rb").read()
    b = open(os.path.join(d, label + ".b"), "rb").read()
    try:
        got = json.loads(a.decode("utf-8"))
        want = b.decode("utf-8", "perbyte") if label.startswith("text") else json.loads(b)
        if got != want:
            print(label, "differs:", repr(got), repr(want))
    except Exception as e:
        print(label, "fails:", e)
print("checked")
)");
  // Standard error is merged in, so a traceback also lands in the output and fails the comparison
  // below.
  const std::string command =
      std::string(kPython) + " " + (dir / "check.py").string() + " " + dir.string() + " 2>&1";
  std::string output;
  // If the pipe cannot be opened, output stays empty and the final check fails.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t got; (got = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, got);
    pclose(pipe);
  }
  // The printed text alone decides: each disagreement adds a line before "checked", and a script
  // that dies early never prints it.
  EXPECT_EQ(output, "checked\n");  // labels: text<i>/value<i> in table order
}

}  // namespace
}  // namespace skyvane::base::json
