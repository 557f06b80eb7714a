/*
 * Holds the decisions made around each hop of a request, as functions that keep no state. Follows
 * and AfterRedirect turn a reply's status into whether there is a next hop and what it sends.
 * CheckURL reduces a URL to a normalised origin string, and SameOriginForCredentials works on two
 * such strings by plain text comparison, so it relies on their exact form.
 */
#include "client/redirects.h"

#include "base/text.h"
#include "client/curl_url.h"
#include "client/transport.h"
#include "client/transport_errors.h"

namespace skyvane::client {

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool Follows(long status, bool has_location, bool keep_method) {
  if (!has_location) return false;
  return keep_method ? status == 307 || status == 308 : IsRedirect(status);
}

NextHop AfterRedirect(long status, const std::string& method, bool send_body) {
  if (status == 307 || status == 308) return {method, send_body};
  // HEAD is recognised in any case, but `method` is returned in the spelling it came in.
  return {base::AsciiLower(method) == "head" ? method : "GET", false};
}

base::Result<std::string> CheckURL(const CurlApi& api, const std::string& url) {
  std::size_t colon = url.find(':');
  std::string scheme;
  if (colon != std::string::npos && colon > 0) {
    scheme = base::AsciiLower(url.substr(0, colon));
    bool valid = scheme[0] >= 'a' && scheme[0] <= 'z';
    for (char c : scheme) {
      valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                        c == '.');
    }
    // The first colon need not end a scheme: "a/b:c" yields "a/b", which is cleared so that the
    // error does not report it as one.
    if (!valid) scheme.clear();
  }
  if (scheme != "http" && scheme != "https") {
    return base::Fail(UnsupportedScheme(scheme));
  }
  CurlUrl u(api);
  if (!u) return base::Fail(kOutOfMemory);
  if (CURLUcode rc = u.Set(url); rc != CURLUE_OK) return base::Fail(api.url_strerror(rc));
  return base::AsciiLower(u.Part(CURLUPART_SCHEME).value_or("")) + "://" +
         base::AsciiLower(u.Part(CURLUPART_HOST).value_or("")) + ":" +
         u.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
}

base::Result<void> CheckURLText(std::string_view url, bool secret_query) {
  for (char c : url) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and be
    // refused as below 0x20.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return base::Fail(ControlCharacterInURL(url, secret_query));
  }
  return {};
}

bool SameOriginForCredentials(const std::string& first, const std::string& hop) {
  if (first == hop) return true;
  constexpr std::string_view kHttp = "http://", kHttps = "https://";
  constexpr std::string_view kHttpPort = ":80", kHttpsPort = ":443";
  std::string_view a = first, b = hop;
  if (!a.starts_with(kHttp) || !a.ends_with(kHttpPort)) return false;
  if (!b.starts_with(kHttps) || !b.ends_with(kHttpsPort)) return false;
  a = a.substr(kHttp.size(), a.size() - kHttp.size() - kHttpPort.size());
  b = b.substr(kHttps.size(), b.size() - kHttps.size() - kHttpsPort.size());
  return a == b;
}

bool SendsHeader(std::string_view name, bool same_origin) {
  // The comparison is exact, so `name` must be in the form CanonicalHeaderKey gives.
  return same_origin || (name != "X-Api-Key" && name != "Authorization");
}

}  // namespace skyvane::client
