#include "packager/walk.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/files.h"
#include "packager/path.h"

namespace skyvane::packager {
namespace {

// Directories this deep and deeper are not held open while they are walked
// (see ListDir): a deep tree would otherwise take descriptors the workers
// need for reading files.
constexpr int kMaxHeldDirs = 32;

// The names in the directory at `path`, sorted, and in `fd`, when asked
// for and the process can spare one, a descriptor of the directory by which
// its entries are examined without looking up the whole path again each
// time.
base::Result<std::vector<std::string>> ListDir(const std::string& path, base::UniqueFd* fd) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return base::Fail(base::SysError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  if (err == 0 && fd != nullptr) *fd = base::UniqueFd(::fcntl(::dirfd(dir), F_DUPFD_CLOEXEC, 0));
  ::closedir(dir);
  if (err != 0) return base::Fail(base::SysError("readdir", path, err));
  std::sort(names.begin(), names.end());  // char_traits order: bytes as unsigned
  return names;
}

// `parent` is a descriptor of the directory holding `path` (under `name`),
// or -1; `depth` counts the directories above `path` below the root.
base::Result<void> Visit(int parent, int depth, const std::string& path, const std::string& rel,
                         const std::string& name, const WalkFn& fn, const SkipFn& skip,
                         const std::vector<FileId>& leave_out) {
  struct stat st;
  const int rc = parent >= 0 ? ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                             : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::Fail(base::SysError("lstat", path, errno));
  if (std::find(leave_out.begin(), leave_out.end(), IdOf(st)) != leave_out.end()) return {};
  if (skip && rel != "." && skip(rel, S_ISDIR(st.st_mode))) return {};
  if (!S_ISDIR(st.st_mode)) return fn(WalkedFile{path, rel, st});
  base::UniqueFd fd;
  auto names = ListDir(path, depth < kMaxHeldDirs ? &fd : nullptr);
  if (!names) return base::Fail(std::move(names.error()));
  if (IsExcludedDir(name)) return {};
  for (const std::string& child : *names) {
    std::string child_path = path == "/" ? "/" + child : path + "/" + child;
    std::string child_rel = rel == "." ? child : rel + "/" + child;
    if (auto visited =
            Visit(fd.get(), depth + 1, child_path, child_rel, child, fn, skip, leave_out);
        !visited) {
      return visited;
    }
  }
  return {};
}

}  // namespace

bool IsExcludedDir(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == ".skyvane" || name == "__pycache__" ||
         name == ".next";
}

bool IsSpecialFile(mode_t mode) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

std::optional<FileId> IdOfPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return IdOf(st);
}

base::Result<void> WalkFiles(const std::string& root, const WalkFn& fn, const SkipFn& skip,
                             const std::vector<FileId>& leave_out) {
  return Visit(-1, 0, root, ".", BaseName(root), fn, skip, leave_out);
}

}  // namespace skyvane::packager
