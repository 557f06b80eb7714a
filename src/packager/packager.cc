#include "packager/packager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/interrupt.h"
#include "packager/ignore.h"
#include "packager/path.h"
#include "packager/pipeline.h"
#include "packager/walk.h"
#include "packager/zip_writer.h"

namespace skyvane::packager {
namespace {

// Records waiting to be written, at most; past this the walk waits for the
// writer even when chunks are free (a long run of empty files).
constexpr std::size_t kMaxRecords = 4096;

// Builds the archive: the walk (on the caller's thread) reads files into
// chunks and hands them to the workers; what must go into the archive is
// queued as records in walk order and written by the caller's thread as soon
// as the record at the head is ready. The walk waits for the writer when no
// chunk is free, so the memory in use is bounded by the number of chunks
// whatever the tree holds.
class ArchiveBuilder {
 public:
  ArchiveBuilder(ZipWriter& zip, FileId archive, unsigned workers, PipelineStats* stats)
      : zip_(zip), archive_(archive), pool_(std::in_place, workers), stats_(stats) {
    // Large chunks: one per worker, and one for the file being read. More
    // would keep workers busy while the writer waits for a slow chunk, at a
    // cost in memory that outweighs the gain on two cores. Small ones, a
    // quarter of the size, four per worker: with files of a few KiB the
    // walk and the writer would otherwise wait on every hand-over.
    workers = std::max(1u, workers);
    large_.free.resize(workers + 1);  // allocated on first use
    small_.free.resize(4 * workers);
    if (stats_) {
      stats_->chunks = large_.free.size();
      stats_->small_chunks = small_.free.size();
    }
  }

  ~ArchiveBuilder() {
    // Workers may still hold chunks of an abandoned run: stop them first.
    pool_.reset();
  }

  base::Result<void> AddFile(const WalkedFile& file);

  // Called with the files taken and the bytes read so far.
  void ReportTo(const std::function<void(std::uint64_t, std::uint64_t)>* report) {
    report_ = report;
  }

  // Writes every queued record, in order. Returns the first failure met.
  base::Result<void> Drain() {
    while (!records_.empty()) {
      if (auto written = WriteHead(); !written) return written;
    }
    return {};
  }

 private:
  struct Record {
    std::optional<EntryInfo> begin;  // a new entry's header, or
    Chunk* chunk = nullptr;          // the next piece of the open entry's data
  };

  base::Result<void> Push(Record record) {
    records_.push_back(std::move(record));
    if (records_.size() >= kMaxRecords) {
      if (auto written = WriteHead(); !written) return written;
    }
    // Whatever is ready goes out now, to keep the file flowing.
    while (!records_.empty() &&
           (records_.front().chunk == nullptr || pool_->Done(records_.front().chunk, false))) {
      if (auto written = WriteHead(); !written) return written;
    }
    return {};
  }

  // Writes the record at the head, waiting for its chunk if need be.
  base::Result<void> WriteHead() {
    Record record = std::move(records_.front());
    records_.pop_front();
    if (record.begin) return zip_.BeginEntry(*record.begin);
    pool_->Done(record.chunk, true);
    Chunk* chunk = record.chunk;
    Release(chunk);
    if (chunk->error) return base::Fail(*chunk->error);
    return zip_.WriteDeflated(chunk->deflated(), chunk->crc, chunk->size, chunk->final);
  }

  // Chunk buffers of one size: free ones (null until first used) and those
  // queued or with the workers.
  struct Buffers {
    std::vector<std::unique_ptr<Chunk>> free;
    std::vector<std::unique_ptr<Chunk>> used;
    std::size_t allocated = 0;
    std::size_t most_in_use = 0;
  };

  base::Result<Chunk*> Acquire(bool small) {
    Buffers& b = small ? small_ : large_;
    while (b.free.empty()) {
      // Every chunk not free is queued, so writing the head frees one (of
      // either size).
      if (auto written = WriteHead(); !written) return base::Fail(std::move(written.error()));
    }
    std::unique_ptr<Chunk> chunk = std::move(b.free.back());
    b.free.pop_back();
    if (!chunk) {
      chunk = std::make_unique<Chunk>(small ? kSmallChunkSize : kChunkSize);
      ++b.allocated;
    }
    Chunk* raw = chunk.get();
    b.used.push_back(std::move(chunk));
    b.most_in_use = std::max(b.most_in_use, b.used.size());
    if (stats_) {
      stats_->allocated = large_.allocated;
      stats_->most_in_use = large_.most_in_use;
      stats_->small_allocated = small_.allocated;
      stats_->most_small_in_use = small_.most_in_use;
    }
    return raw;
  }

  void Release(Chunk* chunk) {
    Buffers& b = chunk->capacity == kChunkSize ? large_ : small_;
    auto it = std::find_if(b.used.begin(), b.used.end(), [&](auto& c) { return c.get() == chunk; });
    b.free.push_back(std::move(*it));
    b.used.erase(it);
  }

  base::Result<void> Submit(Chunk* chunk) {
    pool_->Submit(chunk);
    return Push(Record{std::nullopt, chunk});
  }

  ZipWriter& zip_;
  // The archive being written, which a link in the tree may lead to.
  FileId archive_;
  // Declared before the pool, which must stop before they go.
  Buffers large_;
  Buffers small_;
  std::optional<CompressorPool> pool_;
  std::deque<Record> records_;
  PipelineStats* stats_;
  const std::function<void(std::uint64_t, std::uint64_t)>* report_ = nullptr;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;

  void Report(std::uint64_t files, std::uint64_t bytes) {
    files_ += files;
    bytes_ += bytes;
    if (report_ != nullptr) (*report_)(files_, bytes_);
  }
};

// Reads from `fd` into `buffer` until `want` bytes are there or the file
// ends; `got` counts the bytes in place, those read before a failure too.
// Returns the read failure, if any.
std::optional<base::Error> ReadFull(int fd, unsigned char* buffer, std::size_t want,
                                    std::size_t& got, const std::string& path) {
  if (int err = base::ReadFull(fd, buffer, want, got); err != 0) {
    return base::SysError("read", path, err);
  }
  return std::nullopt;
}

// Queues the file at `file.path` as one entry.
base::Result<void> ArchiveBuilder::AddFile(const WalkedFile& file) {
  // A signal deferred while a copy of the user's source is archived stops
  // the walk.
  if (auto go_on = base::CheckInterrupted(); !go_on) return go_on;
  // Special files are recognised before anything opens them: opening a
  // socket fails, opening a device can have effects of its own. What the
  // walk saw of a link is the link: its target is looked at here.
  struct stat target = file.st;
  if (S_ISLNK(file.st.st_mode) && ::stat(file.path.c_str(), &target) != 0) target = file.st;
  if (IsSpecialFile(target.st_mode)) return {};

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
    if (auto pushed = Push(Record{info, nullptr}); !pushed) return pushed;
    return base::Fail(base::SysError(failed, file.path, err));
  }
  // What was opened may have been swapped for a special file meanwhile. A
  // link to the archive itself is left out like the archive: reading it
  // while it grows would never end.
  if (IsSpecialFile(target.st_mode) || IdOf(target) == archive_) return {};
  if (S_ISREG(target.st_mode)) {
    info.expected_size = static_cast<std::uint64_t>(target.st_size);
    if (S_ISLNK(file.st.st_mode)) info.mode = S_IFREG | (target.st_mode & 07777);
  }
  if (auto pushed = Push(Record{info, nullptr}); !pushed) return pushed;
  Report(1, 0);

  // A full chunk is followed by a read of one byte more: it shows whether
  // the file goes on (its last chunk carries the stream's final block) and
  // becomes the first byte of the next chunk. So the file being read holds
  // one chunk at a time.
  // A file small when opened starts in a small chunk; should it have grown,
  // the rest follows in large ones.
  bool small = S_ISREG(target.st_mode) &&
               static_cast<std::uint64_t>(target.st_size) <= kSmallChunkSize;
  std::optional<unsigned char> carried;
  for (;;) {
    if (auto go_on = base::CheckInterrupted(); !go_on) return go_on;
    auto acquired = Acquire(small);
    small = false;
    if (!acquired) return base::Fail(std::move(acquired.error()));
    Chunk* chunk = *acquired;
    chunk->size = 0;
    if (carried) chunk->data()[chunk->size++] = *carried;
    carried.reset();
    std::optional<base::Error> failure =
        ReadFull(fd.get(), chunk->data(), chunk->capacity, chunk->size, file.path);
    if (!failure && chunk->size == chunk->capacity) {
      unsigned char next = 0;
      std::size_t got = 0;
      failure = ReadFull(fd.get(), &next, 1, got, file.path);
      if (got == 1) carried = next;
    }
    if (chunk->size == 0) {  // an empty file, or one that shrank
      Release(chunk);
      if (failure) return base::Fail(std::move(*failure));
      return {};
    }
    // After a failure what was read before it goes in, and the entry ends
    // there.
    chunk->final = !carried && !failure;
    Report(0, chunk->size);
    if (auto submitted = Submit(chunk); !submitted) return submitted;
    if (failure) return base::Fail(std::move(*failure));
    if (!carried) return {};
  }
}

}  // namespace

base::Result<std::string> PackageDir(std::string_view dir, const PackOptions& options) {
  auto abs = AbsPath(dir);
  if (!abs) return base::Fail(base::Error::Wrap("resolve path", std::move(abs.error())));
  return zipDirToTemp(*abs, base::SystemRandom, options);
}

base::Result<std::string> zipDirToTemp(const std::string& root, const base::RandomSource& random,
                                       const PackOptions& options) {
  // A signal that would end the process while the archive is incomplete
  // waits until the partial archive is removed, and then ends it.
  base::DeferredSignals defer_signals;
  auto rules = LoadIgnoreFile(root);
  if (!rules) return base::Fail(base::Error::Wrap("zip directory", std::move(rules.error())));
  SkipFn skip;
  if (*rules && !(*rules)->empty()) {
    skip = [&ignore = **rules](std::string_view rel, bool is_dir) {
      return ignore.Ignored(rel, is_dir);
    };
  }
  auto file = base::CreateTempFile("skyvane-", ".zip", random);
  if (!file) return base::Fail(base::Error::Wrap("create temp file", std::move(file.error())));
  // The archive is left out of the walk by what it is, not by its name:
  // with TMPDIR inside the tree the walk reaches it.
  struct stat own;
  if (::fstat(file->fd.get(), &own) != 0) {
    const int err = errno;
    (void)file->fd.Close();
    ::unlink(file->path.c_str());
    return base::Fail(
        base::Error::Wrap("create temp file", base::SysError("fstat", file->path, err)));
  }
  const FileId archive = IdOf(own);

  base::Result<void> walked;
  {
    ZipWriter zip(file->fd.get(), file->path);
    ArchiveBuilder builder(zip, archive, options.workers == 0 ? DefaultWorkers() : options.workers,
                           options.stats);
    if (options.on_progress) builder.ReportTo(&options.on_progress);
    walked = WalkFiles(
        root, [&](const WalkedFile& f) { return builder.AddFile(f); }, skip, {archive});
    // Everything queued before the walk stopped goes in. A failure met on
    // the way lies earlier in walk order than the one that stopped the walk,
    // so it is the one reported.
    if (auto drained = builder.Drain(); !drained) walked = std::move(drained);
    // Finished whatever happened, so that a partial archive is readable up to
    // where the walk stopped. After a complete walk a failure here (the disk
    // filling up while the last bytes and the central directory go out) is
    // reported: the archive would be unusable.
    auto finished = zip.Finish();
    if (walked && !finished) walked = std::move(finished);
  }
  (void)file->fd.Close();
  // A run that a signal ends before the archive is complete leaves no part
  // of it behind; a complete one stays, and the signal ends the run once
  // this returns.
  if (!walked && base::DeferredSignals::Caught() != 0) ::unlink(file->path.c_str());
  if (!walked) return base::Fail(base::Error::Wrap("zip directory", std::move(walked.error())));
  return std::move(file->path);
}

}  // namespace skyvane::packager
