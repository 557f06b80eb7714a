// Feeds every saved input of every fuzz target to its body: the seeds in
// fuzz/corpus/<target>/ and the inputs that once failed in
// fuzz/regressions/<target>/. A broken property aborts with its condition
// and the input's path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace skyvane::fuzz {

// Names the target in test output rather than dumping its bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsOf(const std::string& target) {
  std::vector<fs::path> inputs;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(SKYVANE_SOURCE_DIR) / "fuzz" / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().filename().string().front() != '.') {
        inputs.push_back(e.path());
      }
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

class FuzzRegressionTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzRegressionTest, SavedInputsKeepTheirProperties) {
  const Target& target = GetParam();
  const std::vector<fs::path> inputs = InputsOf(target.name);
  // A target without seeds would pass without running.
  ASSERT_FALSE(inputs.empty()) << "no saved inputs for " << target.name;
  for (const fs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    SetCurrentInput(path.string());
    EXPECT_EQ(target.fn(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
        << path;
  }
  SetCurrentInput("");
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressionTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace skyvane::fuzz
