/*
 * Keeps an API key in a JSON file between runs. Save encodes the key, indents the text and writes
 * it to the file Path names; Load reads that file back through UnmarshalJSON. Save returns the
 * error of whichever step fails, while Load turns its own failures into an empty key.
 */
#include "credential/credential.h"

#include <optional>

#include "base/files.h"
#include "base/json_indent.h"
#include "base/json_reader.h"
#include "base/json_records.h"
#include "base/json_writer.h"
#include "base/paths.h"

namespace skyvane::credential {

namespace json = base::json;

std::string Credential::MarshalJSON() const {
  return json::Write(json::Object{{"api_key", APIKey}});
}

base::Result<void> Credential::UnmarshalJSON(std::string_view text) {
  auto members = json::ReadMap(text);
  if (!members) return base::Fail(std::move(members.error()));
  for (const char* name : {"api_key", "apiKey"}) {
    auto it = members->find(name);
    if (it == members->end()) continue;
    if (std::optional<std::string> key = json::AsString(it->second)) {
      APIKey = std::move(*key);
      return {};
    }
  }
  // Clears a key left from an earlier call; a failed parse returns sooner and leaves APIKey as it
  // was.
  APIKey.clear();
  return {};
}

base::Result<std::string> Path() { return base::StateFilePath("credential.json"); }

base::Result<Credential> Load() {
  auto path = Path();
  if (!path) return Credential{};
  std::optional<std::string> text = base::ReadRegularFile(*path, kMaxCredentialSize);
  if (!text) return Credential{};
  Credential credential;
  if (!credential.UnmarshalJSON(*text)) return Credential{};
  return credential;
}

base::Result<void> Save(const Credential& credential) {
  auto path = Path();
  if (!path) return base::Fail(std::move(path.error()));
  auto dir = base::StateDir();
  if (!dir) return base::Fail(std::move(dir.error()));
  // On a first save the directory must exist before the file can be created in it.
  if (auto made = base::MakeDirs(*dir, 0700); !made) return made;
  auto text = json::Indent(credential.MarshalJSON(), "", "  ");
  if (!text) return base::Fail(std::move(text.error()));
  // The key is a secret: a file others may read (a restored backup, a
  // copied home) is made private before the key goes in.
  return base::WriteWholeFile(*path, *text, 0600, base::ExistingMode::kPrivate);
}

}  // namespace skyvane::credential
