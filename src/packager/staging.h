// Workspace staging for image builds: a project that is one module of a
// multi-module Go workspace may have a Dockerfile that copies the workspace
// file or the shared packages from the directory above it. Such a project is
// archived together with them, from a staging directory laid out like the
// workspace.
#ifndef SKYVANE_PACKAGER_STAGING_H_
#define SKYVANE_PACKAGER_STAGING_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/temp.h"
#include "packager/ignore.h"
#include "packager/packager.h"
#include "packager/walk.h"

namespace skyvane::packager {

// Archives the project directory `dir` for an image build and returns the
// archive's path (see zipDirToTemp).
//
// The project is staged when all of these hold: its Dockerfile is a regular
// file that can be read and contains "COPY go.work", "COPY pkg/" or
// "COPY pkg " anywhere (case-sensitive); its parent directory holds go.work
// as a non-directory and pkg as a directory (links followed). Then a
// directory "skyvane-stage-<n>" (mode 0700) in base::TempDir() receives copies of
// the parent's go.work, go.work.sum (when it exists), pkg tree, and the
// project tree under the project's own name, and that directory is archived.
// The staging directory itself is left out of the copies (TMPDIR may lie
// inside the project or the pkg tree). The project's .skyvaneignore (see
// ignore.h) leaves its matches out of the project's copy; an unreadable one
// fails with "read PATH: <cause>".
// Otherwise the project directory itself is archived (its .skyvaneignore
// applying as in zipDirToTemp). The staging directory
// is removed before this returns, whatever the outcome.
//
// Failures: "resolve path: <cause>"; "create stage dir: <cause>"; a failure
// of copyFile or copyDir unchanged; zipDirToTemp's failures.
// `options` go to zipDirToTemp.
base::Result<std::string> PackageForDockerBuild(
    std::string_view dir, const base::RandomSource& random = base::SystemRandom,
    const PackOptions& options = {});

// True when `path` names an existing non-directory (links followed). Any
// failure to examine it answers false.
bool fileExists(const std::string& path);

// True when `path` names an existing directory (links followed). Any failure
// to examine it answers false.
bool dirExists(const std::string& path);

// Copies the bytes of the file `src` (links followed) to `dst`, creating
// `dst` (mode 0666 less the umask) or truncating it, and the missing
// directories above it (0755 less the umask). Modes and times are not
// carried over. A named pipe, socket or device is skipped without error and
// without creating anything: it has no content, and reading one could block.
//
// Failures: "open SRC: <cause>", "mkdir DIR: <cause>", "create DST: <cause>",
// "copy SRC -> DST: <cause>" (reading or writing, including a source that is
// a directory).
base::Result<void> copyFile(const std::string& src, const std::string& dst);

// Copies every non-directory below `src` to the same relative path below
// `dst` with copyFile, walking as WalkFiles does (excluded directories
// skipped, links not followed while walking, `leave_out` passed over),
// leaving out what `rules` ignore when given. Both paths are cleaned first.
// Directories are made only as parents of copied files. Fails with the
// walk's failure or copyFile's, unchanged.
base::Result<void> copyDir(const std::string& src, const std::string& dst,
                           const IgnoreRules* rules = nullptr,
                           const std::vector<FileId>& leave_out = {});

}  // namespace skyvane::packager

#endif  // SKYVANE_PACKAGER_STAGING_H_
