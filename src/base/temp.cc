/*
 * Creates files and directories under random names and deletes whole trees. Both creators draw a
 * number, build a path with InTempDir and let the kernel refuse a name already taken, drawing
 * again only in that case. RemoveTree first lets ClearFiles unlink whatever is not a directory,
 * then works through the subdirectory names it returned, deleting each directory after its
 * contents.
 */
#include "base/temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace skyvane::base {
namespace {

std::uint32_t Seed() {
  std::uint32_t seed = 0;
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  // A short read counts as a failure, so a partly filled seed is not used.
  if (fd.valid() && ::read(fd.get(), &seed, sizeof seed) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec) ^ static_cast<std::uint32_t>(ts.tv_nsec) ^
         (static_cast<std::uint32_t>(::getpid()) << 16);
}

std::string InTempDir(std::string_view name) {
  std::string dir = TempDir();
  // TempDir falls back to "/tmp" for an empty variable, so `dir` has a last character.
  if (dir.back() != '/') dir += '/';
  dir += name;
  return dir;
}

// Removes the files in the open directory `fd` and returns the names of its
// subdirectories.
std::vector<std::string> ClearFiles(int fd) {
  std::vector<std::string> dirs;
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's `fd` stays open.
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
    // Some file systems report DT_UNKNOWN, and then the entry itself is examined. A symbolic link
    // to a directory is not a directory here, so the link is unlinked and its target left alone.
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

std::uint32_t SystemRandom() {
  // Seeded on the first call; later calls continue the same sequence.
  static std::mt19937 generator(Seed());
  return static_cast<std::uint32_t>(generator());
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir == nullptr || *dir == '\0' ? "/tmp" : dir;
}

Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix,
                                const RandomSource& random) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path =
        InTempDir(std::string(prefix) + std::to_string(random()) + std::string(suffix));
    // O_EXCL makes the test for an existing name and the creation a single step, so no other
    // process can slip in between.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{std::move(path), UniqueFd(fd)};
    // Only a clash is worth another draw; a cause such as a missing directory would stay the same.
    if (errno != EEXIST) return Fail(SysError("open", path, errno));
  }
  std::string pattern = InTempDir(std::string(prefix) + "*" + std::string(suffix));
  return Fail(SysError("open", pattern, EEXIST));
}

Result<std::string> CreateTempDir(std::string_view prefix, const RandomSource& random) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = InTempDir(std::string(prefix) + std::to_string(random()));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return Fail(SysError("mkdir", path, errno));
  }
  return Fail(SysError("mkdir", InTempDir(std::string(prefix) + "*"), EEXIST));
}

void RemoveTree(const std::string& path) {
  // Walked one directory descriptor at a time (down by name, up by ".."),
  // so that neither the depth of the tree nor the length of its paths
  // matters: one descriptor is open at a time, and the names still to visit
  // are kept per level.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string parent_path = ".";
  std::string name(trimmed);
  // "/tmp/a/" splits into "/tmp" and "a", while a bare "a" keeps "." as parent. "/" leaves an
  // empty name, which ends the call below.
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) {
    parent_path = slash == 0 ? "/" : name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  UniqueFd parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid() || name.empty()) return;
  // Fails for a plain file and for a symbolic link, which are then unlinked by name.
  UniqueFd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    // Taken anew on each round, since push_back below may move the levels and invalidate this
    // reference.
    Level& level = levels.back();
    if (!level.to_do.empty()) {
      std::string child = std::move(level.to_do.back());
      level.to_do.pop_back();
      int next = openat(fd.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        unlinkat(fd.get(), child.c_str(), 0);
        continue;
      }
      fd = UniqueFd(next);
      levels.push_back({std::move(child), ClearFiles(fd.get())});
      continue;
    }
    std::string done = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    // `fd` stands for the directory of the last level, so it has to move up together with
    // pop_back. The finished directory can then be removed by name from its parent.
    fd = UniqueFd(openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return;
    unlinkat(fd.get(), done.c_str(), AT_REMOVEDIR);
  }
  fd.Close();
  // AT_REMOVEDIR refuses a directory that is not empty, so anything left behind also keeps the
  // directories above it.
  unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace skyvane::base
