/*
 * Normalises paths as text, component by component. CleanPath does the real work: JoinPath
 * concatenates and passes it the result, and AbsPath and DirName build on those two. BaseName
 * alone slices its argument uncleaned.
 */
#include "packager/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace skyvane::packager {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that is already kept cannot be cancelled by another, so "a/../../../b" gives
      // "../../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

base::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string cwd(256, '\0');
  // ERANGE means the buffer is too small for the directory's name, so it doubles and tries again.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail(std::string("getcwd: ") + std::strerror(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return JoinPath(cwd, path);
}

std::string JoinPath(std::string_view dir, std::string_view rel) {
  std::string joined(dir);
  joined += '/';
  // A leading slash in `rel` does not restart at the root: "a" and "/b" give "a/b".
  joined += rel;
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  // For "/a/b/", `end` is 3 and `slash` 2, so one byte from index 3 is taken: "b".
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return path.empty() ? "." : "/";
  std::size_t slash = path.rfind('/', end);
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(path.substr(start, end + 1 - start));
}

std::string DirName(std::string_view path) { return JoinPath(path, ".."); }

}  // namespace skyvane::packager
