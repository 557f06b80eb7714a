#include "fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "context.h"

namespace skyvane::emulator {

using base::Fail;
using base::Result;

Result<base::UniqueFd> OpenBelow(const std::string& base, const std::vector<std::string>& parts) {
  base::UniqueFd fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Fail(base::SysError("open", base, errno));
  for (const std::string& part : parts) {
    int next = openat(fd.get(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (next < 0) return Fail(base::SysError("open", part, errno));
    fd = base::UniqueFd(next);
  }
  return fd;
}

Result<std::vector<std::string>> SplitRelativePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail("path has a NUL byte");
  if (!path.empty() && path.front() == '/') return Fail("path must be relative");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return Fail("path must not contain \"..\"");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

namespace {

// Removes the files in the open directory `fd` and returns the names of its
// subdirectories.
std::vector<std::string> ClearFiles(int fd) {
  std::vector<std::string> dirs;
  int copy = dup(fd);
  if (copy < 0) return dirs;
  DIR* d = fdopendir(copy);
  if (d == nullptr) {
    close(copy);
    return dirs;
  }
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    bool is_dir = e->d_type == DT_DIR ||
                  (e->d_type == DT_UNKNOWN &&
                   fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode));
    if (is_dir) {
      dirs.emplace_back(e->d_name);
    } else {
      unlinkat(fd, e->d_name, 0);
    }
  }
  closedir(d);
  return dirs;
}

}  // namespace

void RemoveTree(const std::string& path) {
  // Walked one directory descriptor at a time (down by name, up by ".."),
  // so that neither the depth of the tree nor the length of its paths
  // matters: one descriptor is open at a time, and the names still to visit
  // are kept per level.
  std::string parent_path = ".";
  std::string name = path;
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) {
    parent_path = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  base::UniqueFd parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid() || name.empty()) return;
  base::UniqueFd fd(openat(parent.get(), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    unlinkat(parent.get(), name.c_str(), 0);
    return;
  }
  struct Level {
    std::string name;                // of this directory in its parent
    std::vector<std::string> to_do;  // subdirectories not yet removed
  };
  std::vector<Level> levels;
  levels.push_back({name, ClearFiles(fd.get())});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.to_do.empty()) {
      std::string child = std::move(level.to_do.back());
      level.to_do.pop_back();
      int next = openat(fd.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        unlinkat(fd.get(), child.c_str(), 0);
        continue;
      }
      fd = base::UniqueFd(next);
      levels.push_back({std::move(child), ClearFiles(fd.get())});
      continue;
    }
    std::string done = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    fd = base::UniqueFd(openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return;
    unlinkat(fd.get(), done.c_str(), AT_REMOVEDIR);
  }
  fd.Close();
  unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

void RemoveAllBut(const std::string& dir, const std::set<std::string>& keep) {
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

std::int64_t UnixNow() { return static_cast<std::int64_t>(time(nullptr)); }

std::string Rfc3339Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
  return buf;
}

}  // namespace skyvane::emulator
