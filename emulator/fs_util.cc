/*
 * Splits paths into plain components, opens them one by one below a base directory, and clears or
 * syncs directories. SplitRelativePath puts its own refusals around SplitPath, and the list they
 * return has the form OpenBelow walks. RemoveAllBut and SyncDir take a directory's whole name and
 * report no failure.
 */
#include "fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace skyvane::emulator {

using base::Fail;
using base::Result;

Result<base::UniqueFd> OpenBelow(const std::string& base, const std::vector<std::string>& parts) {
  base::UniqueFd fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(base::SysError("open", base, errno));
  for (const std::string& part : parts) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. A regular file midway is
    // opened here and fails with ENOTDIR at the next step.
    int next = openat(fd.get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (next < 0) return Fail(base::SysError("open", part, errno));
    fd = base::UniqueFd(next);
  }
  return fd;
}

std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Start may equal the size, which yields one last empty part: "a/./b/" splits into "a", ".", "b"
  // and "", and leaves {"a", "b"}.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

Result<std::vector<std::string>> SplitRelativePath(const std::string& path) {
  // c_str() would end the name at the NUL, so a different path would be opened than the one
  // checked.
  if (path.find('\0') != std::string::npos) return Fail("path has a NUL byte");
  if (!path.empty() && path.front() == '/') return Fail("path must be relative");
  auto parts = SplitPath(path);
  if (!parts) return Fail("path must not contain \"..\"");
  return std::move(*parts);
}

void RemoveAllBut(const std::string& dir, const std::set<std::string>& keep) {
  // Names are gathered before anything is removed, because removing entries during readdir may
  // change what it still returns.
  std::vector<std::string> doomed;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && keep.count(name) == 0) doomed.push_back(name);
    }
    closedir(d);
  }
  for (const std::string& name : doomed) RemoveTree(dir + "/" + name);
}

void SyncDir(const std::string& dir) {
  base::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

}  // namespace skyvane::emulator
