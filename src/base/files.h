// Small file helpers for the program's own state files: whole-file reads,
// directories made like `mkdir -p`, and in-place writes.
#ifndef SKYVANE_BASE_FILES_H_
#define SKYVANE_BASE_FILES_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace skyvane::base {

// "op path: reason" with the text of `err` (an errno value).
Error SysError(std::string_view op, const std::string& path, int err);

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // 0 or the errno of a failed close; the descriptor is gone either way.
  int Close();

 private:
  int fd_;
};

// The loops around read(2), pread(2) and write(2) that every reader and
// writer of descriptors needs: a call that a signal interrupts (EINTR) is
// made again, and a short transfer is continued where it must be.

// One read(2) into `buf`, made again while a signal interrupts it: the
// number of bytes read, 0 at the end of the file, or -1 with errno set.
ssize_t ReadRetrying(int fd, void* buf, std::size_t len);

// One pread(2) at `offset`, made again while a signal interrupts it; returns
// like ReadRetrying.
ssize_t PreadRetrying(int fd, void* buf, std::size_t len, std::uint64_t offset);

// Reads into `buf` until `want` bytes are there or the file ends. `got`
// counts the bytes in place: it may start above 0 (the bytes already there)
// and includes those read before a failure. Returns 0 or the errno of the
// read that failed; `got < want` with 0 means the file ended. A read that
// brings `got` to exactly `stop_at` ends it too: a caller that knows how much
// the file holds (its size by fstat) learns that it has ended without one
// more read. Such a stop also returns 0 with `got < want`.
int ReadFull(int fd, void* buf, std::size_t want, std::size_t& got,
             std::size_t stop_at = static_cast<std::size_t>(-1));

// Like ReadFull, reading the file from `offset` on with pread(2).
int PreadFull(int fd, void* buf, std::size_t want, std::uint64_t offset, std::size_t& got);

// Writes all of `parts` (writev(2)), continuing short writes; the entries of
// `parts` are used up on the way. Returns 0 or the errno of the write that
// failed (EIO when a write took nothing).
int WriteAllV(int fd, struct iovec* parts, int count);

// Writes all of `data`, as WriteAllV.
int WriteAll(int fd, std::string_view data);

// The whole content of `path`, or nothing when any step of reading fails
// (missing, unreadable, a directory).
std::optional<std::string> ReadWholeFile(const std::string& path);

// The content of `path` when it is a regular file of at most `max_size`
// bytes; nothing when it is missing, unreadable, anything but a regular file
// (a directory, a named pipe, a device, a socket) or longer. Never waits: a
// named pipe is opened without blocking and then refused. Reads at most
// max_size + 1 bytes, however long the file. For the program's settings
// files, which may be anything a user put there. REQUIRES: max_size <
// SIZE_MAX.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t max_size);

// Creates `dir` and its missing parents with `mode` (less the umask).
// Directories that exist are left as they are.
Result<void> MakeDirs(const std::string& dir, int mode);

// How WriteWholeFile treats an existing file's mode.
enum class ExistingMode {
  kKeep,     // left as it is
  kPrivate,  // made 0600 when group or others have any permission on it
};

// Truncates and rewrites `path` in place, without a temporary file (a
// symbolic link stays a link and the file it leads to is written): a new
// file gets `mode` (less the umask), an existing one keeps its mode or, with
// kPrivate, loses group and other permissions before anything of it changes
// (failing with "chmod PATH: ..." and leaving the file as it was when that
// cannot be done). Short writes are continued; a failed close is reported.
//
// The file is changed only under an exclusive lock on it (flock(2)), taken
// after opening, as the file is not truncated by the open, and held until
// the data is in: writers running at once, in this process or others, leave
// the whole data of the last of them, never a mix (on a file system that
// has no locks, ENOLCK and the like, the write goes ahead unlocked). Only a regular file is
// written; anything else at the path (a named pipe, a device, a socket, also
// through a link) fails with "open PATH: not a regular file" and is left
// alone. Opening never waits, not even for a named pipe's reader.
Result<void> WriteWholeFile(const std::string& path, std::string_view data, int mode,
                            ExistingMode existing = ExistingMode::kKeep);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_FILES_H_
