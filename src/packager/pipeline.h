// The compression side of archiving: a fixed set of chunk buffers and a pool
// of worker threads that compress them.
//
// A file's data is cut into chunks of kChunkSize bytes. A file that fits one
// chunk is compressed whole with libdeflate into one complete raw deflate
// stream (a tiny one, of less than 64 bytes, with zlib, which stores less
// of it verbatim). A larger file becomes one raw deflate stream made of pieces that
// are compressed independently with zlib: each piece is primed with the last
// kDictSize bytes before it as its dictionary and ends on a byte boundary
// with a sync flush, or with the final block for the file's last chunk. The
// pieces concatenated are one valid stream, and each piece's bytes depend
// only on its chunk and its dictionary, never on which worker made it or
// when: archives come out the same whatever the number of workers.
//
// Workers only compress; what they make is written by the caller, in order.
#ifndef SKYVANE_PACKAGER_PIPELINE_H_
#define SKYVANE_PACKAGER_PIPELINE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace skyvane::packager {

inline constexpr std::size_t kChunkSize = std::size_t{1} << 20;
inline constexpr std::size_t kDictSize = 32 * 1024;

// One unit of compression work and, once done, its result. The buffers are
// allocated once and reused; pages never touched take no memory.
struct Chunk {
  Chunk();

  // kDictSize bytes of room for the dictionary, then the data.
  std::unique_ptr<unsigned char[]> input;
  std::size_t dict_size = 0;  // the dictionary's bytes end at input + kDictSize
  std::size_t size = 0;       // the data's bytes start at input + kDictSize
  // The whole of a file: one complete stream, no dictionary. `final` is
  // set too.
  bool whole = false;
  // The file's last chunk: its stream ends with the final block.
  bool final = false;

  std::unique_ptr<unsigned char[]> output;
  std::size_t output_capacity = 0;
  std::size_t output_size = 0;
  std::uint32_t crc = 0;  // of the data
  std::optional<base::Error> error;
  // Set by the pool, under its lock, once the result is there.
  bool done = false;

  unsigned char* data() { return input.get() + kDictSize; }
  std::string_view deflated() const {
    return {reinterpret_cast<const char*>(output.get()), output_size};
  }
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

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::deque<Chunk*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace skyvane::packager

#endif  // SKYVANE_PACKAGER_PIPELINE_H_
