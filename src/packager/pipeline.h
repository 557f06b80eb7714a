// The compression side of archiving: a fixed set of chunk buffers and a pool
// of worker threads that compress them.
//
// A file's data is cut into chunks of kChunkSize bytes, and every chunk is
// compressed on its own with libdeflate at level 5 into a complete raw
// deflate stream (a chunk of less than 64 bytes with zlib, which stores less
// of it verbatim). A file of one chunk is that stream. For a larger file the
// streams are joined into one: every piece but the last is made to end on a
// byte boundary without a final block (JoinablePiece, which scans the
// piece's codes to find its final block and its end, see deflate_scan.h),
// the last keeps its final block. Each piece's bytes depend only on its
// chunk, never on which worker made it or when: archives come out the same
// whatever the number of workers.
//
// Workers compress, and for a chunk that comes with a ChunkFiller they fill
// it first (the packager has them open and read small files, so that the
// thread that walks the tree does not wait on every file). What they make
// is written by the caller, in order.
#ifndef SKYVANE_PACKAGER_PIPELINE_H_
#define SKYVANE_PACKAGER_PIPELINE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace skyvane::packager {

// Each chunk's piece starts without the data before it to refer to, which
// costs a little at every boundary: with 128 KiB, archives of trees with
// large files come out about 0.5 % larger than with 512 KiB, and the chunks
// in flight, two buffers each (data and compressed form), take under 1 MiB.
inline constexpr std::size_t kChunkSize = std::size_t{128} << 10;
// Files no larger than this (the common case: sources, pages, styles) are
// read into chunks of this size, of which more may be in flight: the walk
// runs further ahead of the workers for a fraction of the memory.
inline constexpr std::size_t kSmallChunkSize = std::size_t{32} << 10;
// Small chunks in flight per worker. Fewer make the walk wait on every file
// the workers finish; more cost memory that stays touched (each buffer keeps
// the pages of the largest file it held: sixteen per worker took 1 MiB more
// on a tree of source files up to 20 KB) without a gain that shows on two
// cores.
inline constexpr unsigned kSmallChunksPerWorker = 4;

struct Chunk;
class ChunkCompressor;

// Work a worker does on a chunk before compressing it.
class ChunkFiller {
 public:
  virtual ~ChunkFiller() = default;
  // Fills `chunk` (its data, size and final mark); false when there is
  // nothing to compress, and the chunk is done as it stands.
  virtual bool Fill(Chunk& chunk) = 0;
};

// One unit of compression work and, once done, its result. The buffers are
// allocated once and reused; pages never touched take no memory.
struct Chunk {
  explicit Chunk(std::size_t capacity = kChunkSize);
  virtual ~Chunk() = default;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  // `capacity` bytes of room for the data.
  std::size_t capacity;
  std::unique_ptr<unsigned char[]> input;
  std::size_t size = 0;
  // The file's last chunk: its stream ends with the final block; any other
  // chunk's piece ends on a byte boundary, the stream left open.
  bool final = false;

  std::size_t output_capacity = 0;
  std::unique_ptr<unsigned char[]> output;
  // The piece's size; when `stored`, the piece is the data itself as stored
  // blocks, written from `input` as it goes to the archive, and `output`
  // is not used.
  std::size_t output_size = 0;
  bool stored = false;
  std::uint32_t crc = 0;  // of the data
  std::optional<base::Error> error;
  // When set, the worker calls it before compressing.
  ChunkFiller* filler = nullptr;
  // Set by the pool, under its lock, once the result is there.
  bool done = false;
  // Filled, its CRC-32 computed and found to need compressing (see
  // ChunkCompressor::TryStored): what is left is deflate's.
  bool checked = false;

  unsigned char* data() { return input.get(); }
  // The compressed form, unless `stored`.
  std::string_view deflated() const {
    return {reinterpret_cast<const char*>(output.get()), output_size};
  }
  // The piece as it goes into the archive, whatever its form.
  std::string Piece() const;
};

class CompressorPool {
 public:
  // Starts `workers` threads (at least one).
  explicit CompressorPool(unsigned workers);
  // Lets the workers finish the chunk each is on, drops the rest, joins.
  ~CompressorPool();
  CompressorPool(const CompressorPool&) = delete;
  CompressorPool& operator=(const CompressorPool&) = delete;

  // Queues `chunk`; the caller must not touch it until Done says so.
  void Submit(Chunk* chunk);
  // True when `chunk` has been compressed; with `wait`, waits for that.
  bool Done(const Chunk* chunk, bool wait);

 private:
  void Run();
  // Fills (when it has a filler) and compresses `chunk`.
  static void Process(Chunk& chunk, ChunkCompressor& compressor);
  // Fills `chunk` (when it has a filler) and does what ChunkCompressor::
  // TryStored does; true when that leaves nothing to compress.
  static bool Prepare(Chunk& chunk, ChunkCompressor& compressor);
  // Under the lock: `chunk` is done; wakes whoever waits for it.
  void MarkDone(Chunk* chunk);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<Chunk*> queue_;
  // Threads waiting in Done, and the chunk the one waiter waits for (null
  // for any).
  unsigned waiting_ = 0;
  const Chunk* awaited_ = nullptr;
  bool stopping_ = false;
  // A waiting thread is doing a chunk with helper_, made when first needed.
  bool helping_ = false;
  // Chances to help left out after a chunk was handed back (see Done).
  static constexpr unsigned kHelpBackoff = 8;
  unsigned help_backoff_ = 0;
  std::unique_ptr<ChunkCompressor> helper_;
  std::vector<std::thread> threads_;
};

// Turns `stream`, a complete raw deflate stream of `size` bytes with room for
// 5 more after it, into a piece that other pieces can follow: the final
// block becomes an ordinary one and an empty stored block brings the piece
// to a byte boundary. Returns the piece's new size, or an error when the
// stream is not valid. Where the final block starts and where the stream
// ends are found by ScanDeflate, which decodes the codes but writes nothing.
base::Result<std::size_t> JoinablePiece(unsigned char* stream, std::size_t size);

// The number of workers to use by default: one per core, at least one.
unsigned DefaultWorkers();

// Compresses one chunk as described above, on the calling thread, with
// compressors private to it. Exposed for the workers and the tests.
class ChunkCompressor {
 public:
  ChunkCompressor();
  ~ChunkCompressor();
  ChunkCompressor(const ChunkCompressor&) = delete;
  ChunkCompressor& operator=(const ChunkCompressor&) = delete;

  void Compress(Chunk& chunk);
  // The part of Compress that needs no deflate compressor: the CRC-32 and
  // the test for data that does not compress. True when the chunk is done
  // (stored); otherwise it is marked `checked`, and Compress does the rest
  // without doing this again.
  bool TryStored(Chunk& chunk);

 private:
  // True when the chunk should go as stored blocks (see pipeline.cc).
  bool LooksIncompressible(Chunk& chunk);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace skyvane::packager

#endif  // SKYVANE_PACKAGER_PIPELINE_H_
