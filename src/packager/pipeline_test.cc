// The archiving pipeline: the same bytes whatever the number of workers,
// files of every size read back intact, the first failure in walk order
// with the entries before it, and a bounded number of chunks in memory.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packager/packager.h"
#include "packager/pipeline.h"
#include "packager/test_util.h"

namespace skyvane::packager {
namespace {

using namespace testutil;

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

// A tree with files on both sides of every chunk boundary.
struct SizedFile {
  const char* name;
  std::string data;
};

std::vector<SizedFile> FixtureFiles() {
  std::vector<SizedFile> files;
  files.push_back({"a-empty", ""});
  files.push_back({"b-small.js", Text(5000)});
  files.push_back({"c-one-byte-short", Text(kChunkSize - 1)});
  files.push_back({"d-one-chunk", Text(kChunkSize)});
  files.push_back({"e-one-byte-over", Text(kChunkSize + 1)});
  files.push_back({"f-two-chunks", Text(2 * kChunkSize)});
  files.push_back({"g-many-chunks.txt", Text(5 * kChunkSize + 12345)});
  files.push_back({"h-noise.bin", NoiseBytes(3 * kChunkSize + 777)});
  files.push_back({"i-small-noise.bin", NoiseBytes(4000, 7)});
  files.push_back({"j-mixed.bin", Text(kChunkSize / 2) + NoiseBytes(kChunkSize) + Text(kChunkSize)});
  files.push_back({"k-tiny", "x"});
  return files;
}

TEST(PackagerPipelineTest, SameBytesWhateverTheWorkersAndReadBackIntact) {
  ScratchDir dir;
  const auto files = FixtureFiles();
  std::string expected_listing;
  for (const auto& f : files) {
    WriteFile(dir / ("proj/" + std::string(f.name)), f.data);
    expected_listing += std::string(f.name) + " " + std::to_string(f.data.size()) + " same\n";
  }
  // Entries in a subdirectory, between the big ones in walk order.
  for (int i = 0; i < 40; ++i) {
    WriteFile(dir / ("proj/m/" + std::to_string(100 + i) + ".txt"), Text(100 + 997 * i));
    expected_listing += "m/" + std::to_string(100 + i) + ".txt " + std::to_string(100 + 997 * i) +
                        " same\n";
  }

  std::string first;
  for (unsigned workers : kWorkerCounts) {
    PipelineStats stats;
    auto archive = zipDirToTemp(dir / "proj", SystemRandom, {.workers = workers, .stats = &stats});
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
        // Compressed, not stored: text shrinks, noise grows by little.
        if (e.name.find("noise") != std::string::npos) {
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
      EXPECT_TRUE(bytes == first) << workers << " workers: the archive differs ("
                                  << bytes.size() << " bytes, " << first.size() << " with 1)";
    }
    // The memory bound: a fixed number of chunks, whatever the tree holds
    // (here files of up to six chunks).
    EXPECT_EQ(stats.chunks, workers + 2) << workers;
    EXPECT_LE(stats.allocated, stats.chunks) << workers;
    EXPECT_LE(stats.most_in_use, stats.chunks) << workers;
    EXPECT_GE(stats.most_in_use, 2u) << workers;
  }
}

// A file that cannot be opened in the middle of a tree, after files that
// keep the workers busy: the error is that file's, and the partial archive
// holds every entry before it (its own header last, with no data), finished
// and readable, the same whatever the number of workers.
TEST(PackagerPipelineTest, FailureInTheMiddleReportsTheFirstInWalkOrder) {
  ScratchDir dir;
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
        [&] { return Describe(zipDirToTemp(root, SystemRandom, {.workers = workers})); },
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

// A failure of writing the archive while workers still hold chunks: the
// write error is reported, nothing hangs, and what was written stays.
TEST(PackagerPipelineTest, WriteFailureWithChunksInFlight) {
  ScratchDir dir;
  WriteFile(dir / "proj/a.bin", NoiseBytes(4 * kChunkSize));
  for (int i = 0; i < 20; ++i) WriteFile(dir / ("proj/b" + std::to_string(i)), NoiseBytes(50000, i));
  for (unsigned workers : kWorkerCounts) {
    ScriptedRandom random{{40 + workers}};
    auto result = RunInChild(
        [&] {
          return Describe(zipDirToTemp(dir / "proj", random.source(), {.workers = workers}));
        },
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
