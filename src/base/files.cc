#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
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

ssize_t ReadRetrying(int fd, void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t PreadRetrying(int fd, void* buf, std::size_t len, std::uint64_t offset) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

int ReadFull(int fd, void* buf, std::size_t want, std::size_t& got, std::size_t stop_at) {
  auto* out = static_cast<char*>(buf);
  while (got < want) {
    ssize_t n = ReadRetrying(fd, out + got, want - got);
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == stop_at) break;
  }
  return 0;
}

int PreadFull(int fd, void* buf, std::size_t want, std::uint64_t offset, std::size_t& got) {
  auto* out = static_cast<char*>(buf);
  while (got < want) {
    ssize_t n = PreadRetrying(fd, out + got, want - got, offset + got);
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int WriteAllV(int fd, struct iovec* parts, int count) {
  struct iovec* next = parts;
  const struct iovec* end = parts + count;
  while (next != end && next->iov_len == 0) ++next;
  while (next != end) {
    ssize_t n = ::writev(fd, next, static_cast<int>(end - next));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    auto done = static_cast<std::size_t>(n);
    while (next != end && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
    }
    if (next != end) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return 0;
}

int WriteAll(int fd, std::string_view data) {
  struct iovec part = {const_cast<char*>(data.data()), data.size()};
  return WriteAllV(fd, &part, 1);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ReadRetrying(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t max_size) {
  // O_NONBLOCK: a named pipe opens at once even without a writer, to be
  // refused below, rather than holding the program until one comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // One byte past the cap tells a longer file. The size fstat gives is only
  // a first guess of how much to hold: the file may change meanwhile.
  const std::size_t limit = max_size + 1;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string data(size < max_size ? static_cast<std::size_t>(size) + 1 : limit, '\0');
  std::size_t got = 0;
  for (;;) {
    if (ReadFull(fd.get(), data.data(), data.size(), got) != 0) return std::nullopt;
    if (got < data.size()) break;
    if (got == limit) return std::nullopt;
    data.resize(data.size() < limit / 2 ? data.size() * 2 : limit);
  }
  data.resize(got);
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
  // Not truncated by the open: another writer may hold the lock and be
  // writing. O_NONBLOCK: a named pipe without a reader fails (ENXIO) instead
  // of holding the program until one comes.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
  if (!fd.valid() && errno == ENXIO) return Fail(Error("open " + path + ": not a regular file"));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file"));
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return Fail(SysError("fcntl", path, errno));
  }
  // Held from the truncation until the close: the last writer's data is
  // what the file holds, whole. A file system without locks (some network
  // mounts) still gets the write, as before locks were taken.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) {
      return Fail(SysError("lock", path, errno));
    }
    break;
  }
  // A file to be made private is truncated only once it is: a secret that
  // cannot be kept from others is not written. fstat again: the mode may
  // have changed while waiting for the lock.
  if (existing == ExistingMode::kPrivate) {
    if (::fstat(fd.get(), &st) != 0) return Fail(SysError("fstat", path, errno));
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
      return Fail(SysError("chmod", path, errno));
    }
  }
  while (::ftruncate(fd.get(), 0) != 0) {
    if (errno != EINTR) return Fail(SysError("truncate", path, errno));
  }
  if (int err = WriteAll(fd.get(), data); err != 0) return Fail(SysError("write", path, err));
  // Closing lets the lock go.
  if (int err = fd.Close(); err != 0) return Fail(SysError("close", path, err));
  return {};
}

}  // namespace skyvane::base
