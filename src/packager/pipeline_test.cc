// The archiving pipeline: the same bytes whatever the number of workers,
// files of every size read back intact, the first failure in walk order
// with the entries before it, and a bounded number of chunks in memory.
#include "packager/pipeline.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "packager/packager.h"
#include "packager/test_util.h"

namespace skyvane::packager {
namespace {

using namespace test;

constexpr unsigned kWorkerCounts[] = {1, 2, 8};

// Text that compresses, long enough to span several chunks when asked.
std::string Text(std::size_t n) {
  std::string t;
  t.reserve(n + 64);
  for (unsigned i = 0; t.size() < n; ++i) {
    t += "export const value" + std::to_string(i * 7919 % 100003) + " = compute(" +
         std::to_string(i % 97) + ");\n";
  }
  t.resize(n);
  return t;
}

// Python's zipfile reads every entry in full (checking its CRC-32 at the
// end) and compares it with the file under `root` of the same name; prints
// one line per entry: name, size, "same" or "differs".
constexpr char kCompareWithTree[] = R"PY(
import os, sys, zipfile
archive, root = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(archive) as zf:
    for zi in zf.infolist():
        data = zf.read(zi)
        with open(os.path.join(root, zi.filename), 'rb') as f:
            same = f.read() == data
        print(zi.filename, len(data), 'same' if same else 'differs')
)PY";

// `data` compressed by zlib, as in a .gz file or an image.
std::string Deflated(const std::string& data) {
  uLongf size = ::compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(::compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                        reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
            Z_OK);
  out.resize(size);
  return out;
}

// `unit` over and over, `n` bytes in all.
std::string Repeated(const std::string& unit, std::size_t n) {
  std::string out;
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

// A tree with files on both sides of every chunk boundary.
struct SizedFile {
  const char* name;
  std::string data;
};

std::vector<SizedFile> FixtureFiles() {
  std::vector<SizedFile> files;
  files.push_back({"a-empty", ""});
  files.push_back({"b-small.js", Text(5000)});
  files.push_back({"ba-small-chunk-full", Text(kSmallChunkSize)});
  files.push_back({"bb-small-chunk-one-over", Text(kSmallChunkSize + 1)});
  files.push_back({"c-one-byte-short", Text(kChunkSize - 1)});
  files.push_back({"d-one-chunk", Text(kChunkSize)});
  files.push_back({"e-one-byte-over", Text(kChunkSize + 1)});
  files.push_back({"f-two-chunks", Text(2 * kChunkSize)});
  files.push_back({"g-many-chunks.txt", Text(5 * kChunkSize + 12345)});
  files.push_back({"h-noise.bin", NoiseBytes(3 * kChunkSize + 777)});
  files.push_back({"i-small-noise.bin", NoiseBytes(4000, 7)});
  files.push_back(
      {"j-mixed.bin", Text(kChunkSize / 2) + NoiseBytes(kChunkSize) + Text(kChunkSize)});
  files.push_back({"k-tiny", "x"});
  files.push_back({"l-compressed.gz", Deflated(Text(20 * kChunkSize))});
  files.push_back({"la-noise-repeated.bin", Repeated(NoiseBytes(9000, 11), 2 * kChunkSize + 5)});
  return files;
}

TEST(PackagerPipelineTest, SameBytesWhateverTheWorkersAndReadBackIntact) {
  ScratchDir dir(Tmpdir::kOwn);
  const auto files = FixtureFiles();
  std::string expected_listing;
  for (const auto& f : files) {
    WriteFile(dir / ("proj/" + std::string(f.name)), f.data);
    expected_listing += std::string(f.name) + " " + std::to_string(f.data.size()) + " same\n";
  }
  // Entries in a subdirectory, between the big ones in walk order.
  for (int i = 0; i < 40; ++i) {
    WriteFile(dir / ("proj/m/" + std::to_string(100 + i) + ".txt"), Text(100 + 997 * i));
    expected_listing +=
        "m/" + std::to_string(100 + i) + ".txt " + std::to_string(100 + 997 * i) + " same\n";
  }

  std::string first;
  for (unsigned workers : kWorkerCounts) {
    PipelineStats stats;
    auto archive =
        zipDirToTemp(dir / "proj", base::SystemRandom, {.workers = workers, .stats = &stats});
    ASSERT_TRUE(archive) << workers << ": " << archive.error().message();
    std::string bytes = ReadFile(*archive);
    if (first.empty()) {
      first = bytes;
      // Read back by two independent readers: unzip tests every CRC-32,
      // Python compares every entry with its file.
      auto entries = CheckedEntries(*archive);
      ASSERT_EQ(entries.size(), files.size() + 40);
      for (const auto& e : entries) {
        EXPECT_EQ(e.extract_version, 20u) << e.name;
        // Text shrinks, noise and compressed data grow by little.
        if (e.name == "h-noise.bin") {
          // Stored blocks: three in each full chunk, one in the rest.
          EXPECT_EQ(e.compressed, e.size + 5 * (3 * 3 + 1));
        } else if (e.name.find("noise-repeated") != std::string::npos) {
          EXPECT_LT(e.compressed, e.size / 2) << e.name;
        } else if (e.name.find("noise") != std::string::npos ||
                   e.name.find(".gz") != std::string::npos) {
          EXPECT_LE(e.compressed, e.size + e.size / 100 + 16) << e.name;
        } else if (e.size > 1000) {
          EXPECT_LT(e.compressed, e.size / 2) << e.name;
        }
      }
      auto compared = RunTool({kPython, "-c", kCompareWithTree, *archive, dir / "proj"});
      ASSERT_TRUE(compared.exited_ok()) << compared.err;
      EXPECT_EQ(compared.out, expected_listing);
    } else {
      // Byte for byte: comparing hex dumps would drown the report.
      EXPECT_TRUE(bytes == first) << workers << " workers: the archive differs (" << bytes.size()
                                  << " bytes, " << first.size() << " with 1)";
    }
    // The memory bound: a fixed number of chunks, whatever the tree holds
    // (here files of up to six chunks).
    EXPECT_EQ(stats.chunks, workers + 2) << workers;
    EXPECT_LE(stats.allocated, stats.chunks) << workers;
    EXPECT_LE(stats.most_in_use, stats.chunks) << workers;
    EXPECT_GE(stats.most_in_use, 2u) << workers;
    EXPECT_EQ(stats.small_chunks, kSmallChunksPerWorker * workers) << workers;
    EXPECT_LE(stats.small_allocated, stats.small_chunks) << workers;
    EXPECT_LE(stats.most_small_in_use, stats.small_chunks) << workers;
    EXPECT_GE(stats.most_small_in_use, 1u) << workers;
  }
}

// Python's zlib inflates each "<name>.deflate" in the directory argv[1] as
// one raw deflate stream, which must end exactly where the file does, and
// compares the result with "<name>.raw"; prints one line per stream.
constexpr char kInflateEach[] = R"PY(
import os, sys, zlib
d = sys.argv[1]
for name in sorted(f[:-8] for f in os.listdir(d) if f.endswith('.deflate')):
    stream = open(os.path.join(d, name + '.deflate'), 'rb').read()
    raw = open(os.path.join(d, name + '.raw'), 'rb').read()
    z = zlib.decompressobj(-15)
    try:
        out = z.decompress(stream) + z.flush()
    except zlib.error as e:
        print(name, 'error', e)
        continue
    if not z.eof:
        print(name, 'no final block')
    elif z.unused_data:
        print(name, 'bytes after the end', len(z.unused_data))
    else:
        print(name, 'same' if out == raw else 'differs')
)PY";

// Compresses `data` as the workers do, cut into chunks of `chunk` bytes, the
// last one final, and returns the pieces joined.
std::string JoinedStream(ChunkCompressor& compressor, Chunk& scratch, std::string_view data,
                         std::size_t chunk = kChunkSize) {
  std::string joined;
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    scratch.size = std::min(chunk, data.size() - at);
    std::memcpy(scratch.data(), data.data() + at, scratch.size);
    scratch.final = at + scratch.size == data.size();
    compressor.Compress(scratch);
    EXPECT_FALSE(scratch.error) << scratch.error->message();
    joined += scratch.Piece();
  }
  return joined;
}

// Multi-chunk files joined into one stream from independently compressed
// pieces: Python's zlib reads each back whole, and the pieces the
// workers make for the same data are the same bytes.
TEST(PackagerPipelineTest, JoinedPiecesInflateAsOneStream) {
  ScratchDir dir(Tmpdir::kOwn);
  std::string mixed;
  for (int i = 0; mixed.size() < 4 * kChunkSize; ++i) {
    mixed += i % 3 == 0 ? NoiseBytes(70001, i) : Text(50000 + 1000 * i);
  }
  mixed.resize(4 * kChunkSize + 4321);
  struct Case {
    const char* name;
    std::string data;
  };
  std::vector<Case> cases;
  cases.push_back({"text-exactly-three-chunks", Text(3 * kChunkSize)});
  cases.push_back({"text-last-chunk-one-byte", Text(2 * kChunkSize + 1)});
  cases.push_back({"noise-exactly-two-chunks", NoiseBytes(2 * kChunkSize, 3)});
  cases.push_back({"noise-last-chunk-one-byte", NoiseBytes(2 * kChunkSize + 1, 4)});
  cases.push_back({"mixed-five-chunks", mixed});
  cases.push_back({"zeros-last-chunk-tiny", std::string(3 * kChunkSize + 40, '\0')});

  ChunkCompressor compressor;
  Chunk chunk;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    std::string joined = JoinedStream(compressor, chunk, c.data);
    // Another compressor, used before for other data, makes the same bytes.
    ChunkCompressor other;
    Chunk other_chunk;
    JoinedStream(other, other_chunk, Text(5000) + NoiseBytes(200000, 9));
    EXPECT_TRUE(JoinedStream(other, other_chunk, c.data) == joined) << c.name;
    WriteFile(dir / ("s/" + std::string(c.name) + ".deflate"), joined);
    WriteFile(dir / ("s/" + std::string(c.name) + ".raw"), c.data);
    expected.push_back(std::string(c.name) + " same\n");
  }

  // Short pieces, each followed by a final one: their ends fall on every
  // bit position, so the empty stored block goes both into the last byte's
  // spare bits (4 bytes added) and after it (5 bytes added).
  std::set<std::size_t> added;
  for (std::size_t n = 1; n < 400; n += 7) {
    std::string head = n % 2 ? Text(n * 13) : NoiseBytes(n, n);
    const std::string data = head + Text(300);
    std::string joined = JoinedStream(compressor, chunk, data, head.size());
    chunk.size = head.size();
    std::memcpy(chunk.data(), head.data(), head.size());
    chunk.final = true;
    compressor.Compress(chunk);
    const std::size_t complete = chunk.output_size;
    chunk.final = false;
    std::memcpy(chunk.data(), head.data(), head.size());
    compressor.Compress(chunk);
    added.insert(chunk.output_size - complete);
    const std::string name = "short-" + std::to_string(1000 + n);
    WriteFile(dir / ("s/" + name + ".deflate"), joined);
    WriteFile(dir / ("s/" + name + ".raw"), data);
    expected.push_back(name + " same\n");
  }
  EXPECT_EQ(added, (std::set<std::size_t>{4, 5}));

  auto inflated = RunTool({kPython, "-c", kInflateEach, dir / "s"});
  ASSERT_TRUE(inflated.exited_ok()) << inflated.err;
  // Python lists them sorted by name.
  std::sort(expected.begin(), expected.end());
  std::string listing;
  for (const std::string& line : expected) listing += line;
  EXPECT_EQ(inflated.out, listing);
}

// A chunk's data handed to the pool through a filler that notes the thread
// that filled it and can hold its worker until another chunk is filled.
struct NotingFiller final : ChunkFiller {
  std::string data;
  std::atomic<bool>* filled_flag = nullptr;  // set once this one is filled
  std::atomic<bool>* hold_until = nullptr;   // waited for, 20 s at most
  std::thread::id filled_by;

  bool Fill(Chunk& chunk) override {
    filled_by = std::this_thread::get_id();
    std::memcpy(chunk.data(), data.data(), data.size());
    chunk.size = data.size();
    chunk.final = true;
    if (filled_flag) filled_flag->store(true);
    for (int i = 0; hold_until && !hold_until->load() && i < 20000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// The thread that waits for a chunk fills queued ones itself and finishes
// those that go stored, while the only worker is held up; one that must be
// compressed goes back to the worker. Every result is what compressing the
// chunk directly gives.
TEST(PackagerPipelineTest, AWaitingThreadFillsQueuedChunksAndFinishesStoredOnes) {
  struct Case {
    const char* name;
    std::string data;
    bool stored;
  };
  const Case cases[] = {
      {"noise", NoiseBytes(20000, 21), true},
      {"more noise", NoiseBytes(kSmallChunkSize, 22), true},
      {"text", Text(20000), false},
  };
  for (const Case& c : cases) {
    std::atomic<bool> started{false};
    std::atomic<bool> filled{false};
    CompressorPool pool(1);
    // The worker takes the first chunk (woken by the second queued) and
    // waits there until the waiting thread has filled the third.
    Chunk blocker(kSmallChunkSize);
    NotingFiller blocking;
    blocking.data = Text(3000);
    blocking.filled_flag = &started;
    blocking.hold_until = &filled;
    blocker.filler = &blocking;
    pool.Submit(&blocker);
    Chunk queued(kSmallChunkSize);
    NotingFiller queued_filler;
    queued_filler.data = NoiseBytes(5000, 23);
    queued.filler = &queued_filler;
    pool.Submit(&queued);
    for (int i = 0; !started.load() && i < 20000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(started.load()) << c.name;
    Chunk chunk(kSmallChunkSize);
    NotingFiller noting;
    noting.data = c.data;
    noting.filled_flag = &filled;
    chunk.filler = &noting;
    pool.Submit(&chunk);
    ASSERT_TRUE(pool.Done(&chunk, true)) << c.name;
    ASSERT_TRUE(pool.Done(&blocker, true)) << c.name;
    ASSERT_TRUE(pool.Done(&queued, true)) << c.name;
    EXPECT_EQ(queued_filler.filled_by, std::this_thread::get_id()) << c.name;
    EXPECT_TRUE(queued.stored) << c.name;
    EXPECT_EQ(noting.filled_by, std::this_thread::get_id()) << c.name;
    EXPECT_NE(blocking.filled_by, std::this_thread::get_id()) << c.name;
    EXPECT_FALSE(chunk.error) << c.name;
    EXPECT_EQ(chunk.stored, c.stored) << c.name;

    Chunk direct(kSmallChunkSize);
    std::memcpy(direct.data(), c.data.data(), c.data.size());
    direct.size = c.data.size();
    direct.final = true;
    ChunkCompressor compressor;
    compressor.Compress(direct);
    EXPECT_EQ(chunk.crc, direct.crc) << c.name;
    EXPECT_TRUE(chunk.Piece() == direct.Piece()) << c.name;
    EXPECT_EQ(chunk.crc, ::crc32(0, reinterpret_cast<const Bytef*>(c.data.data()), c.data.size()))
        << c.name;
  }
}

// Random-looking 4-byte words drawn at random from a vocabulary of 4096 in
// which every byte value is as frequent: the byte counts are flat and no 8
// bytes repeat close by, yet most words repeat within deflate's window,
// which a compressor shortens.
std::string RandomWords(std::size_t n) {
  std::mt19937 random(11);
  std::string vocabulary;
  for (int round = 0; round < 64; ++round) {
    for (int b = 0; b < 256; ++b) vocabulary += static_cast<char>(b);
  }
  std::shuffle(vocabulary.begin(), vocabulary.end(), random);
  std::uniform_int_distribution<std::size_t> word(0, vocabulary.size() / 4 - 1);
  std::string out;
  while (out.size() < n) out.append(vocabulary, word(random) * 4, 4);
  out.resize(n);
  return out;
}

// Data that does not compress goes as stored blocks (5 bytes of header for
// every 65535 bytes begun), never larger than libdeflate at the same level
// would make it by more than those headers; data that compresses, even
// just a little or only far apart, is compressed.
TEST(PackagerPipelineTest, IncompressibleChunksAreStoredNoLargerThanCompressedPlusHeaders) {
  std::string half_text = Text(kChunkSize / 2) + NoiseBytes(kChunkSize / 2, 5);
  std::string few_symbols = NoiseBytes(kChunkSize, 6);
  for (char& c : few_symbols) c = static_cast<char>(static_cast<unsigned char>(c) % 200);
  std::string far_repeat = NoiseBytes(kChunkSize, 8);
  far_repeat.replace(90000, 400, far_repeat, 70000, 400);  // 400 bytes again, 20000 on
  struct Case {
    const char* name;
    std::string data;
    bool stored;
  } cases[] = {
      {"noise", NoiseBytes(kChunkSize, 1), true},
      {"noise-small-file", NoiseBytes(5000, 2), true},
      {"noise-odd-size", NoiseBytes(kChunkSize - 3, 3), true},
      {"text", Text(kChunkSize), false},
      {"half-text-half-noise", half_text, false},
      {"noise-of-200-byte-values", few_symbols, false},
      {"noise-repeated-near", Repeated(NoiseBytes(1500, 7), kChunkSize), false},
      {"noise-repeated-far", Repeated(NoiseBytes(20000, 7), kChunkSize), false},
      {"noise-with-one-far-repeat", far_repeat, false},
      {"random-words", RandomWords(kChunkSize), false},
  };
  libdeflate_compressor* level5 = ::libdeflate_alloc_compressor(5);
  ASSERT_NE(level5, nullptr);
  ChunkCompressor compressor;
  Chunk chunk;
  std::string reference(::libdeflate_deflate_compress_bound(nullptr, kChunkSize), '\0');
  for (const Case& c : cases) {
    const std::size_t n = c.data.size();
    const std::size_t headers = 5 * ((n + 65534) / 65535);
    const std::size_t compressed =
        ::libdeflate_deflate_compress(level5, c.data.data(), n, reference.data(), reference.size());
    for (bool final : {true, false}) {
      chunk.size = n;
      std::memcpy(chunk.data(), c.data.data(), n);
      chunk.final = final;
      compressor.Compress(chunk);
      ASSERT_FALSE(chunk.error) << c.name;
      const std::string out = chunk.Piece();
      // A stored block starts with its final bit and block type 00.
      const bool stored = out.size() == n + headers && (out[0] & 6) == 0;
      EXPECT_EQ(stored, c.stored) << c.name << ", final " << final;
      EXPECT_LE(out.size(), compressed + headers + (final ? 0 : 5)) << c.name;
      if (stored) {
        // The final bit only on the last block of a file's last chunk.
        for (std::size_t at = 0; at < out.size(); at += 5 + 65535) {
          const bool last = at + 5 + 65535 >= out.size();
          EXPECT_EQ(out[at], final && last ? 1 : 0) << c.name << " at " << at;
        }
      }
    }
  }
  ::libdeflate_free_compressor(level5);
}

// A stream that is not a complete deflate stream cannot be made a piece.
TEST(PackagerPipelineTest, JoinablePieceRejectsBrokenStreams) {
  ChunkCompressor compressor;
  Chunk chunk;
  const std::string text = Text(100000);
  chunk.size = text.size();
  std::memcpy(chunk.data(), text.data(), text.size());
  chunk.final = true;
  compressor.Compress(chunk);
  ASSERT_FALSE(chunk.error);
  std::string complete(chunk.deflated());

  std::string cut = complete.substr(0, complete.size() - 3) + std::string(8, '\0');
  EXPECT_FALSE(JoinablePiece(reinterpret_cast<unsigned char*>(cut.data()), complete.size() - 3));
  std::string trailing = complete + std::string(8, 'x');
  EXPECT_FALSE(
      JoinablePiece(reinterpret_cast<unsigned char*>(trailing.data()), complete.size() + 3));
  std::string garbage = "\x07\xff\xff\xff" + std::string(8, '\0');  // block type 3
  EXPECT_FALSE(JoinablePiece(reinterpret_cast<unsigned char*>(garbage.data()), 4));
  std::string good = complete + std::string(8, '\0');
  auto joined = JoinablePiece(reinterpret_cast<unsigned char*>(good.data()), complete.size());
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_GE(*joined, complete.size() + 4);
  EXPECT_LE(*joined, complete.size() + 5);
}

// A file that cannot be opened in the middle of a tree, after files that
// keep the workers busy: the error is that file's, and the partial archive
// holds every entry before it (its own header last, with no data), finished
// and readable, the same whatever the number of workers.
TEST(PackagerPipelineTest, FailureInTheMiddleReportsTheFirstInWalkOrder) {
  ScratchDir dir(Tmpdir::kOwn);
  WriteFile(dir / "proj/a.txt", Text(3000));
  WriteFile(dir / "proj/b-big.txt", Text(3 * kChunkSize + 5));
  WriteFile(dir / "proj/c-noise.bin", NoiseBytes(2 * kChunkSize));
  WriteFile(dir / "proj/d.txt", Text(20000));
  WriteFile(dir / "proj/e-secret", "s", 0);
  WriteFile(dir / "proj/f-big.txt", Text(2 * kChunkSize));
  MakeSymlink("missing", dir / "proj/g-gone");  // a second failure, later
  WriteFile(dir / "proj/h.txt", "h");
  const std::string root = dir / "proj";

  std::string first;
  for (unsigned workers : kWorkerCounts) {
    auto result = RunInChild(
        [&] { return Describe(zipDirToTemp(root, base::SystemRandom, {.workers = workers})); },
        {.respect_permissions = true, .file_size_limit = {}});
    ASSERT_TRUE(result) << workers << ": the child did not finish";
    EXPECT_EQ(*result, "error zip directory: open " + root + "/e-secret: Permission denied")
        << workers;
    auto left = NamesIn(dir.tmp(), "skyvane-");
    ASSERT_EQ(left.size(), 1u) << workers;
    const std::string archive = dir.tmp() + "/" + left[0];
    auto entries = CheckedEntries(archive);
    EXPECT_EQ(Names(entries), Split("a.txt,b-big.txt,c-noise.bin,d.txt,e-secret")) << workers;
    if (!entries.empty()) {
      EXPECT_EQ(entries.back().size, 0u) << workers;
    }
    std::string bytes = ReadFile(archive);
    if (first.empty()) {
      first = bytes;
    } else {
      EXPECT_TRUE(bytes == first) << workers << " workers: the partial archive differs";
    }
    ::unlink(archive.c_str());
  }
}

// Files that hold other than their size says, as the kernel's do: what
// /proc shows says 0 and may hold megabytes, so the worker that reads it as
// a small file finds more and the rest is read after it; what /sys shows
// says a page and holds a few bytes. Both are archived whole, as read
// independently, whatever the number of workers.
TEST(PackagerPipelineTest, FilesHoldingOtherThanTheirSizeAreReadToTheEnd) {
  int tried = 0;
  for (const char* path : {"/proc/kallsyms", "/sys/devices/system/cpu/online"}) {
    const std::string expected = ReadFile(path);
    struct stat st;
    if (expected.empty() || expected.starts_with("<cannot open") || ::stat(path, &st) != 0 ||
        static_cast<std::size_t>(st.st_size) == expected.size()) {
      continue;  // not on this system, or not of this kind
    }
    ++tried;
    for (unsigned workers : kWorkerCounts) {
      auto archive = zipDirToTemp(path, base::SystemRandom, {.workers = workers});
      ASSERT_TRUE(archive) << path << ", " << workers << ": " << archive.error().message();
      auto entries = CheckedEntries(*archive);
      ASSERT_EQ(entries.size(), 1u) << path << ", " << workers;
      EXPECT_EQ(entries[0].size, expected.size()) << path << ", " << workers;
      auto extracted = RunTool({"unzip", "-p", *archive});  // the one entry's data
      EXPECT_TRUE(extracted.exited_ok()) << path << ", " << workers << ": " << extracted.err;
      EXPECT_TRUE(extracted.out == expected) << path << ", " << workers;
      ::unlink(archive->c_str());
    }
  }
  if (tried == 0) GTEST_SKIP() << "no file of either kind here";
}

// A failure of writing the archive while workers still hold chunks: the
// write error is reported, nothing hangs, and what was written stays.
TEST(PackagerPipelineTest, WriteFailureWithChunksInFlight) {
  ScratchDir dir(Tmpdir::kOwn);
  // Several chunks, and more than the file may hold on its own.
  WriteFile(dir / "proj/a.bin", NoiseBytes(std::max<std::size_t>(4 * kChunkSize, 2 << 20)));
  for (int i = 0; i < 20; ++i)
    WriteFile(dir / ("proj/b" + std::to_string(i)), NoiseBytes(50000, i));
  for (unsigned workers : kWorkerCounts) {
    ScriptedRandom random{{40 + workers}};
    auto result = RunInChild(
        [&] { return Describe(zipDirToTemp(dir / "proj", random.source(), {.workers = workers})); },
        {.respect_permissions = false, .file_size_limit = 1536 * 1024});
    ASSERT_TRUE(result) << workers << ": the child did not finish";
    const std::string name = "skyvane-" + std::to_string(40 + workers) + ".zip";
    EXPECT_EQ(*result, "error zip directory: write " + dir.tmp() + "/" + name + ": File too large")
        << workers;
    struct stat st;
    ASSERT_EQ(::stat((dir.tmp() + "/" + name).c_str(), &st), 0) << workers;
    EXPECT_EQ(st.st_size, 1536 * 1024) << workers;
  }
}

}  // namespace
}  // namespace skyvane::packager
