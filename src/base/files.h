// Small file helpers for the program's own state files: whole-file reads,
// directories made like `mkdir -p`, and in-place writes.
#ifndef SKYVANE_BASE_FILES_H_
#define SKYVANE_BASE_FILES_H_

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

// The whole content of `path`, or nothing when any step of reading fails
// (missing, unreadable, a directory).
std::optional<std::string> ReadWholeFile(const std::string& path);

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
Result<void> WriteWholeFile(const std::string& path, std::string_view data, int mode,
                            ExistingMode existing = ExistingMode::kKeep);

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_FILES_H_
