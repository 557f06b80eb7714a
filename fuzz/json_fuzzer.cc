// libFuzzer target for the JSON reader, record and map reading, the
// re-indenter and the string escaper. Besides crashes it checks that the
// entry points agree with one another; a disagreement aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

namespace json = skyvane::base::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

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

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = json::internal::Utf8Length(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Visits every value without recursion.
void Walk(json::Value root) {
  std::vector<json::Value> pending{root};
  while (!pending.empty()) {
    const json::Value v = pending.back();
    pending.pop_back();
    switch (v.kind()) {
      case json::Kind::kString:
        Check(ValidUtf8(v.String()));
        break;
      case json::Kind::kNumber:
        (void)v.Int();
        break;
      case json::Kind::kArray:
        for (const json::Value& e : v.Elements()) pending.push_back(e);
        break;
      case json::Kind::kObject:
        for (const json::Member& m : v.Members()) {
          Check(m.name.kind() == json::Kind::kString);
          pending.push_back(m.value);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const skyvane::base::Result<void> valid = json::Validate(text);
  const skyvane::base::Result<json::Document> doc = json::Document::Parse(text);
  Check(valid.has_value() == doc.has_value());
  if (doc) Walk(doc->root());

  Outer outer;
  const skyvane::base::Result<void> read = json::Read(text, outer);
  if (!valid) Check(!read.has_value() && read.error().message() == valid.error().message());
  std::vector<Inner> list;
  const skyvane::base::Result<void> read_list = json::ReadList(text, list);
  if (!valid) Check(!read_list.has_value());

  const auto map = json::ReadMap(text);
  if (map) {
    for (const auto& [name, raw] : *map) {
      Check(json::Validate(raw).has_value());
      if (const std::optional<std::string> s = json::AsString(raw)) Check(ValidUtf8(*s));
    }
  }

  // Re-indented output grows with depth times lines, so deep texts get a
  // one-byte indent only while they are small.
  const std::string_view indent = size <= 4096 ? "\t" : "";
  const skyvane::base::Result<std::string> indented = json::Indent(text, "", indent);
  Check(indented.has_value() == valid.has_value());
  if (indented) {
    const skyvane::base::Result<std::string> again = json::Indent(*indented, "", indent);
    Check(again.has_value() && *again == *indented);
  }

  // Any bytes quote to a string literal that reads back as valid UTF-8, and
  // as the same bytes when they were valid UTF-8 already.
  const std::string quoted = json::Quote(text);
  const std::optional<std::string> back = json::AsString(quoted);
  Check(back.has_value() && ValidUtf8(*back));
  if (ValidUtf8(text)) Check(*back == text);
  Check(json::Validate(json::Write(json::Object{{std::string(text), text}})).has_value());
  return 0;
}
