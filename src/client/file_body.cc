// A regular file as the streamed body of a request (declared in
// transport.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/files.h"
#include "client/transport.h"

namespace skyvane::client {

using base::Fail;
using base::Result;

Result<std::unique_ptr<FileBody>> FileBody::Open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open " + path + ": " + std::strerror(errno));
  struct stat st;
  // The checks run on the open descriptor rather than on the path, so they describe the very file
  // that Read will use.
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(base::Error("stat " + path + ": " + std::strerror(errno), &kStatFailed));
  }
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  // The size is a snapshot taken at open; nothing here updates it if the file grows or shrinks
  // later.
  auto size = static_cast<std::uint64_t>(st.st_size);
  return std::unique_ptr<FileBody>(new FileBody(std::move(fd), size, path));
}

Result<std::size_t> FileBody::Read(char* buf, std::size_t len) {
  // A count below `len`, 0 included, is passed on as success.
  ssize_t n = base::ReadRetrying(fd_.get(), buf, len);
  if (n < 0) return Fail("read " + path_ + ": " + std::strerror(errno));
  return static_cast<std::size_t>(n);
}

Result<void> FileBody::Rewind() {
  // lseek returns the resulting offset, so success here is exactly 0 and failure is -1.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0)
    return Fail("seek " + path_ + ": " + std::strerror(errno));
  return {};
}

}  // namespace skyvane::client
