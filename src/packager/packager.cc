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

// A regular file whose size says 0 when opened may hold bytes all the same
// (the kernel's files under /proc do): it is read to its end, but no
// further than this, so that its entry, whose local header announces no
// Zip64 sizes, stays below 4 GiB compressed or not.
constexpr std::uint64_t kMaxUnsizedRead = std::uint64_t{0xFF} << 24;  // 4080 MiB

// Reads the next chunk of a file from `fd` into `chunk`: the byte `carried`
// over from the chunk before (if any), then up to the chunk's capacity but
// no more than `left`, then, when the chunk is full and `left` allows, one
// byte more to learn whether the file goes on, left in `carried` for the
// next chunk. `left` counts down what the entry may still take: from the
// file's size when it was opened (see ReadLimit), so that a file that grows
// meanwhile is taken as it was then, and the local header, which chose its
// Zip64 sizes from that size, and the data descriptor agree. Once `left` is
// used up the file has ended, without one more read to prove it. Returns 0
// or the errno of a failed read; what was read before it stays in the chunk.
int ReadChunk(int fd, Chunk& chunk, std::optional<unsigned char>& carried, std::uint64_t& left) {
  chunk.size = 0;
  if (carried) chunk.data()[chunk.size++] = *carried;
  carried.reset();
  const std::size_t before = chunk.size;
  const std::size_t want =
      before + static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.capacity - before));
  int err = base::ReadFull(fd, chunk.data(), want, chunk.size);
  left -= chunk.size - before;
  if (err == 0 && chunk.size == chunk.capacity && left > 0) {
    unsigned char next = 0;
    std::size_t got = 0;
    err = base::ReadFull(fd, &next, 1, got);
    if (got == 1) {
      carried = next;
      left -= 1;
    }
  }
  return err;
}

// A file opened for its entry, by a worker (a small file) or by the walking
// thread (a larger one).
struct OpenedEntry {
  base::UniqueFd fd;
  struct stat st {};                           // of what was opened
  std::optional<std::uint64_t> expected_size;  // a regular file's size when opened
  bool skip = false;                           // a special file or the archive: no entry
  const char* failed = nullptr;                // "open" or "fstat", with err
  int err = 0;
};

// Opens `path` for reading. What was opened may be a special file that was
// swapped in after the walk saw the path, or (through a link) the archive
// itself, which is left out: reading it while it grows would never end. On
// a failure, and for a file to skip, nothing stays open.
OpenedEntry OpenEntryFile(const std::string& path, FileId archive) {
  OpenedEntry out;
  out.fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!out.fd.valid()) {
    out.failed = "open";
  } else if (::fstat(out.fd.get(), &out.st) != 0) {
    out.failed = "fstat";
  }
  if (out.failed != nullptr) {
    out.err = errno;
    out.fd = base::UniqueFd();
    return out;
  }
  if (IsSpecialFile(out.st.st_mode) || IdOf(out.st) == archive) {
    out.skip = true;
    out.fd = base::UniqueFd();
    return out;
  }
  if (S_ISREG(out.st.st_mode)) out.expected_size = static_cast<std::uint64_t>(out.st.st_size);
  return out;
}

// How many bytes of an opened file its entry takes at most: its size when
// opened, or kMaxUnsizedRead when that says 0 or it has none.
std::uint64_t ReadLimit(const OpenedEntry& opened) {
  const std::uint64_t size = opened.expected_size.value_or(0);
  return size > 0 ? size : kMaxUnsizedRead;
}

// A small file that a worker opens, reads into this chunk and compresses:
// the walk only names it. The walking thread sets the request, the worker
// the outcome; neither touches the other's part until the pool says the
// chunk is done.
struct FileChunk final : Chunk, ChunkFiller {
  FileChunk() : Chunk(kSmallChunkSize) {}

  // The request.
  std::string path;
  EntryInfo info;  // expected_size is the worker's
  FileId archive;

  // The outcome.
  bool skip = false;             // a special file or the archive: no entry
  const char* failed = nullptr;  // "open", "fstat" or "read", with err
  int err = 0;
  std::optional<unsigned char> carried;  // the file goes on past the chunk
  std::uint64_t left = 0;                // what the entry may still take (see ReadChunk)
  base::UniqueFd fd;                     // open while it goes on

  void Request(const WalkedFile& file, FileId archive_id) {
    path.assign(file.path);
    info.name.assign(file.rel);
    info.mode = static_cast<std::uint32_t>(file.st.st_mode);
    info.mtime = file.st.st_mtime;
    info.expected_size = 0;
    archive = archive_id;
    filler = this;
  }

  // Opens, checks and reads the file as the walking thread does for a
  // larger one (see AddFile).
  bool Fill(Chunk&) override {
    skip = false;
    failed = nullptr;
    err = 0;
    carried.reset();
    error.reset();
    size = 0;
    output_size = 0;
    final = false;
    OpenedEntry opened = OpenEntryFile(path, archive);
    fd = std::move(opened.fd);
    failed = opened.failed;
    err = opened.err;
    skip = opened.skip;
    if (failed != nullptr || skip) return false;
    info.expected_size = opened.expected_size.value_or(0);
    left = ReadLimit(opened);
    err = ReadChunk(fd.get(), *this, carried, left);
    if (err != 0) failed = "read";
    final = !carried && err == 0;
    if (!carried) fd = base::UniqueFd();
    return size > 0;
  }
};

// Builds the archive: the walk (on the caller's thread) hands files to the
// workers, small ones whole, to be opened, read and compressed there, and
// reads larger ones into chunks itself; what must go into the archive is
// queued as records in walk order and written by the caller's thread as soon
// as the record at the head is ready. The walk waits for the writer when no
// chunk is free, so the memory in use is bounded by the number of chunks
// whatever the tree holds.
class ArchiveBuilder {
 public:
  ArchiveBuilder(ZipWriter& zip, FileId archive, unsigned workers, PipelineStats* stats)
      : zip_(zip), archive_(archive), pool_(std::in_place, workers), stats_(stats) {
    // Large chunks: one per worker, one for the file being read, and one
    // so that a worker that has finished the chunk after the one the writer
    // waits for can take the next instead of waiting too (on a tree of large
    // files, some 4 % of the time on two cores). More would cost memory
    // that outweighs the gain. Stored chunks never touch their compressed
    // form's room, which makes up for most of the third. Small ones, a
    // quarter of the size, kSmallChunksPerWorker per worker: with files of a
    // few KiB the walk and the writer would otherwise wait on every
    // hand-over.
    workers = std::max(1u, workers);
    large_.free.resize(workers + 2);  // allocated on first use
    small_.free.resize(kSmallChunksPerWorker * workers);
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

  // Called with the files and the bytes written so far.
  void ReportTo(const std::function<void(std::uint64_t, std::uint64_t)>* report) {
    report_ = report;
  }

  // Writes every queued record, in order. Returns the first failure met.
  base::Result<void> Drain() {
    while (!records_.empty()) {
      if (auto written = WriteHead(); !written) return written;
    }
    return failure_ ? base::Fail(*failure_) : base::Result<void>{};
  }

 private:
  struct Record {
    std::optional<EntryInfo> begin;  // a new entry's header, or
    Chunk* chunk = nullptr;          // the next piece of the open entry's data, or
    bool whole_file = false;         // chunk is a FileChunk: a whole entry
    bool counted = true;             // the header counts as a file taken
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

  // Writes the record at the head, waiting for its chunk if need be. After
  // a failure nothing more is written: what follows in walk order stays out
  // of the archive, as if the walk had stopped there.
  base::Result<void> WriteHead() {
    if (failure_) return base::Fail(*failure_);
    Record record = std::move(records_.front());
    records_.pop_front();
    auto written = Write(record);
    if (!written) failure_ = written.error();
    return written;
  }

  base::Result<void> Write(const Record& record) {
    if (record.begin) {
      if (record.counted) Report(1, 0);
      return zip_.BeginEntry(*record.begin);
    }
    pool_->Done(record.chunk, true);
    if (record.whole_file) {
      auto& file = static_cast<FileChunk&>(*record.chunk);
      auto written = WriteSmallFile(file);
      Release(&file);
      return written;
    }
    Chunk* chunk = record.chunk;
    Release(chunk);
    return WritePiece(*chunk);
  }

  base::Result<void> WritePiece(const Chunk& chunk) {
    if (chunk.error) return base::Fail(*chunk.error);
    Report(0, chunk.size);
    if (chunk.stored)
      return zip_.WriteStored(chunk.input.get(), chunk.size, chunk.crc, chunk.final);
    return zip_.WriteDeflated(chunk.deflated(), chunk.crc, chunk.size, chunk.final);
  }

  // Writes the entry of a small file that a worker has read, in the order
  // AddFile would have: the header (also before a failure to open or read
  // it, so that the partial archive shows where the walk stopped), the data,
  // the failure.
  base::Result<void> WriteSmallFile(FileChunk& file) {
    if (file.skip) return {};
    const bool opened = file.failed == nullptr || std::string_view(file.failed) == "read";
    if (opened) Report(1, 0);
    if (auto begun = zip_.BeginEntry(file.info); !begun) return begun;
    if (file.size > 0) {
      if (auto written = WritePiece(file); !written) return written;
    }
    if (file.failed != nullptr) return base::Fail(base::SysError(file.failed, file.path, file.err));
    if (file.carried) return ReadRest(file);
    return {};
  }

  // A small file that has grown past its chunk since the walk saw it: the
  // rest, up to its size when opened, is read here, in large chunks, each
  // compressed by the pool and written before anything that follows it in
  // walk order. Rare, so one spare chunk, made when first needed, serves.
  base::Result<void> ReadRest(FileChunk& file) {
    if (!spare_) spare_ = std::make_unique<Chunk>(kChunkSize);
    Chunk& chunk = *spare_;
    chunk.filler = nullptr;
    base::UniqueFd fd = std::move(file.fd);
    std::optional<unsigned char> carried = file.carried;
    std::uint64_t left = file.left;
    for (;;) {
      if (auto go_on = base::CheckInterrupted(); !go_on) return go_on;
      const int err = ReadChunk(fd.get(), chunk, carried, left);
      chunk.final = !carried && err == 0;
      if (chunk.size > 0) {
        pool_->Submit(&chunk);
        pool_->Done(&chunk, true);
        if (auto written = WritePiece(chunk); !written) return written;
      }
      if (err != 0) return base::Fail(base::SysError("read", file.path, err));
      if (!carried) return {};
    }
  }

  // Chunk buffers of one size: free ones (null until first used) and those
  // queued or with the workers.
  struct Buffers {
    std::vector<std::unique_ptr<Chunk>> free;
    std::vector<std::unique_ptr<Chunk>> used;
    std::size_t allocated = 0;
    std::size_t most_in_use = 0;
  };

  // Small chunks are FileChunks, which also serve as the first chunk of a
  // file read on the walking thread.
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
      if (small) {
        chunk = std::make_unique<FileChunk>();
      } else {
        chunk = std::make_unique<Chunk>(kChunkSize);
      }
      ++b.allocated;
    }
    chunk->filler = nullptr;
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

  base::Result<void> Submit(Chunk* chunk, bool whole_file = false) {
    pool_->Submit(chunk);
    return Push(Record{std::nullopt, chunk, whole_file});
  }

  ZipWriter& zip_;
  // The archive being written, which a link in the tree may lead to.
  FileId archive_;
  // Declared before the pool, which must stop before they go.
  Buffers large_;
  Buffers small_;
  std::unique_ptr<Chunk> spare_;
  std::optional<CompressorPool> pool_;
  std::deque<Record> records_;
  // The first failure of writing; nothing is written after it.
  std::optional<base::Error> failure_;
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

// Queues the file at `file.path` as one entry.
base::Result<void> ArchiveBuilder::AddFile(const WalkedFile& file) {
  // A signal deferred while a copy of the user's source is archived stops
  // the walk.
  if (auto go_on = base::CheckInterrupted(); !go_on) return go_on;
  // A small regular file goes to a worker whole: it opens, checks and reads
  // it as below, and the walk goes on meanwhile.
  if (S_ISREG(file.st.st_mode) && static_cast<std::uint64_t>(file.st.st_size) <= kSmallChunkSize) {
    auto acquired = Acquire(true);
    if (!acquired) return base::Fail(std::move(acquired.error()));
    static_cast<FileChunk*>(*acquired)->Request(file, archive_);
    return Submit(*acquired, true);
  }
  // Special files are recognised before anything opens them: opening a
  // socket fails, opening a device can have effects of its own. What the
  // walk saw of a link is the link: its target is looked at here.
  struct stat target = file.st;
  if (S_ISLNK(file.st.st_mode) && ::stat(file.path.c_str(), &target) != 0) target = file.st;
  if (IsSpecialFile(target.st_mode)) return {};

  EntryInfo info{file.rel, static_cast<std::uint32_t>(file.st.st_mode), file.st.st_mtime, 0};
  OpenedEntry opened = OpenEntryFile(file.path, archive_);
  if (opened.failed != nullptr) {
    // The entry's header goes in before the failure, as for a file whose
    // reading fails: the partial archive shows where the walk stopped.
    if (auto pushed = Push(Record{info, nullptr, false, false}); !pushed) return pushed;
    return base::Fail(base::SysError(opened.failed, file.path, opened.err));
  }
  if (opened.skip) return {};
  if (opened.expected_size) {
    info.expected_size = *opened.expected_size;
    if (S_ISLNK(file.st.st_mode)) info.mode = S_IFREG | (opened.st.st_mode & 07777);
  }
  std::uint64_t left = ReadLimit(opened);
  if (auto pushed = Push(Record{info, nullptr}); !pushed) return pushed;

  // A full chunk is followed by a read of one byte more (see ReadChunk): it
  // shows whether the file goes on (its last chunk carries the stream's
  // final block). So the file being read holds one chunk at a time.
  // A file small when opened (a link to one) starts in a small chunk; should
  // it have grown, the rest follows in large ones.
  bool small = opened.expected_size && *opened.expected_size <= kSmallChunkSize;
  std::optional<unsigned char> carried;
  for (;;) {
    if (auto go_on = base::CheckInterrupted(); !go_on) return go_on;
    auto acquired = Acquire(small);
    small = false;
    if (!acquired) return base::Fail(std::move(acquired.error()));
    Chunk* chunk = *acquired;
    const int err = ReadChunk(opened.fd.get(), *chunk, carried, left);
    if (chunk->size == 0) {  // an empty file, or one that shrank
      Release(chunk);
      if (err != 0) return base::Fail(base::SysError("read", file.path, err));
      return {};
    }
    // After a failure what was read before it goes in, and the entry ends
    // there.
    chunk->final = !carried && err == 0;
    if (auto submitted = Submit(chunk); !submitted) return submitted;
    if (err != 0) return base::Fail(base::SysError("read", file.path, err));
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
    walked =
        WalkFiles(root, [&](const WalkedFile& f) { return builder.AddFile(f); }, skip, {archive});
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
