/*
 * Keeps the current input's name in one static string, which SetCurrentInput fills and CheckFailed
 * prints before aborting, and adds the UTF-8 check and the target lookup.
 */
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/utf8.h"

namespace skyvane::fuzz {
namespace {
std::string& CurrentInput() {
  static std::string name;
  return name;
}
}  // namespace

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  if (!CurrentInput().empty()) std::fprintf(stderr, "input: %s\n", CurrentInput().c_str());
  std::fflush(stderr);
  std::abort();
}

void SetCurrentInput(std::string_view name) { CurrentInput() = name; }

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = base::DecodeAt(s, i).size;
    // A size of zero counts as invalid; without this return, i would stop advancing and the loop
    // never end. Empty input is valid.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

}  // namespace skyvane::fuzz
