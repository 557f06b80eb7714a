#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "packager/packager.h"
#include "packager/pipeline.h"
#include "packager/test_util.h"

namespace skyvane::packager {
namespace {

using namespace test;

// The packaging reports grow steadily and end at the files and bytes that
// went into the archive, large files reported piece by piece.
TEST(PackagingProgressTest, CountsFilesAndBytesAsTheWalkGoes) {
  ScratchDir dir(Tmpdir::kOwn);
  WriteFile(dir / "proj/a.txt", "hello");
  WriteFile(dir / "proj/big.bin", NoiseBytes(3 * kChunkSize + 17));
  WriteFile(dir / "proj/empty", "");
  WriteFile(dir / "proj/node_modules/x.js", "left out");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  PackOptions options;
  options.on_progress = [&](std::uint64_t files, std::uint64_t bytes) {
    seen.emplace_back(files, bytes);
  };
  auto archive = zipDirToTemp(dir / "proj", base::SystemRandom, options);
  ASSERT_TRUE(archive.has_value()) << Describe(archive);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>{3, 5 + 3 * kChunkSize + 17}));
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].first, seen[i - 1].first);
    EXPECT_GE(seen[i].second, seen[i - 1].second);
  }
  // The big file alone gave four reports of its bytes.
  std::size_t while_big = 0;
  for (const auto& [files, bytes] : seen) while_big += files == 2 && bytes > 5;
  EXPECT_EQ(while_big, 4u);
  EXPECT_EQ(Names(CheckedEntries(*archive)),
            (std::vector<std::string>{"a.txt", "big.bin", "empty"}));
}

}  // namespace
}  // namespace skyvane::packager
