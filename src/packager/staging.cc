#include "packager/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/interrupt.h"
#include "packager/packager.h"
#include "packager/path.h"
#include "packager/walk.h"

namespace skyvane::packager {
namespace {

constexpr std::size_t kCopySize = 64 * 1024;

constexpr std::array<std::string_view, 3> kStagingMarkers = {"COPY go.work", "COPY pkg/",
                                                             "COPY pkg "};

// Whether the regular file at `path` contains one of the markers. Anything
// that prevents reading it, or a file that is not a regular one (a named
// pipe would block), answers false. Read in chunks that overlap by a
// marker's length less one, so that a marker across two reads is found.
bool DockerfileAsksForWorkspace(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::size_t longest = 0;
  for (std::string_view m : kStagingMarkers) longest = std::max(longest, m.size());
  std::string window;
  std::vector<char> buffer(kCopySize);
  for (;;) {
    ssize_t n = base::ReadRetrying(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return false;  // an unreadable Dockerfile does not ask for anything
    if (n == 0) return false;
    window.append(buffer.data(), static_cast<std::size_t>(n));
    for (std::string_view m : kStagingMarkers) {
      if (window.find(m) != std::string::npos) return true;
    }
    if (window.size() > longest) window.erase(0, window.size() - (longest - 1));
  }
}

bool ShouldStage(const std::string& project, const std::string& parent) {
  return DockerfileAsksForWorkspace(JoinPath(project, "Dockerfile")) &&
         fileExists(JoinPath(parent, "go.work")) && dirExists(JoinPath(parent, "pkg"));
}

// Removes the staging directory on every way out of PackageForDockerBuild.
class StageDir {
 public:
  explicit StageDir(std::string path) : path_(std::move(path)) {}
  ~StageDir() { base::RemoveTree(path_); }
  StageDir(const StageDir&) = delete;
  StageDir& operator=(const StageDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Result<void> copyFile(const std::string& src, const std::string& dst) {
  // Special files are recognised before anything opens them (see
  // zipDirToTemp), and once more on what was opened.
  struct stat st;
  if (::stat(src.c_str(), &st) == 0 && IsSpecialFile(st.st_mode)) return {};
  base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.valid())
    return base::Fail(base::Error::Wrap("open " + src, base::SysError("open", src, errno)));
  if (::fstat(in.get(), &st) == 0 && IsSpecialFile(st.st_mode)) return {};

  std::string parent = DirName(dst);
  if (auto made = base::MakeDirs(parent, 0755); !made) {
    return base::Fail(base::Error::Wrap("mkdir " + parent, std::move(made.error())));
  }
  base::UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) {
    return base::Fail(base::Error::Wrap("create " + dst, base::SysError("open", dst, errno)));
  }
  const std::string context = "copy " + src + " -> " + dst;
  std::vector<char> buffer(kCopySize);
  for (;;) {
    if (auto go_on = base::CheckInterrupted(); !go_on) return go_on;
    ssize_t n = base::ReadRetrying(in.get(), buffer.data(), buffer.size());
    if (n < 0) return base::Fail(base::Error::Wrap(context, base::SysError("read", src, errno)));
    if (n == 0) break;
    std::string_view read(buffer.data(), static_cast<std::size_t>(n));
    if (int err = base::WriteAll(out.get(), read); err != 0) {
      return base::Fail(base::Error::Wrap(context, base::SysError("write", dst, err)));
    }
  }
  // Target first, then source; failures to close are ignored.
  out = base::UniqueFd();
  in = base::UniqueFd();
  return {};
}

base::Result<void> copyDir(const std::string& src, const std::string& dst, const IgnoreRules* rules,
                           const std::vector<FileId>& leave_out) {
  const std::string from = CleanPath(src);
  const std::string to = CleanPath(dst);
  SkipFn skip;
  if (rules != nullptr && !rules->empty()) {
    skip = [rules](std::string_view rel, bool is_dir) { return rules->Ignored(rel, is_dir); };
  }
  return WalkFiles(
      from,
      [&](const WalkedFile& f) -> base::Result<void> {
        if (auto go_on = base::CheckInterrupted(); !go_on) return go_on;
        return copyFile(f.path, JoinPath(to, f.rel));
      },
      skip, leave_out);
}

base::Result<std::string> PackageForDockerBuild(std::string_view dir,
                                                const base::RandomSource& random,
                                                const PackOptions& options) {
  auto abs = AbsPath(dir);
  if (!abs) return base::Fail(base::Error::Wrap("resolve path", std::move(abs.error())));
  const std::string& project = *abs;
  const std::string parent = DirName(project);
  if (!ShouldStage(project, parent)) return zipDirToTemp(project, random, options);
  // The project's ignore file applies to the project's copy; the shared
  // packages and the workspace files are taken as they are.
  auto rules = LoadIgnoreFile(project);
  if (!rules) return base::Fail(std::move(rules.error()));

  // A copy of the user's source must not outlive the process: a signal that
  // would end it waits until the staging directory is gone (declared after
  // this, so removed first), and then ends it.
  base::DeferredSignals defer_signals;
  auto made = base::CreateTempDir("skyvane-stage-", random);
  if (!made) return base::Fail(base::Error::Wrap("create stage dir", std::move(made.error())));
  StageDir stage(std::move(*made));
  // With TMPDIR inside the project or the pkg tree, the copies would reach
  // the staging directory and copy it into itself.
  std::vector<FileId> leave_out;
  if (auto id = IdOfPath(stage.path())) leave_out.push_back(*id);

  if (auto copied = copyFile(JoinPath(parent, "go.work"), JoinPath(stage.path(), "go.work"));
      !copied) {
    return base::Fail(std::move(copied.error()));
  }
  const std::string sum = JoinPath(parent, "go.work.sum");
  if (fileExists(sum)) {
    if (auto copied = copyFile(sum, JoinPath(stage.path(), "go.work.sum")); !copied) {
      return base::Fail(std::move(copied.error()));
    }
  }
  if (auto copied =
          copyDir(JoinPath(parent, "pkg"), JoinPath(stage.path(), "pkg"), nullptr, leave_out);
      !copied) {
    return base::Fail(std::move(copied.error()));
  }
  if (auto copied = copyDir(project, JoinPath(stage.path(), BaseName(project)),
                            *rules ? &**rules : nullptr, leave_out);
      !copied) {
    return base::Fail(std::move(copied.error()));
  }
  if (auto go_on = base::CheckInterrupted(); !go_on) return base::Fail(std::move(go_on.error()));
  return zipDirToTemp(stage.path(), random, options);
}

}  // namespace skyvane::packager
