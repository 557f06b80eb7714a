// File-system helpers for paths that come from users: walking down a
// directory one component at a time without following links, and clearing
// what a killed run left.
#ifndef SKYVANE_EMULATOR_FS_UTIL_H_
#define SKYVANE_EMULATOR_FS_UTIL_H_

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/temp.h"

namespace skyvane::emulator {

// Opens `parts` below the directory `base`, each component with O_NOFOLLOW,
// so that no link anywhere on the way is followed. The last component is
// opened read-only (a directory or a file). `base` itself is trusted.
// Fails with errno's text (ELOOP for a link, ENOENT, ENOTDIR...).
base::Result<base::UniqueFd> OpenBelow(const std::string& base,
                                       const std::vector<std::string>& parts);

// The components of `path` split at '/', without "." and empty ones; none
// at all (nullopt) when one of them is "..".
std::optional<std::vector<std::string>> SplitPath(std::string_view path);

// Splits a relative path given by a user ("dist", "a/b", "" for the root)
// into components; refuses absolute paths and `..`, drops "." and empty parts.
base::Result<std::vector<std::string>> SplitRelativePath(const std::string& path);

// Removes `path` and everything below it, never following links; a missing
// path is no error.
using base::RemoveTree;

// Syncs the directory `dir`, so that names made or renamed in it last;
// failures are ignored.
void SyncDir(const std::string& dir);

// Removes every entry of `dir` (trees included) whose name is not in
// `keep`: what a killed emulator left half made.
void RemoveAllBut(const std::string& dir, const std::set<std::string>& keep);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_FS_UTIL_H_
