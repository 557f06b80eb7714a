#include "client/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "client/curl_api.h"
#include "client/curl_url.h"

namespace skyvane::client {
namespace {

// Every address as 16 bytes: IPv4 in its IPv4-mapped IPv6 form, so one
// comparison serves both families.
using Address = std::array<std::uint8_t, 16>;

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  std::string s(text);
  Address a{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

// True when the first `bits` bits of `a` and `b` agree.
bool SamePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(const Address& a) {
  static const Address kV4Loopback = *ParseAddress("127.0.0.0");
  static const Address kV6Loopback = *ParseAddress("::1");
  return SamePrefix(a, kV4Loopback, 96 + 8) || a == kV6Loopback;
}

// A decimal number in 0..max, or nullopt.
std::optional<int> ParseNumber(std::string_view s, int max) {
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Requiring `end` to be the end of the text rejects "80x"; the test for n < 0 rejects "-1",
  // which from_chars accepts.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0 || n > max) {
    return std::nullopt;
  }
  return n;
}

std::optional<int> ParsePort(std::string_view s) {
  auto port = ParseNumber(s, 65535);
  // An empty optional does not equal 0, so a failed parse falls through and is returned as
  // nullopt.
  if (port == 0) return std::nullopt;
  return port;
}

// One understood NO_PROXY entry.
struct Exemption {
  enum Kind { kAll, kRange, kName } kind = kAll;
  Address address{};  // kRange: the network
  int bits = 0;       // kRange: prefix length over the 16-byte form
  std::string name;   // kName: lower case, without a leading "." or "*."
  bool subdomains_only = false;
  int port = 0;  // 0: any port
};

// REQUIRES: `entry` is not empty, since front() is called on it below; Exempt skips empty entries
// beforehand. Returns nullopt for an entry that cannot be understood.
std::optional<Exemption> ParseEntry(std::string_view entry) {
  Exemption e;
  if (entry == "*") return e;

  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view network = entry.substr(0, slash);
    auto address = ParseAddress(network);
    // An empty network, as in "/8", already fails ParseAddress, so front() is reached only when
    // there is text.
    if (!address || network.front() == '[') return std::nullopt;
    int max = network.find(':') == std::string_view::npos ? 32 : 128;
    auto bits = ParseNumber(entry.substr(slash + 1), max);
    if (!bits) return std::nullopt;
    e.kind = Exemption::kRange;
    e.address = *address;
    e.bits = *bits + (128 - max);
    return e;
  }

  // Split off a port: "[v6]:port", "v4:port", "name:port". A bare IPv6
  // address has several colons and no port.
  std::string_view host = entry;
  std::string_view port;
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = entry.substr(0, close + 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = entry.find(':'); colon != std::string_view::npos &&
                                           entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!port.empty()) {
    auto p = ParsePort(port);
    if (!p) return std::nullopt;
    e.port = *p;
  }

  if (auto address = ParseAddress(host)) {
    e.kind = Exemption::kRange;
    e.address = *address;
    e.bits = 128;
    return e;
  }
  // Text that still holds a colon or bracket here is neither an address nor a name, such as
  // "[name]" or "a:b:c".
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  if (host.starts_with("*.")) {
    host.remove_prefix(2);
    e.subdomains_only = true;
  } else if (host.starts_with(".")) {
    host.remove_prefix(1);
    e.subdomains_only = true;
  }
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  // Entries such as ".", "*." and ":80" have no name left at this point. An empty name would be a
  // suffix of every host.
  if (host.empty()) return std::nullopt;
  e.kind = Exemption::kName;
  e.name = base::AsciiLower(host);
  return e;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The entry of `no_proxy` that exempts host (lower case, brackets removed
// from an IPv6 address) at `port`, as written; nullopt when none does.
std::optional<std::string_view> Exempt(std::string_view no_proxy, const std::string& host,
                                       int port) {
  std::optional<Address> address = ParseAddress(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string_view raw = no_proxy.substr(0, comma);
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);

    std::string_view entry = TrimBlanks(raw);
    if (entry.empty()) continue;
    std::optional<Exemption> e = ParseEntry(entry);
    if (!e) continue;
    if (e->kind == Exemption::kAll) return entry;
    if (e->port != 0 && e->port != port) continue;
    if (e->kind == Exemption::kRange) {
      if (address && SamePrefix(*address, e->address, e->bits)) return entry;
      continue;
    }
    if (address) continue;
    if (!e->subdomains_only && host == e->name) return entry;
    if (host.size() > e->name.size() && host.ends_with(e->name) &&
        host[host.size() - e->name.size() - 1] == '.') {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

ProxyChoice ChooseProxy(std::string_view url, const EnvLookup& env) {
  base::Result<const CurlApi*> loaded = Curl();
  if (!loaded) return {std::nullopt, "libcurl not loaded"};  // no request can be made either
  const CurlApi& api = **loaded;
  CurlUrl u(api);
  if (!u || u.Set(std::string(url)) != CURLUE_OK) return {std::nullopt, "URL not understood"};
  auto scheme = u.Part(CURLUPART_SCHEME);
  auto host = u.Part(CURLUPART_HOST);
  auto port_text = u.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port_text) return {std::nullopt, "URL not understood"};
  std::string lower_scheme = base::AsciiLower(*scheme);

  std::string proxy;
  std::string variable;
  auto first_set = [&](const char* upper, const char* lower) {
    proxy = env(upper);
    variable = upper;
    if (proxy.empty()) {
      proxy = env(lower);
      variable = lower;
    }
  };
  if (lower_scheme == "https") {
    first_set("HTTPS_PROXY", "https_proxy");
  } else if (lower_scheme == "http") {
    first_set("HTTP_PROXY", "http_proxy");
  } else {
    return {std::nullopt, "not http or https"};
  }
  if (proxy.empty()) {
    return {std::nullopt, lower_scheme == "https" ? "HTTPS_PROXY and https_proxy unset"
                                                  : "HTTP_PROXY and http_proxy unset"};
  }

  std::string h = base::AsciiLower(*host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // A fully qualified name with its trailing dot is the same host.
  if (h.size() > 1 && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return {std::nullopt, "localhost"};
  if (auto address = ParseAddress(h); address && IsLoopback(*address)) {
    return {std::nullopt, "loopback address"};
  }

  int port = ParsePort(*port_text).value_or(0);
  std::string no_proxy = env("NO_PROXY");
  const char* no_proxy_name = "NO_PROXY";
  if (no_proxy.empty()) {
    no_proxy = env("no_proxy");
    no_proxy_name = "no_proxy";
  }
  if (auto entry = Exempt(no_proxy, h, port)) {
    return {std::nullopt, std::string(no_proxy_name) + " entry \"" + std::string(*entry) + "\""};
  }

  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return {std::move(proxy), variable};
}

std::optional<std::string> ProxyForURL(std::string_view url, const EnvLookup& env) {
  return ChooseProxy(url, env).proxy;
}

}  // namespace skyvane::client
