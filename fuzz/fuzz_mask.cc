// What the trace shows of a JSON body (MaskJSON). Besides crashes it checks
// that a JSON text comes out as JSON, and that no string held under a member
// whose name marks a secret comes out, anywhere in the output, unless the
// input holds the same string somewhere that is no secret.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "client/masking.h"
#include "fuzz_check.h"

namespace skyvane::fuzz {
namespace {

namespace json = base::json;

// Every string of `v` (names included) into `secret` when it lies under a
// secret member, else into `open`.
void Collect(const json::Value& v, bool under_secret, std::set<std::string>& secret,
             std::set<std::string>& open) {
  switch (v.kind()) {
    case json::Kind::kObject:
      for (const json::Member& m : v.Members()) {
        const std::string name = m.name.String();
        (under_secret ? secret : open).insert(name);
        Collect(m.value, under_secret || client::IsSecretName(name), secret, open);
      }
      return;
    case json::Kind::kArray:
      for (const json::Value& e : v.Elements()) Collect(e, under_secret, secret, open);
      return;
    case json::Kind::kString:
      (under_secret ? secret : open).insert(v.String());
      return;
    default:
      (under_secret ? secret : open).insert(std::string(v.raw()));
  }
}

}  // namespace

int FuzzMask(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> masked = client::MaskJSON(text);
  base::Result<json::Document> in = json::Document::Parse(text);
  FUZZ_CHECK(masked.has_value() == in.has_value());
  if (!in) return 0;
  base::Result<json::Document> out = json::Document::Parse(*masked);
  FUZZ_CHECK(out.has_value());

  std::set<std::string> secret, open;
  Collect(in->root(), false, secret, open);
  std::set<std::string> shown_secret, shown;
  Collect(out->root(), false, shown_secret, shown);
  shown.insert(shown_secret.begin(), shown_secret.end());
  for (const std::string& s : secret) {
    // The mask itself, and what also stands in the open, prove nothing.
    if (s.size() < 3 || s == "xxxxx" || open.contains(s)) continue;
    FUZZ_CHECK(!shown.contains(s));
  }
  return 0;
}

}  // namespace skyvane::fuzz
