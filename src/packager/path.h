// Lexical path handling for the packager: cleaning, making absolute, joining.
// Nothing here touches the file system except AbsPath's look at the working
// directory.
#ifndef SKYVANE_PACKAGER_PATH_H_
#define SKYVANE_PACKAGER_PATH_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::packager {

// The shortest equivalent of `path` by lexical rules alone: repeated
// separators become one, "." components go, "dir/.." pairs cancel, ".." at the
// root of an absolute path goes, and a trailing separator is dropped. The
// empty path cleans to ".". Symbolic links are not consulted, so "a/link/.."
// becomes "a" whatever the link points to.
std::string CleanPath(std::string_view path);

// `path` made absolute against the working directory and cleaned. Fails with
// "getcwd: <reason>" only when `path` is relative and the working directory
// cannot be determined.
base::Result<std::string> AbsPath(std::string_view path);

// CleanPath(dir + "/" + rel).
std::string JoinPath(std::string_view dir, std::string_view rel);

// The last component of `path`, trailing separators ignored: "/a/b/" gives
// "b", "/" gives "/", "" gives ".".
std::string BaseName(std::string_view path);

// Everything before the last component, cleaned: "/a/b" gives "/a", "/a"
// gives "/", "a" gives ".".
std::string DirName(std::string_view path);

}  // namespace skyvane::packager

#endif  // SKYVANE_PACKAGER_PATH_H_
