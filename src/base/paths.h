// Where the user's files live.
#ifndef SKYVANE_BASE_PATHS_H_
#define SKYVANE_BASE_PATHS_H_

#include <string>

#include "base/error.h"

namespace skyvane::base {

// Reported when HOME is unset or empty: "$HOME is not defined".
inline const ErrorKind kNoHomeDir{"no home directory"};

// The home directory from the HOME environment variable, unchanged.
Result<std::string> HomeDir();

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_PATHS_H_
