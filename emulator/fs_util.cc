#include "fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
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

void RemoveTree(const std::string& path) {
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        if (type == FTW_DP) {
          rmdir(p);
        } else {
          unlink(p);
        }
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

void RemoveStaleUploads(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, ".upload-", 8) == 0) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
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
