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

Result<std::string> StateDir() {
  if (const char* dir = std::getenv(kConfigDirEnvVar); dir != nullptr && *dir != '\0') {
    std::string path(dir);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }
  Result<std::string> home = HomeDir();
  if (!home) return home;
  std::string dir = std::move(*home);
  if (dir.back() != '/') dir += '/';
  return dir + ".skyvane";
}

Result<std::string> StateFilePath(std::string_view name) {
  Result<std::string> dir = StateDir();
  if (!dir) return dir;
  return *dir + "/" + std::string(name);
}

}  // namespace skyvane::base
