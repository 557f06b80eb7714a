/*
 * Tests reading JSON into structs and maps, and writing structs back as JSON. Most tests walk a
 * table of cases: a text goes through Read, ReadList or ReadMap, the filled result is usually
 * flattened to a short string by Dump, and that string and the error message are compared
 * verbatim. Results are compared after type mismatches too, since reading carries on past them.
 * The fixtures declare their fields once through DeclareFields, and the writing test sends the
 * same declarations through WriteRecord and back.
 */
#include "base/json_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"

namespace skyvane::base::json {
namespace {

// Nested record shared by the fixtures below. The writing test builds it by position, as in
// {"last", 2}, so name must stay before id and the struct must stay an aggregate.
struct Owner {
  std::string name;
  std::int64_t id = 0;
  void DeclareFields(Fields& f) { f.Text("name", &name).Int("id", &id); }
};

// Has a field of every kind but Texts and RecordMap, which Catalog covers.
struct Reply {
  std::string text;
  bool flag = false;
  std::int64_t count = 0;
  std::string raw;
  std::optional<Owner> owner;
  std::vector<Owner> items;
  void DeclareFields(Fields& f) {
    f.Text("text", &text).Bool("flag", &flag).Int("count", &count).Raw("raw", &raw);
    f.Record("owner", &owner).Records("items", &items);
  }
};

// A fresh Owner still prints, as "( 0)", so placeholder records show up in the expected strings.
std::string Dump(const Owner& o) { return "(" + o.name + " " + std::to_string(o.id) + ")"; }

// Only fields that differ from a fresh Reply, in declaration order.
std::string Dump(const Reply& r) {
  std::string out;
  if (!r.text.empty()) out += " text=" + r.text;
  if (r.flag) out += " flag";
  // Zero is left out, so the "every kind" case, whose count is -0, shows no count; that the value
  // was accepted is proved by its empty error.
  if (r.count != 0) out += " count=" + std::to_string(r.count);
  if (!r.raw.empty()) out += " raw=" + r.raw;
  // Tests presence, not content: {"owner":{}} prints "owner=( 0)" while an absent or null owner
  // prints nothing.
  if (r.owner) out += " owner=" + Dump(*r.owner);
  if (!r.items.empty()) {
    out += " items=";
    for (const Owner& o : r.items) out += Dump(o);
  }
  // Every part begins with a space, so the first character is dropped. An empty string is returned
  // as it is, because substr(1) on it would throw.
  return out.empty() ? out : out.substr(1);
}

TEST(JsonRecordTest, Reads) {
  // In "bad elements" the 3 and the null still append an Owner before their value is looked at, so
  // four elements give four records and "items[1]" matches the source position. The later bad id
  // in the fourth element is not reported, since the first mismatch is kept. In "later record
  // replaces" the second owner starts fresh, so its id is 0 and not the earlier 1.
  static const struct {
    const char* name;
    const char* text;
    const char* want;   // Dump() of the record afterwards
    const char* error;  // "" for success
  } kCases[] = {
      {"every kind",
       R"({"text":"a\u0041","flag":true,"count":-0,"raw":1.50E+2,
           "owner":{"name":"o","id":7},"items":[{"name":"x"},{"id":2}]})",
       "text=aA flag raw=1.50E+2 owner=(o 7) items=(x 0)( 2)", ""},
      {"names ignore case", R"({"TEXT":"a","Flag":true,"cOUNT":5})", "text=a flag count=5", ""},
      {"escaped name", R"({"t\u0065xt":"a"})", "text=a", ""},
      {"later name wins", R"({"text":"a","TEXT":"b","text":"c","count":1,"count":2})",
       "text=c count=2", ""},
      {"later record replaces", R"({"owner":{"name":"a","id":1},"owner":{"name":"b"}})",
       "owner=(b 0)", ""},
      {"later array replaces", R"({"items":[{"id":1},{"id":2}],"items":[{"id":3}]})", "items=( 3)",
       ""},
      {"null members leave fields empty, a raw one holds null",
       R"({"text":null,"flag":null,"count":null,"raw":null,"owner":null,
           "items":null})",
       "raw=null", ""},
      {"null keeps earlier value", R"({"text":"a","owner":{"id":1},"text":null,"owner":null})",
       "text=a owner=( 1)", ""},
      {"unknown members", R"({"other":[1,{"text":"no"}],"text":"a"})", "text=a", ""},
      {"empty nested record", R"({"owner":{}})", "owner=( 0)", ""},
      {"int range ends", R"({"count":-9223372036854775808})", "count=-9223372036854775808", ""},
      {"raw keeps inner white space", "{\"raw\" : [ 1 ,\n \"a\\u0041\" ] }",
       "raw=[ 1 ,\n \"a\\u0041\" ]", ""},
      {"raw string keeps quotes", R"({"raw":"x"})", "raw=\"x\"", ""},
      {"top-level null", " null ", "", ""},
      {"top-level array", "[1]", "", "cannot read array into record"},
      {"top-level string", R"("x")", "", "cannot read string into record"},
      {"invalid text fills nothing", R"({"text":"a","count":1)", "",
       "unexpected end of JSON input"},
      {"trailing bytes fill nothing", R"({"text":"a"} x)", "",
       "invalid character 'x' after top-level value"},
      {"string into integer", R"({"count":"5","text":"a"})", "text=a",
       R"(cannot read string into integer field "count")"},
      {"fraction into integer", R"({"count":1.5,"flag":true})", "flag",
       R"(cannot read number 1.5 into integer field "count")"},
      {"exponent into integer", R"({"count":1e2})", "",
       R"(cannot read number 1e2 into integer field "count")"},
      {"integer out of range", R"({"count":9223372036854775808})", "",
       R"(cannot read number 9223372036854775808 into integer field "count")"},
      {"number into text", R"({"text":1,"count":3})", "count=3",
       R"(cannot read number 1 into text field "text")"},
      {"string into bool", R"({"flag":"true","text":"a"})", "text=a",
       R"(cannot read string into bool field "flag")"},
      {"first mismatch is reported", R"({"count":"x","text":2,"flag":true})", "flag",
       R"(cannot read string into integer field "count")"},
      {"mismatch inside record", R"({"owner":{"id":"7","name":"n"},"count":1})",
       "count=1 owner=(n 0)", R"(cannot read string into integer field "owner.id")"},
      {"array into record", R"({"owner":[1],"text":"a"})", "text=a",
       R"(cannot read array into record field "owner")"},
      {"object into array", R"({"items":{"id":1},"text":"a"})", "text=a",
       R"(cannot read object into array field "items")"},
      {"bad elements", R"({"items":[{"name":"a"},3,null,{"id":"x","name":"b"}]})",
       "items=(a 0)( 0)( 0)(b 0)", R"(cannot read number 3 into record "items[1]")"},
      {"mismatch inside element", R"({"items":[{},{"id":true}]})", "items=( 0)( 0)",
       R"(cannot read bool into integer field "items[1].id")"},
  };
  for (const auto& c : kCases) {
    Reply reply;
    Result<void> read = Read(c.text, reply);
    // Checked before success or failure is known: a mismatch must leave the other fields filled,
    // and a syntax error must leave the record as it was.
    EXPECT_EQ(Dump(reply), c.want) << c.name;
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
      continue;
    }
    // Stops the test here on an unexpected success, because the lines below use error().
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message(), c.error) << c.name;
    // The error kind follows from the expected message: mismatch texts begin with "cannot read",
    // and the remaining failures in the table come from the parser.
    const bool mismatch = std::string_view(c.error).starts_with("cannot read");
    EXPECT_TRUE(read.error().Is(mismatch ? kTypeMismatch : kSyntaxError)) << c.name;
  }
}

TEST(JsonRecordTest, ExactNameBeatsFoldedName) {
  // Two names that differ only in letter case, so declaration order decides when neither matches
  // exactly. For "Key" the exact pass finds nothing, and the folding pass takes "key", declared
  // before "KEY".
  struct Cased {
    std::string lower, upper, other;
    void DeclareFields(Fields& f) {
      f.Text("key", &lower).Text("KEY", &upper).Text("Other", &other);
    }
  };
  static const struct {
    const char* name;
    const char* text;
    const char* lower;
    const char* upper;
  } kCases[] = {
      {"exact upper", R"({"KEY":"u"})", "", "u"},
      {"exact lower", R"({"key":"l"})", "l", ""},
      {"folded goes to the first declared", R"({"Key":"f"})", "f", ""},
      {"both exact", R"({"KEY":"u","key":"l"})", "l", "u"},
  };
  for (const auto& c : kCases) {
    Cased r;
    ASSERT_TRUE(Read(c.text, r).has_value()) << c.name;
    EXPECT_EQ(r.lower, c.lower) << c.name;
    EXPECT_EQ(r.upper, c.upper) << c.name;
  }
}

// A record type that contains itself recurses once per level: the deepest
// text the parser accepts must still read, mismatch path and all.
TEST(JsonRecordTest, ReadsSelfNestingRecordsAtTheDepthCap) {
  // The reader holds one frame per open record or array in a vector, so this depth costs it heap
  // memory and not call stack.
  struct Tree {
    std::int64_t v = 0;
    std::vector<Tree> kids;
    void DeclareFields(Fields& f) { f.Int("v", &v).Records("kids", &kids); }
  };
  // Each level opens an object and an array, and the innermost object needs one more. With a cap
  // of 9 this gives 4 levels, nested 4 * 2 + 1 = 9 deep.
  const std::size_t levels = (kMaxDepth - 1) / 2;  // an object and an array each
  std::string text;
  for (std::size_t k = 0; k < levels; ++k) text += R"({"v":1,"kids":[)";
  // The sole mismatch sits at the very bottom, so its message must carry the whole path; for two
  // levels that would be "kids[0].kids[0].v".
  text += R"({"v":"x"})";
  for (std::size_t k = 0; k < levels; ++k) text += "]}";
  Tree tree;
  Result<void> read = Read(text, tree);
  ASSERT_FALSE(read.has_value());
  std::string path;
  for (std::size_t k = 0; k < levels; ++k) path += "kids[0].";
  EXPECT_EQ(read.error().message(), "cannot read string into integer field \"" + path + "v\"");
  std::size_t depth = 0;
  // The innermost record has no kids and ends the walk, so depth counts just the levels above it.
  // Their v must be 1 despite the mismatch below them.
  for (const Tree* t = &tree; !t->kids.empty(); t = &t->kids[0]) {
    EXPECT_EQ(t->v, 1);
    ++depth;
  }
  EXPECT_EQ(depth, levels);
}

TEST(JsonRecordTest, ReadsLists) {
  // Paths begin at the position, "[1].id", because the list is read through a field with an empty
  // name, which the path leaves out. In "bad element" the 1 leaves an empty record at position 0,
  // and its mismatch hides the later one.
  static const struct {
    const char* name;
    const char* text;
    const char* want;  // the Dump()s of the records
    const char* error;
  } kCases[] = {
      {"records and null", R"([{"name":"a","id":1},null,{"ID":2}])", "(a 1)( 0)( 2)", ""},
      {"empty", " [ ] ", "", ""},
      {"null", "null", "", ""},
      {"object", R"({"items":[]})", "", "cannot read object into list of records"},
      {"bad element", R"([1,{"id":"x"}])", "( 0)( 0)", R"(cannot read number 1 into record "[0]")"},
      {"bad field", R"([{},{"id":"x"}])", "( 0)( 0)",
       R"(cannot read string into integer field "[1].id")"},
      {"invalid", "[{}", "", "unexpected end of JSON input"},
  };
  for (const auto& c : kCases) {
    std::vector<Owner> list;
    Result<void> read = ReadList(c.text, list);
    std::string got;
    for (const Owner& o : list) got += Dump(o);
    EXPECT_EQ(got, c.want) << c.name;
    // error() is evaluated only on failure; success compares as an empty message.
    EXPECT_EQ(read.has_value() ? "" : read.error().message(), c.error) << c.name;
  }
}

struct Catalog {
  std::vector<std::string> tags;
  std::map<std::string, Owner> by_name;
  std::optional<Owner> lead;
  std::vector<Owner> items;
  std::int64_t count = 0;
  bool open = false;
  void DeclareFields(Fields& f) {
    f.Texts("tags", &tags).RecordMap("by_name", &by_name).Record("lead", &lead);
    f.Records("items", &items).Int("count", &count).Bool("open", &open);
  }
};

// Shows just tags and by_name; a change in the other fields goes unnoticed here. Entries print in
// the map's ascending key order, not in document order.
std::string Dump(const Catalog& c) {
  std::string out = "tags=";
  for (const std::string& t : c.tags) out += "[" + t + "]";
  out += " by_name=";
  for (const auto& [name, o] : c.by_name) out += name + Dump(o);
  return out;
}

TEST(JsonRecordTest, ReadsTextsAndRecordMaps) {
  // In "both" the second "x" replaces the first with a fresh record, so id falls back from 1 to 0.
  // A bad text is skipped and leaves no placeholder, unlike a bad record: ["a",1,"b"] gives two
  // texts, yet the path names source position 1. In "wrong kinds" the type is checked before the
  // target is cleared, so the old contents survive.
  static const struct {
    const char* name;
    const char* text;
    const char* want;
    const char* error;
  } kCases[] = {
      {"both", R"({"tags":["a","\u00e9",""],"by_name":{"x":{"id":1},"y\n":null,"x":{"name":"n"}}})",
       "tags=[a][\xc3\xa9][] by_name=x(n 0)y\n( 0)", ""},
      {"replaced, not merged", R"({"tags":["a"],"tags":[],"by_name":{"a":{}},"by_name":{}})",
       "tags= by_name=", ""},
      {"null keeps", R"({"tags":null,"by_name":null})", "tags=[old] by_name=old( 7)", ""},
      {"bad text element", R"({"tags":["a",1,"b"]})", "tags=[a][b] by_name=old( 7)",
       R"(cannot read number 1 into text "tags[1]")"},
      {"bad entry", R"({"by_name":{"k":[],"m":{"id":"x"}}})", "tags=[old] by_name=k( 0)m( 0)",
       R"(cannot read array into record "by_name.k")"},
      {"bad entry field", R"({"by_name":{"k":{"id":true}}})", "tags=[old] by_name=k( 0)",
       R"(cannot read bool into integer field "by_name.k.id")"},
      {"wrong kinds", R"({"tags":{},"by_name":[]})", "tags=[old] by_name=old( 7)",
       R"(cannot read object into array field "tags")"},
  };
  for (const auto& c : kCases) {
    Catalog catalog;
    // Old contents make the difference visible between a field left alone and one cleared and
    // refilled.
    catalog.tags = {"old"};
    catalog.by_name["old"].id = 7;
    Result<void> read = Read(c.text, catalog);
    EXPECT_EQ(Dump(catalog), c.want) << c.name;
    EXPECT_EQ(read.has_value() ? "" : read.error().message(), c.error) << c.name;
  }
}

TEST(JsonRecordTest, WritesWhatItReads) {
  Catalog empty;
  // Every declared field is written even when empty, and names come out in ascending order, not in
  // the order of DeclareFields.
  EXPECT_EQ(WriteRecord(empty),
            R"({"by_name":{},"count":0,"items":[],"lead":null,"open":false,"tags":[]})");

  Catalog full;
  full.tags = {"<a>", "b\"c"};
  full.by_name["z"] = {"last", 2};
  full.by_name["a&b"] = {"first", -1};
  full.lead = Owner{"boss", 9};
  full.items = {{"i", 1}, {}};
  // The lowest value Int accepts, so it must survive the round trip digit for digit.
  full.count = INT64_MIN;
  full.open = true;
  std::string text = WriteRecord(full);
  EXPECT_EQ(text,
            R"({"by_name":{"a\u0026b":{"id":-1,"name":"first"},"z":{"id":2,"name":"last"}},)"
            R"("count":-9223372036854775808,"items":[{"id":1,"name":"i"},{"id":0,"name":""}],)"
            R"("lead":{"id":9,"name":"boss"},"open":true,"tags":["\u003ca\u003e","b\"c"]})");
  Catalog back;
  ASSERT_TRUE(Read(text, back));
  // Comparing the rewritten text covers lead, items, count and open, which Dump leaves out.
  EXPECT_EQ(WriteRecord(back), text);
  EXPECT_EQ(Dump(back), Dump(full));

  // Raw fields are read only.
  Reply reply;
  // Set to show that a filled Raw field still gives no member in the output.
  reply.raw = "[1]";
  reply.text = "t";
  EXPECT_EQ(WriteRecord(reply), R"({"count":0,"flag":false,"items":[],"owner":null,"text":"t"})");
}

TEST(JsonMapTest, ReadsNamesToRawValues) {
  // Names are decoded but values stay as written: "x" keeps its quotes and null is stored as four
  // characters. Names are not folded here, so "api_key" and "apiKey" are separate entries. The
  // second "a" replaces 1 with "[ 1 ]", inner spaces included.
  static const struct {
    const char* name;
    const char* text;
    std::map<std::string, std::string> want;
    const char* error;
  } kCases[] = {
      {"raw values, later name wins",
       R"({"a":1,"b":"x","a":[ 1 ],"c":null})",
       {{"a", "[ 1 ]"}, {"b", "\"x\""}, {"c", "null"}},
       ""},
      {"names decoded",
       R"({"api\u005fkey":"k","apiKey":{}})",
       {{"api_key", "\"k\""}, {"apiKey", "{}"}},
       ""},
      {"empty object", " { } ", {}, ""},
      {"null", "null", {}, ""},
      {"array", "[1]", {}, "cannot read array into map"},
      {"string", R"("s")", {}, "cannot read string into map"},
      {"truncated", "{", {}, "unexpected end of JSON input"},
      {"trailing bytes", "{}{}", {}, "invalid character '{' after top-level value"},
  };
  for (const auto& c : kCases) {
    Result<std::map<std::string, std::string>> got = ReadMap(c.text);
    // A failed read holds no map, so the loop moves on before got is dereferenced.
    if (*c.error != '\0') {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace skyvane::base::json
