/*
 * Creates files and directories with random names under the temporary directory and removes whole
 * trees. A creator joins the prefix and a drawn number into a path and asks the kernel for
 * exclusive creation, drawing again only when that name is taken. The caller supplies the random
 * source, which lets tests fix the names. A directory made here stays until it is removed, for
 * instance with RemoveTree.
 */
#include "packager/temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

namespace skyvane::packager {
namespace {

std::uint32_t Seed() {
  std::uint32_t seed = 0;
  base::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (fd.valid() && ::read(fd.get(), &seed, sizeof seed) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  // Fallback when /dev/urandom yields no full seed; the process id goes into the upper half so
  // that processes started together differ.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec) ^ static_cast<std::uint32_t>(ts.tv_nsec) ^
         (static_cast<std::uint32_t>(::getpid()) << 16);
}

std::string InTempDir(std::string_view name) {
  std::string dir = TempDir();
  // back() needs a non-empty string, which TempDir ensures by treating an empty TMPDIR as unset.
  if (dir.back() != '/') dir += '/';
  dir += name;
  return dir;
}

}  // namespace

std::uint32_t SystemRandom() {
  // Seeded once, on the first call. A child forked later repeats its parent's numbers; exclusive
  // creation turns such a clash into another draw.
  static std::mt19937 generator(Seed());
  return static_cast<std::uint32_t>(generator());
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir == nullptr || *dir == '\0' ? "/tmp" : dir;
}

base::Result<TempFile> CreateTempFile(std::string_view prefix, std::string_view suffix,
                                      const RandomSource& random) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = InTempDir(std::string(prefix) + std::to_string(random()) + std::string(suffix));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{std::move(path), base::UniqueFd(fd)};
    // Only a taken name is worth another draw; other errors would most likely come back.
    if (errno != EEXIST) return base::Fail(base::SysError("open", path, errno));
  }
  // No single path is to blame after the last attempt, so `*` stands for the number in the error.
  std::string pattern = InTempDir(std::string(prefix) + "*" + std::string(suffix));
  return base::Fail(base::SysError("open", pattern, EEXIST));
}

base::Result<std::string> CreateTempDir(std::string_view prefix, const RandomSource& random) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string path = InTempDir(std::string(prefix) + std::to_string(random()));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return base::Fail(base::SysError("mkdir", path, errno));
  }
  return base::Fail(base::SysError("mkdir", InTempDir(std::string(prefix) + "*"), EEXIST));
}

// Best effort: failures are not reported. lstat keeps it from following links, so a link is
// removed and its target stays.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // The names are read in full first: removing while reading a directory
  // leaves it open which entries the reading still returns.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) RemoveTree(path + "/" + name);
  ::rmdir(path.c_str());
}

}  // namespace skyvane::packager
