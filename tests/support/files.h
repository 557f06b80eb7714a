// Files for tests: a scratch directory under $TMPDIR for one test, and
// whole files written and read back.
#ifndef SKYVANE_TESTS_SUPPORT_FILES_H_
#define SKYVANE_TESTS_SUPPORT_FILES_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace skyvane::test {

// Whether a scratch directory takes TMPDIR over while it lives.
enum class Tmpdir {
  kInherit,  // TMPDIR stays as it is
  kOwn,      // TMPDIR points at the directory's "tmp" subdirectory (tmp())
};

// A fresh directory (mode 0700) for one test, made in $TMPDIR (in /tmp when
// that is unset or empty) and removed with everything below it at the end,
// after the permissions a test took away from directories are given back.
class ScratchDir {
 public:
  explicit ScratchDir(Tmpdir tmpdir = Tmpdir::kInherit);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return root_; }
  const std::string& root() const { return root_; }
  // The "tmp" subdirectory, made only with Tmpdir::kOwn.
  const std::string& tmp() const { return tmp_; }
  std::string operator/(std::string_view rel) const { return root_ + "/" + std::string(rel); }

 private:
  std::string root_;
  std::string tmp_;
  bool own_tmpdir_ = false;
  std::optional<std::string> saved_tmpdir_;
};

// Makes the missing directories above `path` (mode 0755, less the umask);
// failures show later, when the file is made.
void MakeDirsFor(const std::string& path);

// Writes `data` to `path` (replacing what was there), making the missing
// directories above it (mode 0755), and gives the file `mode`. A failure
// fails the test.
void WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// The whole content of the file at `path`, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

// A named pipe at `path`, made here (a failure fails the test), for code that
// must never wait on one. Once `deadline` has passed, and every 100 ms after
// that until this ends, the other end is opened for whoever holds the pipe
// open or waits to open it: a waiting reader then sees the end of the file,
// and what a waiting writer sends is read and dropped. Code that blocks on
// the pipe thus makes its test fail, through waited(), rather than hang. The
// pipe stays when this ends.
class NamedPipe {
 public:
  explicit NamedPipe(std::string path,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10));
  ~NamedPipe();
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  const std::string& path() const { return path_; }
  // Someone was still at the pipe when the deadline passed.
  bool waited() const { return waited_; }

 private:
  void Watch(std::chrono::milliseconds deadline);
  // Opens the other end once; true when someone was there.
  bool LetGo();

  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> waited_{false};
  std::thread watch_;
};

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_FILES_H_
