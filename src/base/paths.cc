#include "base/paths.h"

#include <cstdlib>

namespace skyvane::base {

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Fail(Error("$HOME is not defined", &kNoHomeDir));
  }
  return std::string(home);
}

}  // namespace skyvane::base
