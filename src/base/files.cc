#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skyvane::base {

Error SysError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::Close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<void> MakeDirs(const std::string& dir, int mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::size_t end = dir.find_last_not_of('/');
  std::size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
  if (slash != std::string::npos) {
    std::size_t parent_end = dir.find_last_not_of('/', slash);
    std::string parent = parent_end == std::string::npos ? "/" : dir.substr(0, parent_end + 1);
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", dir, err));
  }
  return {};
}

Result<void> WriteWholeFile(const std::string& path, std::string_view data, int mode,
                            ExistingMode existing) {
  const bool make_private = existing == ExistingMode::kPrivate;
  // A file to be made private is truncated only once it is: a secret that
  // cannot be kept from others is not written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (make_private ? 0 : O_TRUNC),
                     static_cast<mode_t>(mode)));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  // Only a regular file is made private and truncated: a link to a device
  // (/dev/null, say) leaves the device alone, as O_TRUNC would.
  struct stat st;
  if (make_private && ::fstat(fd.get(), &st) != 0) return Fail(SysError("fstat", path, errno));
  if (make_private && S_ISREG(st.st_mode)) {
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
      return Fail(SysError("chmod", path, errno));
    }
    while (::ftruncate(fd.get(), 0) != 0) {
      if (errno != EINTR) return Fail(SysError("truncate", path, errno));
    }
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    if (n == 0) return Fail(SysError("write", path, EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (int err = fd.Close(); err != 0) return Fail(SysError("close", path, err));
  return {};
}

}  // namespace skyvane::base
