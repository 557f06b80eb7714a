// Which proxy, if any, a request goes through. The choice is ours rather
// than libcurl's: curl reads the environment by rules of its own (it ignores
// HTTP_PROXY, honours ALL_PROXY and proxies requests to localhost), so the
// transport asks ProxyForURL and hands curl the answer explicitly.
#ifndef SKYVANE_CLIENT_PROXY_H_
#define SKYVANE_CLIENT_PROXY_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace skyvane::client {

// Returns the value of an environment variable; "" when it is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The process environment (getenv).
std::string ProcessEnv(std::string_view name);

// The proxy URL for a request to `url`, or nullopt for a direct connection.
// A pure function of its arguments.
//
// - The URL is read with libcurl's parser: when libcurl cannot be loaded
//   (curl_api.h) every URL goes direct, as no request can be made anyway.
// - https URLs use HTTPS_PROXY, else https_proxy; http URLs use HTTP_PROXY,
//   else http_proxy. The first non-empty value wins. Other schemes, and URLs
//   that do not parse, go direct.
// - A value without "://" is taken as "http://" + value.
// - "localhost", names ending in ".localhost" and loopback addresses
//   (127.0.0.0/8, ::1, written with or without brackets) always go direct.
// - A name's trailing dot ("localhost.", "api.example.") is ignored, in the
//   URL and in NO_PROXY entries alike: it names the same host.
// - NO_PROXY, else no_proxy (first non-empty): comma-separated entries, each
//   trimmed of blanks and compared case-insensitively. Empty entries are
//   skipped, as are entries that cannot be understood. An entry that is
//   exactly "*" exempts every request. Otherwise an entry is
//     an IP address           that address ("10.1.2.3", "fd00::1", "[fd00::1]");
//     a CIDR range            addresses inside it ("10.0.0.0/8", "fd00::/8");
//     "example.com"           example.com and all its subdomains;
//     ".example.com"          subdomains only, as does "*.example.com";
//   and an address or name may carry ":port" ("[::1]:8080" for IPv6), which
//   then matches that port only. The request's port has its scheme's default
//   (80, 443) filled in. CIDR ranges take no port. Names are never resolved:
//   a name entry matches names, an address entry matches addresses.
std::optional<std::string> ProxyForURL(std::string_view url, const EnvLookup& env);

// ProxyForURL's answer with the rule that gave it, for the trace: the
// variable the proxy came from ("HTTPS_PROXY"), or why the request goes
// direct ("loopback address", "NO_PROXY entry \".example.com\"",
// "HTTP_PROXY and http_proxy unset"). The rule never holds the proxy URL.
struct ProxyChoice {
  std::optional<std::string> proxy;
  std::string rule;
};
ProxyChoice ChooseProxy(std::string_view url, const EnvLookup& env);

}  // namespace skyvane::client

#endif  // SKYVANE_CLIENT_PROXY_H_
