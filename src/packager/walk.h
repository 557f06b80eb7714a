// The walk over a source tree shared by archiving and staging.
#ifndef SKYVANE_PACKAGER_WALK_H_
#define SKYVANE_PACKAGER_WALK_H_

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skyvane::packager {

// True for the directory names left out of archives and staged copies:
// ".git", "node_modules", ".skyvane", "__pycache__" and ".next", compared
// byte for byte.
bool IsExcludedDir(std::string_view name);

// True for the kinds of file that have no content to archive and that could
// block a reader: named pipes, sockets and devices.
bool IsSpecialFile(mode_t mode);

// One non-directory met by WalkFiles: its path (the root joined with `rel`),
// its path relative to the root ("." for the root itself) and its own
// metadata (symbolic links not followed).
struct WalkedFile {
  const std::string& path;
  const std::string& rel;
  const struct stat& st;
};

using WalkFn = std::function<base::Result<void>(const WalkedFile&)>;

// A file by its device and inode: the same file under whatever name or link
// reaches it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The id of what `st` describes.
inline FileId IdOf(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

// The id of what `path` names itself (links not followed), or nothing when
// it cannot be examined.
std::optional<FileId> IdOfPath(const std::string& path);

// Says whether the path `rel` below the root (a directory when `is_dir`) is
// left out of the walk, in addition to the excluded directories.
using SkipFn = std::function<bool(std::string_view rel, bool is_dir)>;

// Calls `fn` for every non-directory at or below `root`, in this order: the
// root first, then depth first, each directory's names sorted by bytes and
// each subtree finished before the next sibling. Symbolic links are never
// followed, the root's included. A directory's names are read in full before
// it is looked at: a directory that cannot be listed fails the walk even when
// its name is excluded; an excluded one is then skipped with everything
// below it (at the root: nothing is visited).
//
// When `skip` is given, every path below the root for which it answers true
// is passed over: a file is not visited, a directory is neither listed nor
// entered. It is asked after the path's metadata is read and never for the
// root itself.
//
// Paths whose own id (links not followed) is in `leave_out` are passed over
// as if they were not there, a directory with everything below it and
// without being listed: the program's own archive and staging directory,
// which may lie inside the tree when TMPDIR does, and would otherwise be
// read while they grow.
//
// Stops at the first failure: "lstat PATH: ...", "open PATH: ..." or
// "readdir PATH: ..." from the walk, or whatever `fn` returned.
base::Result<void> WalkFiles(const std::string& root, const WalkFn& fn, const SkipFn& skip = {},
                             const std::vector<FileId>& leave_out = {});

}  // namespace skyvane::packager

#endif  // SKYVANE_PACKAGER_WALK_H_
