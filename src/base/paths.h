// Where the user's files live.
#ifndef SKYVANE_BASE_PATHS_H_
#define SKYVANE_BASE_PATHS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::base {

// Reported when HOME is unset or empty: "$HOME is not defined".
inline const ErrorKind kNoHomeDir{"no home directory"};

// The home directory from the HOME environment variable, unchanged.
Result<std::string> HomeDir();

// Names the directory of the state files in place of ~/.skyvane; empty
// counts as unset.
inline constexpr const char* kConfigDirEnvVar = "SKYVANE_CONFIG_DIR";

// The directory of the program's state files: SKYVANE_CONFIG_DIR as given
// (less trailing slashes) when it is set and not empty, HOME is then not
// consulted; otherwise ~/.skyvane.
Result<std::string> StateDir();

// `name` in StateDir(): ~/.skyvane/NAME or DIR/NAME.
Result<std::string> StateFilePath(std::string_view name);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_PATHS_H_
