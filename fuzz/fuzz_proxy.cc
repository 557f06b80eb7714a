// The proxy choice and NO_PROXY matching. The input is split at NUL bytes
// into a URL, a NO_PROXY value, a proxy value and extra NO_PROXY entries.
// Besides crashes it checks that the choice is a pure function, that "*"
// and loopback hosts go direct, that entry order, letter case and blanks
// around entries do not matter, that more entries never turn a direct
// connection into a proxied one, and that a chosen proxy is the variable's
// value (with "http://" in front when it had no scheme).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/proxy.h"
#include "fuzz_check.h"

namespace skyvane::fuzz {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

std::optional<std::string> Choose(std::string_view url, const Env& env) {
  return client::ProxyForURL(url, [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts{""};
  for (char c : s) {
    if (c == sep) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

int FuzzProxy(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> in =
      Split(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  const std::string url = in[0];
  const std::string no_proxy = in.size() > 1 ? in[1] : "";
  const std::string proxy = in.size() > 2 && !in[2].empty() ? in[2] : "proxy.example:3128";
  const std::string extra = in.size() > 3 ? in[3] : "";

  Env env{{"HTTPS_PROXY", proxy}, {"HTTP_PROXY", proxy}, {"NO_PROXY", no_proxy}};
  const std::optional<std::string> chosen = Choose(url, env);
  FUZZ_CHECK(Choose(url, env) == chosen);
  if (chosen) {
    FUZZ_CHECK(*chosen == proxy || *chosen == "http://" + proxy);
    FUZZ_CHECK(chosen->find("://") != std::string::npos);
  }

  // The lower-case variables stand in for empty upper-case ones.
  const Env lower{{"https_proxy", proxy}, {"http_proxy", proxy}, {"no_proxy", no_proxy}};
  FUZZ_CHECK(Choose(url, lower) == chosen);
  const Env mixed{{"HTTPS_PROXY", proxy}, {"HTTP_PROXY", proxy}, {"no_proxy", no_proxy}};
  FUZZ_CHECK(Choose(url, mixed) == chosen);

  // Order, case and blanks of the entries.
  std::vector<std::string> entries = Split(no_proxy, ',');
  std::vector<std::string> reversed(entries.rbegin(), entries.rend());
  Env changed = env;
  changed["NO_PROXY"] = Join(reversed, ",");
  FUZZ_CHECK(Choose(url, changed) == chosen);
  changed["NO_PROXY"] = Upper(no_proxy);
  FUZZ_CHECK(Choose(url, changed) == chosen);
  changed["NO_PROXY"] = " " + Join(entries, " ,\t");
  FUZZ_CHECK(Choose(url, changed) == chosen);

  // More entries only ever exempt more requests; "*" exempts all.
  changed["NO_PROXY"] = no_proxy + "," + extra;
  const std::optional<std::string> with_extra = Choose(url, changed);
  if (!chosen) FUZZ_CHECK(!with_extra.has_value());
  if (with_extra) FUZZ_CHECK(with_extra == chosen);
  changed["NO_PROXY"] = extra + ",*";
  FUZZ_CHECK(!Choose(url, changed).has_value());

  // Loopback and localhost always go direct, whatever the path or port.
  std::string tail;
  for (char c : extra) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-') tail += c;
  }
  for (const char* host : {"localhost", "api.localhost", "127.0.0.1", "127.255.0.9", "[::1]"}) {
    for (const char* scheme : {"http://", "https://"}) {
      FUZZ_CHECK(!Choose(std::string(scheme) + host + "/" + tail, env).has_value());
      FUZZ_CHECK(!Choose(std::string(scheme) + host + ":8080/" + tail, env).has_value());
    }
  }
  return 0;
}

}  // namespace skyvane::fuzz
