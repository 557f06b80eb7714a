// The JSON reader, record and map reading, the re-indenter and the string
// escaper. Besides crashes it checks that the entry points agree with one
// another and that re-indenting and quoting round-trip.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_indent.h"
#include "base/json_reader.h"
#include "base/json_records.h"
#include "base/json_writer.h"
#include "fuzz_check.h"

namespace skyvane::fuzz {
namespace {

namespace json = skyvane::base::json;

struct Inner {
  std::string name;
  std::int64_t id = 0;
  bool on = false;
  void DeclareFields(json::Fields& f) { f.Text("name", &name).Int("id", &id).Bool("on", &on); }
};

struct Outer {
  std::string text;
  bool flag = false;
  std::int64_t count = 0;
  std::string raw;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  void DeclareFields(json::Fields& f) {
    f.Text("text", &text).Bool("flag", &flag).Int("count", &count).Raw("raw", &raw);
    f.Record("inner", &inner).Records("items", &items);
  }
};

// Visits every value without recursion.
void Walk(json::Value root) {
  std::vector<json::Value> pending{root};
  while (!pending.empty()) {
    const json::Value v = pending.back();
    pending.pop_back();
    switch (v.kind()) {
      case json::Kind::kString:
        FUZZ_CHECK(ValidUtf8(v.String()));
        break;
      case json::Kind::kNumber:
        (void)v.Int();
        break;
      case json::Kind::kArray:
        for (const json::Value& e : v.Elements()) pending.push_back(e);
        break;
      case json::Kind::kObject:
        for (const json::Member& m : v.Members()) {
          FUZZ_CHECK(m.name.kind() == json::Kind::kString);
          pending.push_back(m.value);
        }
        break;
      default:
        break;
    }
  }
}

// The text without the white space between tokens: what re-indenting must
// leave unchanged. Only meaningful for valid JSON.
std::string Tokens(std::string_view s) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

}  // namespace

int FuzzJson(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const skyvane::base::Result<void> valid = json::Validate(text);
  const skyvane::base::Result<json::Document> doc = json::Document::Parse(text);
  FUZZ_CHECK(valid.has_value() == doc.has_value());
  if (doc) Walk(doc->root());

  Outer outer;
  const skyvane::base::Result<void> read = json::Read(text, outer);
  if (!valid) FUZZ_CHECK(!read.has_value() && read.error().message() == valid.error().message());
  std::vector<Inner> list;
  const skyvane::base::Result<void> read_list = json::ReadList(text, list);
  if (!valid) FUZZ_CHECK(!read_list.has_value());

  const auto map = json::ReadMap(text);
  if (map) {
    for (const auto& [name, raw] : *map) {
      FUZZ_CHECK(json::Validate(raw).has_value());
      if (const std::optional<std::string> s = json::AsString(raw)) FUZZ_CHECK(ValidUtf8(*s));
    }
  }

  // Re-indented output grows with depth times lines, so deep texts get a
  // one-byte indent only while they are small.
  const std::string_view indent = size <= 4096 ? "\t" : "";
  const skyvane::base::Result<std::string> indented = json::Indent(text, "", indent);
  FUZZ_CHECK(indented.has_value() == valid.has_value());
  if (indented) {
    const skyvane::base::Result<std::string> again = json::Indent(*indented, "", indent);
    FUZZ_CHECK(again.has_value() && *again == *indented);
    FUZZ_CHECK(Tokens(*indented) == Tokens(text));
  }

  // Any bytes quote to a string literal that reads back as valid UTF-8, and
  // as the same bytes when they were valid UTF-8 already.
  const std::string quoted = json::Quote(text);
  const std::optional<std::string> back = json::AsString(quoted);
  FUZZ_CHECK(back.has_value() && ValidUtf8(*back));
  if (ValidUtf8(text)) FUZZ_CHECK(*back == text);
  FUZZ_CHECK(json::Validate(json::Write(json::Object{{std::string(text), text}})).has_value());
  return 0;
}

}  // namespace skyvane::fuzz
