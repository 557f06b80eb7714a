#include "packager/packager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "packager/path.h"
#include "packager/walk.h"
#include "packager/zip_writer.h"

namespace skyvane::packager {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

// Adds the file at `file.path` to the archive as one entry.
base::Result<void> AddFile(ZipWriter& zip, const WalkedFile& file, std::vector<char>& buffer) {
  // Special files are recognised before anything opens them: opening a
  // socket fails, opening a device can have effects of its own.
  struct stat target;
  if (::stat(file.path.c_str(), &target) == 0 && IsSpecialFile(target.st_mode)) return {};

  EntryInfo info{file.rel, static_cast<std::uint32_t>(file.st.st_mode), file.st.st_mtime, 0};
  base::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const char* failed = nullptr;
  if (!fd.valid()) {
    failed = "open";
  } else if (::fstat(fd.get(), &target) != 0) {
    failed = "fstat";
  }
  if (failed != nullptr) {
    int err = errno;
    // The entry's header goes in before the failure, as for a file whose
    // reading fails: the partial archive shows where the walk stopped.
    if (auto begun = zip.BeginEntry(info); !begun) return begun;
    return base::Fail(base::SysError(failed, file.path, err));
  }
  // What was opened may have been swapped for a special file meanwhile.
  if (IsSpecialFile(target.st_mode)) return {};
  if (S_ISREG(target.st_mode)) {
    info.expected_size = static_cast<std::uint64_t>(target.st_size);
    if (S_ISLNK(file.st.st_mode)) info.mode = S_IFREG | (target.st_mode & 07777);
  }
  if (auto begun = zip.BeginEntry(info); !begun) return begun;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", file.path, errno));
    }
    if (n == 0) return {};
    if (auto written = zip.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written) {
      return written;
    }
  }
}

}  // namespace

base::Result<std::string> PackageDir(std::string_view dir) {
  auto abs = AbsPath(dir);
  if (!abs) return base::Fail(base::Error::Wrap("resolve path", std::move(abs.error())));
  return zipDirToTemp(*abs);
}

base::Result<std::string> zipDirToTemp(const std::string& root, const RandomSource& random) {
  auto file = CreateTempFile("skyvane-", ".zip", random);
  if (!file) return base::Fail(base::Error::Wrap("create temp file", std::move(file.error())));

  base::Result<void> walked;
  {
    ZipWriter zip(file->fd.get(), file->path);
    std::vector<char> buffer(kReadSize);
    walked = WalkFiles(root, [&](const WalkedFile& f) { return AddFile(zip, f, buffer); });
    // Finished whatever happened, so that a partial archive is readable up to
    // where the walk stopped. After a complete walk a failure here (the disk
    // filling up while the last bytes and the central directory go out) is
    // reported: the archive would be unusable.
    auto finished = zip.Finish();
    if (walked && !finished) walked = std::move(finished);
  }
  (void)file->fd.Close();
  if (!walked) return base::Fail(base::Error::Wrap("zip directory", std::move(walked.error())));
  return std::move(file->path);
}

}  // namespace skyvane::packager
