#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/temp.h"

namespace skyvane::test {
namespace {

// Gives directories back the permissions a test took away from them, so
// that the tree can be removed.
void MakeRemovable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(path.c_str(), 0700);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) MakeRemovable(path + "/" + name);
}

}  // namespace

void MakeDirsFor(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

ScratchDir::ScratchDir(Tmpdir tmpdir) {
  auto made = base::CreateTempDir("skyvane-test-", base::SystemRandom);
  if (!made) {
    ADD_FAILURE() << "scratch directory: " << made.error().message();
    return;
  }
  root_ = *made;
  if (tmpdir == Tmpdir::kOwn) {
    own_tmpdir_ = true;
    if (const char* saved = std::getenv("TMPDIR")) saved_tmpdir_ = saved;
    tmp_ = root_ + "/tmp";
    ::mkdir(tmp_.c_str(), 0700);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
}

ScratchDir::~ScratchDir() {
  if (own_tmpdir_) {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  if (root_.empty()) return;
  MakeRemovable(root_);
  base::RemoveTree(root_);
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  MakeDirsFor(path);
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    return;
  }
  if (int err = base::WriteAll(fd.get(), data); err != 0) {
    ADD_FAILURE() << "write " << path << ": " << std::strerror(err);
    return;
  }
  if (::fchmod(fd.get(), mode) != 0) {
    ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
  }
}

std::string ReadFile(const std::string& path) { return base::ReadWholeFile(path).value_or(""); }

NamedPipe::NamedPipe(std::string path, std::chrono::milliseconds deadline)
    : path_(std::move(path)) {
  MakeDirsFor(path_);
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
    return;
  }
  watch_ = std::thread([this, deadline] { Watch(deadline); });
}

NamedPipe::~NamedPipe() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (watch_.joinable()) watch_.join();
}

void NamedPipe::Watch(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // After the deadline, again and again until the end: code under test may
  // go back to the pipe.
  while (!cv_.wait_for(lock, deadline, [this] { return done_; })) {
    lock.unlock();
    if (LetGo()) waited_ = true;
    lock.lock();
    deadline = std::chrono::milliseconds(100);
  }
}

bool NamedPipe::LetGo() {
  // A reader there (or waiting in open) lets a writer open without waiting;
  // closing it again gives the reader the end of the file.
  if (base::UniqueFd writer(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      writer.valid()) {
    return true;
  }
  // Without one, a writer waiting in open is let through by a reader, which
  // then reads what it sends up to its close. With no writer at all the read
  // ends at once.
  base::UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader.valid()) return false;
  ::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) & ~O_NONBLOCK);
  bool got = false;
  char buf[4096];
  while (base::ReadRetrying(reader.get(), buf, sizeof buf) > 0) got = true;
  return got;
}

}  // namespace skyvane::test
