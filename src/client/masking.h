// Secrets taken out of what the trace shows: header values, URLs and JSON
// bodies. Every masked value keeps its name and shows kRedacted in place of
// the whole secret, never a part of it.
#ifndef SKYVANE_CLIENT_MASKING_H_
#define SKYVANE_CLIENT_MASKING_H_

#include <optional>
#include <string>
#include <string_view>

namespace skyvane::client {

// A name (header, JSON member) whose value is a credential: it holds
// "password", "passwd", "secret", "token", "api_key", "api-key", "apikey",
// "access_key", "private_key", "credential", "signature", "authorization",
// "cookie" or "session", letter case aside.
bool IsSecretName(std::string_view name);

// `url` with its user-info's user and password both masked (a proxy URL's
// user name is a credential too) and the query values masked.
std::string MaskURL(std::string_view url);

// `text` with every URL in it masked by MaskURL's rules: each run of
// non-blank characters that holds "://", and each that starts with "/" and
// holds "?" (a request target), which loses its query values.
std::string MaskText(std::string_view text);

// One header line as sent or received ("Name: value", a request line
// "GET /path?q=v HTTP/1.1" or a status line), with the value of a secret
// header masked and every URL or query in it masked by MaskURL's rules.
std::string MaskHeaderLine(std::string_view line);

// A JSON text as compact JSON with the value of every member whose name
// (decoded, so escapes hide nothing) IsSecretName shown as "xxxxx", whatever
// the value, and every string holding "://" masked as MaskText does (its
// escapes decoded first, so that a query's pairs are told apart by "&"
// however it was written). Nothing for a text that is not JSON: it is not
// shown at all.
std::optional<std::string> MaskJSON(std::string_view json);

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_MASKING_H_
