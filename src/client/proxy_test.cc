/*
 * Checks ProxyForURL through tables of cases, without reading proxy variables from the process
 * environment. Each row is turned into a map of variables, Choose wraps that map as the EnvLookup,
 * and the answer is compared with the row's expectation, nullopt standing for a direct connection.
 * The first test varies the variables to see which one supplies the proxy; the second keeps one
 * proxy set for both schemes and varies the URL and NO_PROXY. libcurl must be loadable where the
 * tests run, because ProxyForURL otherwise answers nullopt and the rows that expect a proxy fail.
 */
#include "client/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace skyvane::client {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

std::optional<std::string> Choose(const std::string& url, const Env& vars) {
  return ProxyForURL(url, [&](std::string_view name) {
    auto it = vars.find(name);
    // A missing name gives "", as EnvLookup demands, so ProxyForURL cannot tell an unset variable
    // from one set to "".
    return it == vars.end() ? std::string() : it->second;
  });
}

// Most rows isolate the choice by scheme and by spelling of the variable. The last two check the
// same preference for NO_PROXY itself: with "other.org" in the upper-case variable, the
// "a.example" in the lower-case one is not consulted and the proxy is still used.
TEST(ProxyTest, WhichVariable) {
  static const struct {
    const char* name;
    const char* url;
    // Only the variables listed here exist for the row. Their order has no effect, since they are
    // copied into a map.
    std::vector<std::pair<const char*, const char*>> env;
    const char* want;  // nullptr: direct
  } kCases[] = {
      {"no variables", "https://a.example/v1", {}, nullptr},
      {"https upper", "https://a.example", {{"HTTPS_PROXY", "http://p1:3128"}}, "http://p1:3128"},
      {"https lower", "https://a.example", {{"https_proxy", "http://p2:3128"}}, "http://p2:3128"},
      {"upper before lower",
       "https://a.example",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "http://up:1"},
      {"empty upper falls back",
       "https://a.example",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
       "http://low:1"},
      {"http upper", "http://a.example", {{"HTTP_PROXY", "http://p3:80"}}, "http://p3:80"},
      {"http lower", "http://a.example", {{"http_proxy", "http://p4:80"}}, "http://p4:80"},
      {"http ignores https variables",
       "http://a.example",
       {{"HTTPS_PROXY", "http://p:1"}},
       nullptr},
      {"https ignores http variables",
       "https://a.example",
       {{"HTTP_PROXY", "http://p:1"}},
       nullptr},
      {"ALL_PROXY is not ours", "https://a.example", {{"ALL_PROXY", "http://p:1"}}, nullptr},
      {"scheme in upper case", "HTTPS://a.example", {{"HTTPS_PROXY", "http://p:1"}}, "http://p:1"},
      {"other scheme", "ftp://a.example", {{"HTTP_PROXY", "p:1"}, {"HTTPS_PROXY", "p:1"}}, nullptr},
      {"URL that does not parse", "https://a b.example/", {{"HTTPS_PROXY", "p:1"}}, nullptr},
      {"value without scheme",
       "https://a.example",
       {{"HTTPS_PROXY", "corp:3128"}},
       "http://corp:3128"},
      {"https proxy kept",
       "https://a.example",
       {{"HTTPS_PROXY", "https://p:443"}},
       "https://p:443"},
      {"socks proxy kept", "https://a.example", {{"HTTPS_PROXY", "socks5://p:1"}}, "socks5://p:1"},
      {"NO_PROXY before no_proxy",
       "https://a.example",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "a.example"}},
       "http://p:1"},
      {"no_proxy when NO_PROXY is empty",
       "https://a.example",
       {{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ""}, {"no_proxy", "a.example"}},
       nullptr},
  };
  for (const auto& c : kCases) {
    Env env(c.env.begin(), c.env.end());
    std::optional<std::string> want;
    // A std::string must not be built from a null pointer, so `want` is left empty for the direct
    // rows.
    if (c.want != nullptr) want = c.want;
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the name tells which row failed.
    EXPECT_EQ(Choose(c.url, env), want) << c.name;
  }
}

// Requests that go direct although a proxy is set: loopback and NO_PROXY.
TEST(ProxyTest, Exemptions) {
  static const struct {
    const char* name;
    const char* url;
    // With "" here there are no entries to walk, so those rows test the built-in loopback rules
    // alone.
    const char* no_proxy;
    bool direct;
  } kCases[] = {
      {"localhost", "http://localhost:8080/x", "", true},
      {"localhost in upper case", "http://LocalHost/x", "", true},
      {"name under localhost", "https://api.localhost/x", "", true},
      {"localhost as a first label", "http://localhost.example.com/", "", false},
      {"name ending in localhost", "http://mylocalhost/", "", false},
      {"127.0.0.1", "http://127.0.0.1:9000/", "", true},
      {"127/8", "https://127.4.5.6/", "", true},
      {"::1", "http://[::1]:9000/", "", true},
      {"128.0.0.1", "http://128.0.0.1/", "", false},
      {"::2", "http://[::2]/", "", false},

      {"star", "https://a.example.com", "*", true},
      {"star among others", "https://a.example.com", "x.org, * ", true},
      {"domain itself", "https://example.com/", "example.com", true},
      {"domain's subdomain", "https://a.b.example.com/", "example.com", true},
      {"domain is no suffix match", "https://badexample.com/", "example.com", false},
      {"leading dot: not the domain", "https://example.com/", ".example.com", false},
      {"leading dot: subdomain", "https://a.example.com/", ".example.com", true},
      {"star-dot: not the domain", "https://example.com/", "*.example.com", false},
      {"star-dot: subdomain", "https://a.example.com/", "*.example.com", true},
      {"case-insensitive", "https://API.Example.COM/", "EXAMPLE.com", true},
      {"blanks trimmed", "https://b.org/", " a.org ,\tb.org\t, c.org", true},
      {"empty entries", "https://b.org/", ",,b.org,", true},
      {"no entry matches", "https://d.org/", "a.org,b.org", false},

      {"name with port", "http://example.com:8080/", "example.com:8080", true},
      {"name with other port", "http://example.com:8081/", "example.com:8080", false},
      {"default port 443", "https://example.com/", "example.com:443", true},
      {"default port 80", "http://a.example.com/", ".example.com:80", true},
      {"default port is not another", "https://example.com/", "example.com:80", false},

      {"IPv4", "http://10.1.2.3:8080/", "10.1.2.3", true},
      {"other IPv4", "http://10.1.2.4/", "10.1.2.3", false},
      {"IPv4 with port", "http://10.1.2.3:8080/", "10.1.2.3:8080", true},
      {"IPv4 with other port", "http://10.1.2.3/", "10.1.2.3:8080", false},
      {"IPv6", "http://[fd00::1]/", "fd00::1", true},
      {"IPv6 spelt otherwise", "http://[fd00:0:0::1]/", "FD00::0001", true},
      {"IPv6 in brackets", "http://[fd00::1]/", "[fd00::1]", true},
      {"IPv6 with port", "http://[fd00::1]:8080/", "[fd00::1]:8080", true},
      {"IPv6 with other port", "http://[fd00::1]/", "[fd00::1]:8080", false},
      {"CIDR v4 inside", "http://10.200.3.4/", "10.0.0.0/8", true},
      {"CIDR v4 outside", "http://11.0.0.1/", "10.0.0.0/8", false},
      {"CIDR v4 /23 last address", "http://192.168.1.255/", "192.168.0.0/23", true},
      {"CIDR v4 /23 next address", "http://192.168.2.0/", "192.168.0.0/23", false},
      {"CIDR v6 inside", "http://[fd12:3456::1]/", "fd00::/8", true},
      {"CIDR v6 outside", "http://[fe80::1]/", "fd00::/8", false},
      {"CIDR v4 does not cover v6", "http://[fd00::1]/", "0.0.0.0/0", false},
      {"address entries do not match names", "http://ten.example/", "10.0.0.0/8,10.1.2.3", false},
      {"name entries do not match addresses", "http://10.1.2.3/", "2.3,1.2.3", false},

      {"garbage skipped, later entry used", "http://b.org/",
       "[::1,10.0.0.0/99,10.0.0.0/x,a.org:http,a.org:99999,:80,[],*.,.,[fd00::1]x,b.org", true},
      {"garbage matches nothing", "http://c.org/",
       "[::1,10.0.0.0/99,a.org:http,:80,[],*.,.,*c.org,c.org:,/,::/", false},
  };
  for (const auto& c : kCases) {
    // Both proxy variables hold the same value, so `direct` alone settles what is expected,
    // whichever scheme the row uses.
    Env env = {
        {"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", c.no_proxy}};
    std::optional<std::string> want;
    if (!c.direct) want = "http://p:1";
    EXPECT_EQ(Choose(c.url, env), want) << c.name;
  }
}

}  // namespace
}  // namespace skyvane::client
