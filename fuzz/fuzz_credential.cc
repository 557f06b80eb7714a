// The credential decoder. Besides crashes it checks the decoded key against
// a walk over the parsed document, and that what MarshalJSON writes decodes
// back to the same key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_indent.h"
#include "base/json_reader.h"
#include "credential/credential.h"
#include "fuzz_check.h"

namespace skyvane::fuzz {
namespace {

namespace json = base::json;

// The key a credential text names: the last member called exactly
// "api_key" when it is a string, else the last "apiKey" when it is one.
std::string ExpectedKey(const json::Value& root) {
  for (std::string_view wanted : {"api_key", "apiKey"}) {
    std::optional<json::Value> last;
    for (const json::Member& m : root.Members()) {
      if (m.name.String() == wanted) last = m.value;
    }
    if (last && last->kind() == json::Kind::kString) return last->String();
  }
  return "";
}

}  // namespace

int FuzzCredential(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::Result<json::Document> doc = json::Document::Parse(text);

  credential::Credential cred;
  cred.APIKey = "before";
  const base::Result<void> read = cred.UnmarshalJSON(text);
  const bool decodable =
      doc && (doc->root().kind() == json::Kind::kObject || doc->root().kind() == json::Kind::kNull);
  FUZZ_CHECK(read.has_value() == decodable);
  if (decodable) {
    FUZZ_CHECK(cred.APIKey == ExpectedKey(doc->root()));
  }

  // Any bytes as a key: marshalled, the text is JSON and decodes to the
  // same key when it was valid UTF-8 (invalid bytes become U+FFFD).
  credential::Credential out;
  out.APIKey = std::string(text);
  const std::string marshalled = out.MarshalJSON();
  FUZZ_CHECK(json::Validate(marshalled).has_value());
  credential::Credential back;
  FUZZ_CHECK(back.UnmarshalJSON(marshalled).has_value());
  FUZZ_CHECK(ValidUtf8(back.APIKey));
  if (ValidUtf8(text)) FUZZ_CHECK(back.APIKey == text);
  // The file form is the same record re-indented.
  const base::Result<std::string> file = json::Indent(marshalled, "", "  ");
  FUZZ_CHECK(file.has_value());
  credential::Credential from_file;
  FUZZ_CHECK(from_file.UnmarshalJSON(*file).has_value() && from_file.APIKey == back.APIKey);
  return 0;
}

}  // namespace skyvane::fuzz
