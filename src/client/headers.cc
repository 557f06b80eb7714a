// Header names in canonical form and the ordered header list of a request
// or a reply (declared in transport.h).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/transport.h"

namespace skyvane::client {

// One pass in which `upper` says whether the next letter starts a word: at the beginning and after
// each '-'. So "x-api-KEY" becomes "X-Api-Key"; bytes other than ASCII letters stay as they are.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing every entry of that name first leaves exactly one, at the end of the list even if the
  // old one stood earlier.
  Del(name);
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  // The first of several entries wins. The view points into entries_, so it must not be used after
  // the list changes.
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace skyvane::client
