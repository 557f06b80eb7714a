// Turning a project directory into a zip archive in the temporary directory.
#ifndef SKYVANE_PACKAGER_PACKAGER_H_
#define SKYVANE_PACKAGER_PACKAGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/temp.h"

namespace skyvane::packager {

// What the archiving pipeline did, for tests that check its bounds.
struct PipelineStats {
  std::size_t chunks = 0;       // chunk buffers it may use
  std::size_t allocated = 0;    // chunk buffers it did allocate
  std::size_t most_in_use = 0;  // chunk buffers held at once, at most
  // The same for the small files' chunks (kSmallChunkSize).
  std::size_t small_chunks = 0;
  std::size_t small_allocated = 0;
  std::size_t most_small_in_use = 0;
};

// How zipDirToTemp goes about its work; the archive's bytes never depend on
// it.
struct PackOptions {
  // Compression workers; 0: one per core.
  unsigned workers = 0;
  // When set, receives what the pipeline did.
  PipelineStats* stats = nullptr;
  // When set, called on the walking thread as the entries go into the
  // archive with the files taken so far and the bytes read from them.
  std::function<void(std::uint64_t files, std::uint64_t bytes)> on_progress{};
};

// Archives the directory `dir` (relative to the working directory or
// absolute) with zipDirToTemp, after making it absolute and cleaning it.
// Fails with "resolve path: <cause>" when `dir` is relative and the working
// directory cannot be determined, else as zipDirToTemp.
base::Result<std::string> PackageDir(std::string_view dir, const PackOptions& options = {});

// Archives the tree at the absolute path `root` into a new file
// "skyvane-<n>.zip" (mode 0600) in base::TempDir() and returns its path. The
// archive belongs to the caller: nothing removes it.
//
// A .skyvaneignore file at the root (see ignore.h) leaves out the paths its
// patterns match: WalkFiles passes them over. Without one, or with one that
// holds no pattern, the walk is as it is without. A file there that cannot
// be read fails the call before anything is created: "zip directory: read
// ROOT/.skyvaneignore: <cause>".
//
// Every non-directory met by WalkFiles becomes one entry named by its
// relative path ("." when `root` itself is not a directory), with its own
// modification time and mode (links not followed), holding the bytes read
// from it (links followed) up to its size when it was opened: a file that
// grows meanwhile is taken as it was then, so that its local header, which
// announces Zip64 sizes or not by that size, stays true. A file whose size
// says 0 (as the kernel's pseudo-files do) is read to its end, but to no
// more than 4080 MiB. Two kinds of file are treated apart:
//  - a symbolic link to a regular file is stored as a regular file with the
//    permission bits of the file it points to, so that extractors recreate
//    the file and not a link;
//  - named pipes, sockets and devices, also when reached through a link, are
//    left out: they hold nothing to deploy, and opening or reading one could
//    block forever. They are never opened without O_NONBLOCK.
// The archive itself, found by its device and inode, is left out too, also
// when a link leads to it: with TMPDIR inside `root` the walk meets it.
//
// File contents are compressed by a pool of worker threads (see
// pipeline.h) while the walk goes on; small files (up to kSmallChunkSize)
// are also opened and read there, larger ones and links by the calling
// thread, which writes the entries strictly in walk order. At most a fixed number of chunks (of
// kChunkSize bytes, and of kSmallChunkSize for small files) are in memory at
// once, whatever the tree holds.
//
// Failures: "create temp file: <cause>" (no file is left), or "zip
// directory: <cause>" for the first failure of the walk, of opening or
// reading a file (a link to a directory or to nothing fails here) or of
// writing the archive, also while finishing it after a complete walk. The
// archive is finished and closed on every path, and stays in place after a
// failure with the entries written before it. A failure to close it is
// ignored.
base::Result<std::string> zipDirToTemp(const std::string& root,
                                       const base::RandomSource& random = base::SystemRandom,
                                       const PackOptions& options = {});

}  // namespace skyvane::packager

#endif  // SKYVANE_PACKAGER_PACKAGER_H_
