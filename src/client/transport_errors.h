// The texts of the transport's errors, in one place; the kinds and the shape
// callers rely on are described in transport.h.
#ifndef SKYVANE_CLIENT_TRANSPORT_ERRORS_H_
#define SKYVANE_CLIENT_TRANSPORT_ERRORS_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::client {

// "GET" -> "Get", as the method appears in error texts.
std::string MethodWord(std::string_view method);

// What stands in for a password in every text shown.
inline constexpr char kRedacted[] = "xxxxx";

// `url` with the password of its user-info, if any, replaced by "xxxxx",
// whatever characters the password holds ("/", "?", "#", blanks, "@").
std::string Redact(std::string_view url);

// Redact(url), and each value of its query replaced by "xxxxx" (a value
// without a name as a whole): for pre-signed URLs, whose query holds the
// signature and the credential.
std::string RedactQueryValues(std::string_view url);

// The password of `url`'s user-info as Redact sees it; "" when none.
std::string PasswordOf(std::string_view url);

// `text` with every occurrence of `url` redacted and then every occurrence
// of its password replaced by "xxxxx": for reasons worded by libcurl, which
// may quote a URL it could not use.
std::string RedactIn(std::string text, std::string_view url, bool query_values = false);

// `<Method> "<url>": <reason>` of kind kRequestFailed, the URL redacted
// (with `query_values`, as RedactQueryValues does); with a `mark`
// (kNeverSent, kConnectionLost) it wraps an error of that kind holding the
// redacted reason alone.
base::Error RequestFailed(std::string_view method, std::string_view url, const std::string& reason,
                          bool query_values = false, const base::ErrorKind* mark = nullptr);

// An error with `text` of `kind`, wrapping one of `mark` with the same text
// when `mark` is not null.
base::Error Marked(std::string text, const base::ErrorKind& kind, const base::ErrorKind* mark);

// The mark of a transfer that libcurl ended with `curl_code` (a CURLcode):
// kNeverSent for a failed name lookup or connection on the `first_hop`,
// kConnectionLost for the failures of a connection once made (and for a
// lookup or connection failing on a later hop), `stalled` or a request that
// was `not_sent_again`; null for the rest (TLS verification, bad URLs, a
// body that does not decode or cannot be read), which no new attempt mends.
const base::ErrorKind* FailureMark(int curl_code, bool first_hop, bool stalled,
                                   bool not_sent_again);

// The reasons.
std::string InvalidMethod(std::string_view method);
std::string InvalidHeaderName(std::string_view name);
std::string InvalidHeaderValue(std::string_view name);
std::string UnsupportedScheme(std::string_view scheme);
std::string Stalled(std::chrono::milliseconds limit);
std::string TooManyRedirects(int limit);
inline constexpr char kNoBodySource[] = "no body source";
inline constexpr char kOutOfMemory[] = "out of memory";
inline constexpr char kCannotInitialise[] = "cannot initialise libcurl";
// A request that is not safe to repeat met a reused connection that closed
// before any byte of a reply: the server may have acted on it, so it is not
// sent again.
inline constexpr char kNotSentAgain[] =
    "connection closed before a reply; not sent again, as the server may have acted on it";

// `parse "<url>": invalid control character in URL`, the URL redacted.
std::string ControlCharacterInURL(std::string_view url, bool query_values = false);

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_TRANSPORT_ERRORS_H_
