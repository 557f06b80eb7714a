// Temporary files and directories with random names, created exclusively in
// the system's temporary directory, and removal of whole trees.
#ifndef SKYVANE_BASE_TEMP_H_
#define SKYVANE_BASE_TEMP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace skyvane::base {

// Draws the random number in a temporary name. Tests pass their own.
using RandomSource = std::function<std::uint32_t()>;

// A process-wide generator seeded once from /dev/urandom (from the time and
// the process id when that cannot be read).
std::uint32_t SystemRandom();

// $TMPDIR when it is set and not empty, else "/tmp".
std::string TempDir();

// Attempts at a fresh name before giving up on clashes.
inline constexpr int kTempNameAttempts = 10000;

struct TempFile {
  std::string path;
  UniqueFd fd;
};

// Creates TempDir()/<prefix><n><suffix>, n the decimal digits of a drawn
// number, exclusively, for reading and writing, with mode 0600 (less the
// umask). A name that exists already costs one of kTempNameAttempts draws;
// after that many clashes, or at any other failure, it fails with the cause
// ("open DIR/<prefix>*<suffix>: File exists" after the clashes).
Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix,
                                const RandomSource& random);

// Like CreateTempFile for a directory with mode 0700: TempDir()/<prefix><n>.
Result<std::string> CreateTempDir(std::string_view prefix, const RandomSource& random);

// Removes `path` and, when it is a directory, everything below it, without
// following symbolic links; a missing path is no error. The tree is walked
// one directory descriptor at a time, so neither its depth nor the length of
// its paths matters. Failures are ignored: whatever cannot be removed stays.
void RemoveTree(const std::string& path);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_TEMP_H_
