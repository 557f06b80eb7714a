// The project's own list of paths to leave out of archives: a file named
// .skyvaneignore at the root of the archived directory, written like a
// .gitignore file.
#ifndef SKYVANE_PACKAGER_IGNORE_H_
#define SKYVANE_PACKAGER_IGNORE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skyvane::packager {

// The name of the file, at the root of the directory it applies to.
inline constexpr char kIgnoreFileName[] = ".skyvaneignore";

// Patterns read from an ignore file, one a line:
//  - blank lines and lines starting with "#" are skipped; "\#" and "\!"
//    start a pattern with those characters;
//  - a carriage return at the end of a line is dropped (also on a last
//    line without a line break), then trailing blanks unless escaped with a
//    backslash;
//  - "!" negates: a path it matches is kept again (but nothing below a
//    directory that is left out comes back, since that is never looked at);
//  - a trailing "/" makes the pattern match directories only;
//  - a pattern with a "/" at its start or inside is matched against the
//    whole path from the root (a leading "/" is dropped); one without is
//    matched against the last component, at any depth;
//  - "*" matches anything but "/", "?" one character but "/", "[...]" one
//    character of a set ("[!...]" or "[^...]" negated, ranges "a-z",
//    classes "[:digit:]"), "\x" the character x; "**/" at the start, "/**"
//    at the end and "/**/" inside match across directories, any other "**"
//    is a "*". A pattern that ends in a lone backslash or holds an unclosed
//    "[" matches nothing.
// The last pattern that matches a path decides. Case matters.
class IgnoreRules {
 public:
  static IgnoreRules Parse(std::string_view text);

  // Whether the path `rel` (relative to the root, "/" between components,
  // not "." and without a leading "/") is left out. `is_dir` tells whether
  // it is a directory (a symbolic link is not one).
  bool Ignored(std::string_view rel, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;  // without "!", trailing "/" and leading "/"
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no "/" in it: matched against the last component
  };
  std::vector<Pattern> patterns_;
};

// Reads ROOT/.skyvaneignore. Nothing when there is no such file or it is not
// a regular file (links followed). Fails with "read ROOT/.skyvaneignore:
// <cause>" when it is there but cannot be read.
base::Result<std::optional<IgnoreRules>> LoadIgnoreFile(const std::string& root);

}  // namespace skyvane::packager

#endif  // SKYVANE_PACKAGER_IGNORE_H_
