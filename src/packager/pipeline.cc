#include "packager/pipeline.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

namespace skyvane::packager {
namespace {

constexpr int kLevel = 5;
// Below this size libdeflate stores the data as it is, where zlib still
// saves a few bytes with its fixed codes; zlib compresses such files.
constexpr std::size_t kTinyFile = 64;

// Room for any chunk's compressed form: zlib's bound for Z_FINISH plus a
// sync flush's empty stored block, and libdeflate's bound for a whole file.
std::size_t OutputCapacity() {
  z_stream z{};
  std::size_t bound = kChunkSize + kChunkSize / 8 + 1024;
  if (::deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    bound = ::deflateBound(&z, kChunkSize) + 16;
    ::deflateEnd(&z);
  }
  if (libdeflate_compressor* c = ::libdeflate_alloc_compressor(kLevel)) {
    bound = std::max(bound, ::libdeflate_deflate_compress_bound(c, kChunkSize));
    ::libdeflate_free_compressor(c);
  }
  return bound;
}

}  // namespace

Chunk::Chunk()
    : input(std::make_unique_for_overwrite<unsigned char[]>(kDictSize + kChunkSize)) {
  static const std::size_t capacity = OutputCapacity();
  output_capacity = capacity;
  output = std::make_unique_for_overwrite<unsigned char[]>(capacity);
}

struct ChunkCompressor::State {
  libdeflate_compressor* whole = nullptr;
  z_stream z{};
  bool z_ready = false;
};

ChunkCompressor::ChunkCompressor() : state_(std::make_unique<State>()) {}

ChunkCompressor::~ChunkCompressor() {
  if (state_->whole) ::libdeflate_free_compressor(state_->whole);
  if (state_->z_ready) ::deflateEnd(&state_->z);
}

void ChunkCompressor::Compress(Chunk& chunk) {
  chunk.error.reset();
  chunk.output_size = 0;
  chunk.crc = ::libdeflate_crc32(0, chunk.data(), chunk.size);
  State& s = *state_;
  if (chunk.whole && chunk.size >= kTinyFile) {
    if (s.whole == nullptr) s.whole = ::libdeflate_alloc_compressor(kLevel);
    if (s.whole == nullptr) {
      chunk.error = base::Error("deflate: cannot initialise the compressor");
      return;
    }
    chunk.output_size = ::libdeflate_deflate_compress(s.whole, chunk.data(), chunk.size,
                                                      chunk.output.get(), chunk.output_capacity);
    if (chunk.output_size == 0) chunk.error = base::Error("deflate: output does not fit");
    return;
  }
  if (!s.z_ready) {
    if (::deflateInit2(&s.z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      chunk.error = base::Error("deflate: cannot initialise the compressor");
      return;
    }
    s.z_ready = true;
  } else {
    ::deflateReset(&s.z);
  }
  if (chunk.dict_size > 0 &&
      ::deflateSetDictionary(&s.z, chunk.data() - chunk.dict_size,
                             static_cast<uInt>(chunk.dict_size)) != Z_OK) {
    chunk.error = base::Error("deflate: cannot set the dictionary");
    return;
  }
  s.z.next_in = chunk.data();
  s.z.avail_in = static_cast<uInt>(chunk.size);
  s.z.next_out = chunk.output.get();
  s.z.avail_out = static_cast<uInt>(chunk.output_capacity);
  const int flush = chunk.final ? Z_FINISH : Z_SYNC_FLUSH;
  int rc = ::deflate(&s.z, flush);
  chunk.output_size = chunk.output_capacity - s.z.avail_out;
  // All input taken and, for the last chunk, the stream ended: anything
  // else means the output did not fit, which the capacity rules out.
  bool complete = chunk.final ? rc == Z_STREAM_END : rc == Z_OK && s.z.avail_out != 0;
  if (!complete || s.z.avail_in != 0) {
    chunk.error = base::Error(std::string("deflate: ") + (s.z.msg ? s.z.msg : "output does not fit"));
  }
}

unsigned DefaultWorkers() { return std::max(1u, std::thread::hardware_concurrency()); }

CompressorPool::CompressorPool(unsigned workers) {
  workers = std::max(1u, workers);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Run(); });
}

CompressorPool::~CompressorPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CompressorPool::Submit(Chunk* chunk) {
  {
    std::lock_guard lock(mutex_);
    chunk->done = false;
    queue_.push_back(chunk);
  }
  work_ready_.notify_one();
}

bool CompressorPool::Done(const Chunk* chunk, bool wait) {
  std::unique_lock lock(mutex_);
  if (wait) work_done_.wait(lock, [&] { return chunk->done; });
  return chunk->done;
}

void CompressorPool::Run() {
  ChunkCompressor compressor;
  for (;;) {
    Chunk* chunk = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      chunk = queue_.front();
      queue_.pop_front();
    }
    compressor.Compress(*chunk);
    {
      std::lock_guard lock(mutex_);
      chunk->done = true;
    }
    work_done_.notify_all();
  }
}

}  // namespace skyvane::packager
