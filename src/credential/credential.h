// The credential file ~/.skyvane/credential.json: the platform API key kept
// between runs. Only the sign-in flow reads and writes it.
#ifndef SKYVANE_CREDENTIAL_CREDENTIAL_H_
#define SKYVANE_CREDENTIAL_CREDENTIAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::credential {

// The most of credential.json that is read: a longer file holds no key. A
// real one is well under a kilobyte.
inline constexpr std::size_t kMaxCredentialSize = 1 << 20;

struct Credential {
  // Sent as X-API-Key; stored and returned exactly as obtained.
  std::string APIKey;

  // {"api_key":"KEY"}, compact, with the writer's escaping (<, >, & and
  // U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD).
  std::string MarshalJSON() const;
  // Reads any JSON object: "api_key" when it is a string, else "apiKey" when
  // it is a string, else an empty key. Names match exactly; the last of
  // repeated names wins; a top-level null gives an empty key. Fails when the
  // text is not JSON or its top level is not an object.
  base::Result<void> UnmarshalJSON(std::string_view text);
};

// HOME joined with ".skyvane" and "credential.json", or the home lookup's
// error.
base::Result<std::string> Path();

// Always holds a credential; the error side is never set. It is a Result so
// that callers handle loading like every other step. A missing or
// unreadable file, anything but a regular file (a named pipe is never waited
// on), a file longer than kMaxCredentialSize or an undecodable one gives an
// empty key.
base::Result<Credential> Load();

// Writes "{\n  \"api_key\": KEY\n}" (no final newline) in place: the
// directory is created 0700 and the file 0600 when missing (less the
// umask); an existing file keeps its mode unless group or others have any
// permission on it, which is then set to 0600 first. No temporary file is
// used, so a file that is a symbolic link stays one. Sign-ins saving at once
// leave one whole key (the file is locked while it is rewritten); anything
// but a regular file is refused (base::WriteWholeFile).
base::Result<void> Save(const Credential& credential);

}  // namespace skyvane::credential

#endif  // SKYVANE_CREDENTIAL_CREDENTIAL_H_
