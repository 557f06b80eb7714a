// The transport's rules for URLs: which it accepts, how it follows redirects
// and tells origins apart (see HttpClient in transport.h for what a call does
// with them). CheckURLText, declared in transport.h, is defined here too.
#ifndef SKYVANE_CLIENT_REDIRECTS_H_
#define SKYVANE_CLIENT_REDIRECTS_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/curl_api.h"

namespace skyvane::client {

// Redirect replies in a row after which a call stops without following the
// last one.
inline constexpr int kMaxRedirects = 10;

// 301, 302, 303, 307 and 308: the statuses that are followed when the reply
// names a Location.
bool IsRedirect(long status);

// Whether a reply with `status` leads to another hop: a redirect status with
// a Location. With `keep_method`, only 307 and 308 do; the others are then
// the final reply.
bool Follows(long status, bool has_location, bool keep_method);

// The method and whether the body goes along on the hop after a redirect
// with `status`: after 301, 302 and 303 a GET without body (HEAD stays
// HEAD), after 307 and 308 the same method and body as before.
struct NextHop {
  std::string method;
  bool send_body = true;
};
NextHop AfterRedirect(long status, const std::string& method, bool send_body);

// Checks that `url` is an absolute http or https URL. On success returns its
// origin ("scheme://host:port", lower case, default port filled in); else
// the reason as an error.
base::Result<std::string> CheckURL(const CurlApi& api, const std::string& url);

// Whether a hop to `hop` may carry the credentials meant for `first` (both
// origins as CheckURL gives them): the same origin, or the move from plain
// http to https on the same host, each on its scheme's default port.
bool SameOriginForCredentials(const std::string& first, const std::string& hop);

// Whether the header `name` goes out on a hop: the credentials (X-Api-Key,
// Authorization) only to the origin of the URL the caller named.
bool SendsHeader(std::string_view name, bool same_origin);

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_REDIRECTS_H_
