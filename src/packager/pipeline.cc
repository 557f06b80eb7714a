#include "packager/pipeline.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

namespace skyvane::packager {
namespace {

constexpr int kLevel = 5;
// Below this size libdeflate stores the data as it is, where zlib still
// saves a few bytes with its fixed codes; zlib compresses such chunks, with
// a window and hash table sized for them.
constexpr std::size_t kTinyChunk = 64;
constexpr int kTinyWindowBits = 9;
constexpr int kTinyMemLevel = 1;
// What JoinablePiece may add: an empty stored block's header byte, its
// length and the length's complement.
constexpr std::size_t kJoinSlack = 5;

}  // namespace

// The compressed form gets room for the worst case of any compressor
// (libdeflate's bound) and what joining adds.
Chunk::Chunk(std::size_t capacity)
    : capacity(capacity),
      input(std::make_unique_for_overwrite<unsigned char[]>(capacity)),
      output_capacity(::libdeflate_deflate_compress_bound(nullptr, capacity) + kJoinSlack),
      output(std::make_unique_for_overwrite<unsigned char[]>(output_capacity)) {}

base::Result<std::size_t> JoinablePiece(unsigned char* stream, std::size_t size,
                                        unsigned char* scratch, std::size_t scratch_size,
                                        z_stream& inflater) {
  // Decompress block by block (Z_BLOCK stops after each), noting where each
  // block begins, in bits from the start, until the stream ends.
  if (::inflateReset(&inflater) != Z_OK) return base::Fail(base::Error("inflate: cannot reset"));
  inflater.next_in = stream;
  inflater.avail_in = static_cast<uInt>(size);
  std::uint64_t block_start = 0;  // the first block begins at bit 0
  for (;;) {
    inflater.next_out = scratch;
    inflater.avail_out = static_cast<uInt>(scratch_size);
    const int rc = ::inflate(&inflater, Z_BLOCK);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      return base::Fail(base::Error(std::string("inflate: ") +
                                    (inflater.msg ? inflater.msg : "invalid stream")));
    }
    // Bit 7: stopped at the end of a block, bit 6: the last block's header
    // has been read; the low bits count the bits of the last byte taken
    // that are not yet used.
    const int at = inflater.data_type;
    if ((at & 128) != 0) {
      if ((at & 64) != 0) break;  // the end of the final block
      const std::size_t taken = size - inflater.avail_in;
      block_start = std::uint64_t{taken} * 8 - static_cast<unsigned>(at & 7);
    }
    if (rc == Z_STREAM_END || (inflater.avail_in == 0 && inflater.avail_out != 0)) {
      return base::Fail(base::Error("inflate: the stream is cut short"));
    }
  }
  if (inflater.avail_in != 0) {
    return base::Fail(base::Error("inflate: data after the end of the stream"));
  }
  const unsigned unused = static_cast<unsigned>(inflater.data_type & 7);
  // The final block's header starts with its BFINAL bit: clear it.
  stream[block_start / 8] &= static_cast<unsigned char>(~(1u << (block_start % 8)));
  // Then an empty stored block: three zero header bits (not final, stored),
  // zeros up to the byte boundary, LEN 0 and NLEN 0xFFFF. The header goes
  // into the last byte's unused bits when three are free.
  if (unused > 0) stream[size - 1] &= static_cast<unsigned char>((1u << (8 - unused)) - 1);
  if (unused < 3) stream[size++] = 0;
  stream[size++] = 0x00;
  stream[size++] = 0x00;
  stream[size++] = 0xFF;
  stream[size++] = 0xFF;
  return size;
}

struct ChunkCompressor::State {
  libdeflate_compressor* deflater = nullptr;
  z_stream tiny{};
  bool tiny_ready = false;
  z_stream inflater{};
  bool inflater_ready = false;
};

ChunkCompressor::ChunkCompressor() : state_(std::make_unique<State>()) {}

ChunkCompressor::~ChunkCompressor() {
  if (state_->deflater) ::libdeflate_free_compressor(state_->deflater);
  if (state_->tiny_ready) ::deflateEnd(&state_->tiny);
  if (state_->inflater_ready) ::inflateEnd(&state_->inflater);
}

void ChunkCompressor::Compress(Chunk& chunk) {
  chunk.error.reset();
  chunk.output_size = 0;
  chunk.crc = ::libdeflate_crc32(0, chunk.data(), chunk.size);
  State& s = *state_;
  const std::size_t room = chunk.output_capacity - kJoinSlack;
  if (chunk.size >= kTinyChunk) {
    if (s.deflater == nullptr) s.deflater = ::libdeflate_alloc_compressor(kLevel);
    if (s.deflater == nullptr) {
      chunk.error = base::Error("deflate: cannot initialise the compressor");
      return;
    }
    chunk.output_size = ::libdeflate_deflate_compress(s.deflater, chunk.data(), chunk.size,
                                                      chunk.output.get(), room);
    if (chunk.output_size == 0) {
      chunk.error = base::Error("deflate: output does not fit");
      return;
    }
  } else {
    if (!s.tiny_ready) {
      if (::deflateInit2(&s.tiny, kLevel, Z_DEFLATED, -kTinyWindowBits, kTinyMemLevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
        chunk.error = base::Error("deflate: cannot initialise the compressor");
        return;
      }
      s.tiny_ready = true;
    } else {
      ::deflateReset(&s.tiny);
    }
    s.tiny.next_in = chunk.data();
    s.tiny.avail_in = static_cast<uInt>(chunk.size);
    s.tiny.next_out = chunk.output.get();
    s.tiny.avail_out = static_cast<uInt>(room);
    if (::deflate(&s.tiny, Z_FINISH) != Z_STREAM_END) {
      chunk.error = base::Error(std::string("deflate: ") +
                                (s.tiny.msg ? s.tiny.msg : "output does not fit"));
      return;
    }
    chunk.output_size = room - s.tiny.avail_out;
  }
  if (chunk.final) return;

  if (!s.inflater_ready) {
    if (::inflateInit2(&s.inflater, -MAX_WBITS) != Z_OK) {
      chunk.error = base::Error("inflate: cannot initialise the decompressor");
      return;
    }
    s.inflater_ready = true;
  }
  // The data has been compressed and its CRC-32 taken: its room is free.
  auto joinable =
      JoinablePiece(chunk.output.get(), chunk.output_size, chunk.data(), chunk.capacity, s.inflater);
  if (!joinable) {
    chunk.error = std::move(joinable.error());
    chunk.output_size = 0;
    return;
  }
  chunk.output_size = *joinable;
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
