#include "client/transport_errors.h"

#include "base/duration.h"
#include "base/text.h"
#include "client/transport.h"

namespace skyvane::client {

std::string MethodWord(std::string_view method) {
  std::string out = base::AsciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

std::string Redact(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? (url.starts_with("//") ? 2 : 0) : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

base::Error RequestFailed(std::string_view method, std::string_view url,
                          const std::string& reason) {
  return base::Error(MethodWord(method) + " " + base::Quote(Redact(url)) + ": " + reason,
                     &kRequestFailed);
}

std::string InvalidMethod(std::string_view method) {
  return "invalid method " + base::Quote(method);
}

std::string InvalidHeaderName(std::string_view name) {
  return "invalid header field name " + base::Quote(name);
}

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

std::string ControlCharacterInURL(std::string_view url) {
  return "parse " + base::Quote(Redact(url)) + ": invalid control character in URL";
}

}  // namespace skyvane::client
