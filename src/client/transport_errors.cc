#include "client/transport_errors.h"

#include <curl/curl.h>

#include "base/duration.h"
#include "base/text.h"
#include "client/transport.h"

namespace skyvane::client {

std::string MethodWord(std::string_view method) {
  std::string out = base::AsciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

namespace {

// Where the user-info of `url` lies, as [begin, end) offsets of the text
// between "://" and "@"; begin == end when there is none. A password may
// hold "/", "?" or "#", which end the authority for a URL parser; so when the
// authority as parsed holds a ":" but no "@", an "@" further on still ends
// the user-info. That may take a path holding "@" for one, which then shows
// less than it could, never more.
std::pair<std::size_t, std::size_t> UserInfo(std::string_view url) {
  std::size_t start = url.find("://");
  // Without "://", a leading "//" is skipped; any other text is searched from offset 0.
  start = start == std::string_view::npos ? (url.starts_with("//") ? 2 : 0) : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The last "@" counts, so in "u:a@b@h" the password is "a@b", not "a".
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at != std::string_view::npos) return {start, start + at};
  if (url.substr(start, end - start).find(':') == std::string_view::npos) return {start, start};
  at = url.rfind('@');
  if (at == std::string_view::npos || at < end) return {start, start};
  return {start, at};
}

}  // namespace

std::string Redact(std::string_view url) {
  auto [begin, end] = UserInfo(url);
  // The first colon splits name from password, so later colons belong to the password. A user name
  // alone is left visible.
  std::size_t colon = url.substr(begin, end - begin).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, begin + colon + 1));
  out += kRedacted;
  out += url.substr(end);
  return out;
}

std::string RedactQueryValues(std::string_view url) {
  std::string out = Redact(url);
  // The offsets are computed afresh on `out`, since masking may have changed the password's
  // length.
  std::size_t q = out.find('?', UserInfo(out).second);
  if (q == std::string::npos) return out;
  std::size_t end = out.find('#', q);
  if (end == std::string::npos) end = out.size();
  std::string query;
  std::string_view rest = std::string_view(out).substr(q + 1, end - q - 1);
  // "a=1&b=&tok" becomes "a=xxxxx&b=&xxxxx": an empty value stays empty, and a piece without "="
  // is masked whole.
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      query += piece.substr(0, eq + 1);
      if (eq + 1 < piece.size()) query += kRedacted;
    } else if (!piece.empty()) {
      query += kRedacted;
    }
    if (amp == std::string_view::npos) break;
    query += '&';
    rest.remove_prefix(amp + 1);
  }
  return out.substr(0, q + 1) + query + out.substr(end);
}

std::string PasswordOf(std::string_view url) {
  auto [begin, end] = UserInfo(url);
  std::size_t colon = url.substr(begin, end - begin).find(':');
  if (colon == std::string_view::npos) return "";
  return std::string(url.substr(begin + colon + 1, end - begin - colon - 1));
}

std::string RedactIn(std::string text, std::string_view url, bool query_values) {
  auto replace_all = [&text](std::string_view what, std::string_view with) {
    // An empty `what` would match at every position and the loop would never end.
    if (what.empty()) return;
    // Stepping past the replacement keeps the loop finite when `with` contains `what`, as with the
    // password "x".
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
      text.replace(at, what.size(), with);
    }
  };
  // Must precede the plain Redact pass, which would rewrite the URL so that this search no longer
  // found it, leaving its query values readable.
  if (query_values) replace_all(url, RedactQueryValues(url));
  const std::string password = PasswordOf(url);
  if (password.empty()) return text;
  replace_all(url, Redact(url));
  // Comes after the whole-URL passes, which need the password still in place to match.
  replace_all(password, kRedacted);
  return text;
}

base::Error RequestFailed(std::string_view method, std::string_view url, const std::string& reason,
                          bool query_values, const base::ErrorKind* mark) {
  const std::string shown = query_values ? RedactQueryValues(url) : Redact(url);
  std::string masked = RedactIn(reason, url, query_values);
  std::string text = MethodWord(method) + " " + base::Quote(shown) + ": " + masked;
  if (mark == nullptr) return base::Error(std::move(text), &kRequestFailed);
  return base::Error::WithCause(std::move(text), base::Error(std::move(masked), mark),
                                &kRequestFailed);
}

base::Error Marked(std::string text, const base::ErrorKind& kind, const base::ErrorKind* mark) {
  if (mark == nullptr) return base::Error(std::move(text), &kind);
  base::Error marked(text, mark);
  return base::Error::WithCause(std::move(text), std::move(marked), &kind);
}

const base::ErrorKind* FailureMark(int curl_code, bool first_hop, bool stalled,
                                   bool not_sent_again) {
  if (stalled || not_sent_again) return &kConnectionLost;
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return first_hop ? &kNeverSent : &kConnectionLost;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return &kConnectionLost;
    default:
      return nullptr;
  }
}

std::string InvalidMethod(std::string_view method) {
  return "invalid method " + base::Quote(method);
}

std::string InvalidHeaderName(std::string_view name) {
  return "invalid header field name " + base::Quote(name);
}

// Takes only the name, so the rejected value cannot enter the text.
std::string InvalidHeaderValue(std::string_view name) {
  return "invalid header field value for " + base::Quote(name);
}

std::string UnsupportedScheme(std::string_view scheme) {
  return "unsupported protocol scheme " + base::Quote(scheme);
}

std::string Stalled(std::chrono::milliseconds limit) {
  return "stalled: nothing sent or received for " + base::FormatDuration(limit);
}

std::string TooManyRedirects(int limit) {
  return "stopped after " + std::to_string(limit) + " redirects";
}

std::string ControlCharacterInURL(std::string_view url, bool query_values) {
  return "parse " + base::Quote(query_values ? RedactQueryValues(url) : Redact(url)) +
         ": invalid control character in URL";
}

}  // namespace skyvane::client
