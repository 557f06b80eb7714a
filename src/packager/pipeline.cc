#include "packager/pipeline.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "packager/deflate_scan.h"
#include "packager/zip_writer.h"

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

// Chunks from this size on are tested for data that does not compress.
constexpr std::size_t kStoredTestMin = 1024;
// The part of a larger chunk whose byte counts are looked at first.
constexpr std::size_t kStoredTestPart = 1024;
// What a code for single bytes could save at most, by the chunk's byte
// counts, for it still to go stored: below what describing such a code in
// a block header costs (every byte's code length, some 60 bytes and more
// when they differ). Random bytes show some 23 bytes by chance.
constexpr double kMaxLiteralGainBits = 48 * 8;

// c * log2(c) for the counts a chunk of small files mostly has, worked out
// once: the same values std::log2 gives each time, for a fraction of the
// cost.
constexpr std::uint32_t kCountLogTable = 2048;
const std::array<double, kCountLogTable>& CountLogs() {
  static const std::array<double, kCountLogTable> table = [] {
    std::array<double, kCountLogTable> t{};
    for (std::uint32_t c = 2; c < kCountLogTable; ++c) {
      t[c] = c * std::log2(static_cast<double>(c));
    }
    return t;
  }();
  return table;
}

// Byte counts of a chunk, in four tables so that runs of one byte do not
// wait on each other.
struct ByteCounts {
  std::uint32_t by_lane[4][256] = {};

  void Add(const unsigned char* data, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++by_lane[0][data[i]];
      ++by_lane[1][data[i + 1]];
      ++by_lane[2][data[i + 2]];
      ++by_lane[3][data[i + 3]];
    }
    for (; i < n; ++i) ++by_lane[0][data[i]];
  }
  std::uint32_t operator[](int b) const {
    return by_lane[0][b] + by_lane[1][b] + by_lane[2][b] + by_lane[3][b];
  }
};

// True when the `counts` of n bytes leave a code for single bytes no room
// to save more than kMaxLiteralGainBits: what n bytes of 8 bits cost less
// the entropy bound n * H of any such code.
bool FlatByteCounts(const ByteCounts& counts, std::size_t n) {
  const std::array<double, kCountLogTable>& count_logs = CountLogs();
  double sum = 0;  // sum of c * log2(c)
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t c = counts[b];
    if (c < kCountLogTable) {
      sum += count_logs[c];
    } else {
      sum += c * std::log2(static_cast<double>(c));
    }
  }
  const double size = static_cast<double>(n);
  const double entropy_bits = size * std::log2(size) - sum;
  return 8 * size - entropy_bits <= kMaxLiteralGainBits;
}

// A quick look at a part of a chunk, by its `counts` of n bytes, to pass
// text and the like on to the compressor at once: true when some byte
// values are much more frequent than others, so that the chance of two
// bytes being equal is above 1/128 (Renyi entropy below 7 bits; random
// bytes have 8).
bool SkewedBytes(const ByteCounts& counts, std::size_t n) {
  std::uint64_t squares = 0;
  for (int b = 0; b < 256; ++b) {
    const std::uint64_t c = counts[b];
    squares += c * c;
  }
  return squares * 128 > std::uint64_t{n} * n;
}

// The hash tables of the two repeat tests below, kept by a compressor from
// one chunk to the next. A slot counts only when it carries the current
// test's generation, so that no table has to be cleared before each test
// (which cost more than looking at a small file did).
struct RepeatTables {
  static constexpr int kHashBits = 12;
  // ShortRepeats: the generation (16 bits), the position + 1 (16) and the
  // 4 bytes there (32).
  std::array<std::uint64_t, 1u << kHashBits> short_slots{};
  std::uint64_t short_generation = 0;
  // RepeatsWithinWindow: the generation (14 bits), the position + 1 (18).
  static constexpr int kWindowPositionBits = 18;
  std::array<std::uint32_t, 1u << kHashBits> window_slots{};
  std::uint32_t window_generation = 0;

  std::uint64_t NextShortGeneration() {
    if (++short_generation == (1u << 16)) {
      short_slots.fill(0);
      short_generation = 1;
    }
    return short_generation;
  }
  std::uint32_t NextWindowGeneration() {
    if (++window_generation == (1u << (32 - kWindowPositionBits))) {
      window_slots.fill(0);
      window_generation = 1;
    }
    return window_generation;
  }
};
static_assert(kChunkSize < (std::size_t{1} << RepeatTables::kWindowPositionBits));

// True when `data` holds a string of 8 bytes or more that also occurs in
// the 32 KiB before it and, so that the test stays cheap, spans enough of
// it (some 280 bytes) to be seen: the positions that are multiples of 16
// are noted by the hash of the 8 bytes there, those that are multiples of
// 17 are looked up; a repeat of 272 + 8 bytes or more always lines up one
// of each. Random and compressed data repeat nothing that long. `n` is at
// most kChunkSize.
bool RepeatsWithinWindow(const unsigned char* data, std::size_t n, RepeatTables& tables) {
  constexpr std::size_t kNoteEvery = 16;
  constexpr std::size_t kLookEvery = 17;
  constexpr std::size_t kWindow = std::size_t{32} << 10;
  constexpr int kHashBits = RepeatTables::kHashBits;
  constexpr std::uint32_t kPositionMask = (1u << RepeatTables::kWindowPositionBits) - 1;
  auto hash = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, data + at, sizeof v);
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - kHashBits));
  };
  if (n < 8) return false;
  n = std::min<std::size_t>(n, kPositionMask);
  const std::uint32_t generation = tables.NextWindowGeneration()
                                   << RepeatTables::kWindowPositionBits;
  auto& noted = tables.window_slots;  // generation | position + 1
  const std::size_t last = n - 8;     // the last position with 8 bytes after it
  std::size_t note = 0;
  for (std::size_t look = kLookEvery; look <= last; look += kLookEvery) {
    for (; note < look; note += kNoteEvery)
      noted[hash(note)] = generation | static_cast<std::uint32_t>(note + 1);
    const std::uint32_t slot = noted[hash(look)];
    if ((slot & ~kPositionMask) != generation) continue;
    const std::size_t seen = (slot & kPositionMask) - 1;
    if (look - seen <= kWindow && std::memcmp(data + seen, data + look, 8) == 0) return true;
  }
  return false;
}

// True when `data` holds strings of 4 bytes or more that also occur
// earlier in it, more than a few bytes' worth (n / 128): what a compressor
// could replace by references. Every position is looked up by the hash of
// its 4 bytes in a table of the last position with that hash (and the
// bytes there); a match found is followed to its end and passed over. In n
// bytes of random data such a string turns up by chance about once in
// 2^33 / n^2 tries.
bool ShortRepeats(const unsigned char* data, std::size_t n, RepeatTables& tables) {
  constexpr int kHashBits = RepeatTables::kHashBits;
  constexpr std::size_t kMaxSpan = 0xFFFF;                   // positions are kept in 16 bits
  constexpr std::uint64_t kKeyMask = 0xFFFF0000FFFFFFFFull;  // generation and bytes
  n = std::min(n, kMaxSpan);
  if (n < 8) return false;
  const std::uint64_t generation = tables.NextShortGeneration() << 48;
  auto& last = tables.short_slots;
  const std::size_t allowed = n / 128;
  std::size_t matched = 0;
  for (std::size_t at = 0; at + 4 <= n;) {
    std::uint32_t v;
    std::memcpy(&v, data + at, sizeof v);
    const std::size_t h = (v * 0x9E3779B1u) >> (32 - kHashBits);
    const std::uint64_t slot = last[h];
    last[h] = generation | (std::uint64_t{at + 1} << 32) | v;
    if ((slot & kKeyMask) == (generation | v)) {
      const std::size_t seen = static_cast<std::size_t>((slot >> 32) & 0xFFFF) - 1;
      std::size_t len = 4;
      while (at + len < n && data[seen + len] == data[at + len]) ++len;
      matched += len;
      if (matched > allowed) return true;
      at += len;
    } else {
      ++at;
    }
  }
  return false;
}

}  // namespace

// The compressed form gets room for the worst case of any compressor
// (libdeflate's bound) and what joining adds.
Chunk::Chunk(std::size_t capacity)
    : capacity(capacity),
      input(std::make_unique_for_overwrite<unsigned char[]>(capacity)),
      output_capacity(::libdeflate_deflate_compress_bound(nullptr, capacity) + kJoinSlack),
      output(std::make_unique_for_overwrite<unsigned char[]>(output_capacity)) {}

base::Result<std::size_t> JoinablePiece(unsigned char* stream, std::size_t size) {
  auto layout = ScanDeflate(stream, size);
  if (!layout) return base::Fail(std::move(layout.error()));
  const std::uint64_t block_start = layout->final_block;
  // The bits of the last byte after the stream's end, fewer than 8.
  const unsigned unused = static_cast<unsigned>(std::uint64_t{size} * 8 - layout->end);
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
  RepeatTables repeat_tables;
  libdeflate_compressor* deflater = nullptr;
  z_stream tiny{};
  bool tiny_ready = false;
};

ChunkCompressor::ChunkCompressor() : state_(std::make_unique<State>()) {}

ChunkCompressor::~ChunkCompressor() {
  if (state_->deflater) ::libdeflate_free_compressor(state_->deflater);
  if (state_->tiny_ready) ::deflateEnd(&state_->tiny);
}

bool ChunkCompressor::TryStored(Chunk& chunk) {
  chunk.error.reset();
  chunk.stored = false;
  chunk.output_size = 0;
  chunk.crc = ::libdeflate_crc32(0, chunk.data(), chunk.size);
  if (chunk.size >= kTinyChunk && LooksIncompressible(chunk)) {
    // Written from the data as it is (ZipWriter::WriteStored): the
    // compressed form's room stays untouched. Stored blocks end on a byte
    // boundary, and the last is final only when asked: already joinable.
    chunk.stored = true;
    chunk.output_size = StoredBlocksSize(chunk.size);
    return true;
  }
  chunk.checked = true;
  return false;
}

void ChunkCompressor::Compress(Chunk& chunk) {
  if (!chunk.checked && TryStored(chunk)) return;
  chunk.checked = false;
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
      chunk.error =
          base::Error(std::string("deflate: ") + (s.tiny.msg ? s.tiny.msg : "output does not fit"));
      return;
    }
    chunk.output_size = room - s.tiny.avail_out;
  }
  if (chunk.final) return;

  auto joinable = JoinablePiece(chunk.output.get(), chunk.output_size);
  if (!joinable) {
    chunk.error = std::move(joinable.error());
    chunk.output_size = 0;
    return;
  }
  chunk.output_size = *joinable;
}

// Data that does not compress (images, archives, compressed fonts and
// pages) is stored, at the speed of a copy, when all of these hold:
//  - a sample from the middle of the chunk (1/32 of it, at least 1 KiB)
//    repeats next to nothing of itself in strings of 4 bytes or more
//    (ShortRepeats), which is all a compressor could shorten once the byte
//    counts are flat; compressing the sample for real to see costs as
//    much as storing some 20 times its size;
//  - the byte counts of the whole chunk leave a code for single bytes no
//    more than a few dozen bytes to save (FlatByteCounts), less than what
//    it costs to describe one;
//  - nothing in the chunk of a few hundred bytes or more repeats within
//    deflate's 32 KiB window (RepeatsWithinWindow).
// Text and most binaries fail the byte counts at once; the first and the last
// catch data whose bytes look random but repeat, near (the sample) or far. The
// test depends only on the chunk's bytes, so pieces stay the same whatever the
// worker.
bool ChunkCompressor::LooksIncompressible(Chunk& chunk) {
  const std::size_t n = chunk.size;
  if (n < kStoredTestMin) return false;
  // Text fails on a part of it, before the whole is counted; the part's
  // counts are the start of the whole chunk's.
  const unsigned char* data = chunk.data();
  const std::size_t part = std::min(n, kStoredTestPart);
  const std::size_t part_start = (n - part) / 2;
  ByteCounts counts;
  counts.Add(data + part_start, part);
  if (SkewedBytes(counts, part)) return false;
  counts.Add(data, part_start);
  counts.Add(data + part_start + part, n - part_start - part);
  if (!FlatByteCounts(counts, n)) return false;
  RepeatTables& tables = state_->repeat_tables;
  if (RepeatsWithinWindow(data, n, tables)) return false;
  const std::size_t sample = std::min(n, std::max(kStoredTestMin, n / 32));
  return !ShortRepeats(data + (n - sample) / 2, sample, tables);
}

std::string Chunk::Piece() const {
  if (!stored) return std::string(deflated());
  std::string piece;
  piece.reserve(output_size);
  ForEachStoredPart(input.get(), size, final, [&](std::string_view part) {
    piece.append(part);
    return true;
  });
  return piece;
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

// A worker is woken for every second chunk queued, not for each: with
// small files waking one costs as much as its work. Whoever waits for a
// chunk wakes them all first, so no chunk waits for long.
void CompressorPool::Submit(Chunk* chunk) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    chunk->done = false;
    chunk->checked = false;
    queue_.push_back(chunk);
    wake = queue_.size() >= 2;
  }
  if (wake) work_ready_.notify_one();
}

// A thread that waits for a chunk takes queued ones meanwhile (one such
// thread at a time, with the pool's spare compressor) and does what needs
// no deflate compressor: it fills them, and a chunk that goes stored is
// then done; one to compress goes back to the head of the queue for a
// worker (so the spare compressor never needs deflate's memory). It sleeps
// when none is left to take: on a tree of small compressed files it would
// otherwise be woken for nearly every one, each taking less time than
// waking a thread. Where chunks must be compressed, helping holds up the
// thread that walks and writes for little, so after a chunk handed back it
// sleeps through the next kHelpBackoff chances. Asleep, it says which chunk
// it waits for, so that a worker wakes it only when that one is done.
bool CompressorPool::Done(const Chunk* chunk, bool wait) {
  std::unique_lock lock(mutex_);
  while (wait && !chunk->done) {
    // Workers may be asleep with chunks queued (Submit wakes one for every
    // second chunk only).
    if (!queue_.empty()) work_ready_.notify_all();
    auto next = std::find_if(queue_.begin(), queue_.end(), [](Chunk* c) { return !c->checked; });
    const bool can_help = next != queue_.end() && !helping_;
    if (can_help && help_backoff_ > 0) {
      --help_backoff_;
    } else if (can_help) {
      Chunk* taken = *next;
      queue_.erase(next);
      helping_ = true;
      lock.unlock();
      if (!helper_) helper_ = std::make_unique<ChunkCompressor>();
      const bool finished = Prepare(*taken, *helper_);
      lock.lock();
      helping_ = false;
      if (finished) {
        MarkDone(taken);
      } else {
        help_backoff_ = kHelpBackoff;
        queue_.push_front(taken);
        work_ready_.notify_one();
      }
      continue;
    }
    // Two waiters at once (not the packager's case) are woken for every
    // chunk, until none is left.
    awaited_ = waiting_++ == 0 ? chunk : nullptr;
    work_done_.wait(lock, [&] { return chunk->done; });
    if (--waiting_ > 0) awaited_ = nullptr;
  }
  return chunk->done;
}

void CompressorPool::Process(Chunk& chunk, ChunkCompressor& compressor) {
  if (chunk.filler == nullptr || chunk.filler->Fill(chunk)) compressor.Compress(chunk);
}

bool CompressorPool::Prepare(Chunk& chunk, ChunkCompressor& compressor) {
  ChunkFiller* filler = std::exchange(chunk.filler, nullptr);
  if (filler != nullptr && !filler->Fill(chunk)) return true;
  return compressor.TryStored(chunk);
}

void CompressorPool::MarkDone(Chunk* chunk) {
  chunk->done = true;
  if (waiting_ > 0 && (awaited_ == nullptr || awaited_ == chunk)) work_done_.notify_all();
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
    Process(*chunk, compressor);
    std::lock_guard lock(mutex_);
    MarkDone(chunk);
  }
}

}  // namespace skyvane::packager
