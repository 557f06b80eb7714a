#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/files.h"

namespace skyvane::base {
namespace {

// Only a regular file is written. A named pipe is refused without waiting
// for a reader, and also when one is there, which then gets nothing; a link
// to a device is refused as well, and the device left alone.
TEST(WriteWholeFileTest, RefusesWhatIsNotARegularFile) {
  enum class Setup { kPipe, kPipeWithReader, kLinkToDevice };
  static const struct {
    const char* name;
    const char* file;
    Setup setup;
  } kCases[] = {
      {"named pipe", "pipe", Setup::kPipe},
      {"named pipe with a reader", "read-pipe", Setup::kPipeWithReader},
      {"link to /dev/null", "null", Setup::kLinkToDevice},
  };
  test::ScratchDir scratch;
  for (const auto& c : kCases) {
    const std::string path = scratch / c.file;
    std::optional<test::NamedPipe> fifo;
    UniqueFd reader;
    if (c.setup == Setup::kLinkToDevice) {
      std::filesystem::create_symlink("/dev/null", path);
    } else {
      fifo.emplace(path);
    }
    if (c.setup == Setup::kPipeWithReader) {
      reader = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader.valid()) << c.name;
    }
    for (ExistingMode mode : {ExistingMode::kKeep, ExistingMode::kPrivate}) {
      auto written = WriteWholeFile(path, "data", 0600, mode);
      EXPECT_FALSE(written) << c.name;
      if (!written) {
        EXPECT_EQ(written.error().message(), "open " + path + ": not a regular file") << c.name;
      }
    }
    if (reader.valid()) {
      char buf[8];
      EXPECT_LE(::read(reader.get(), buf, sizeof buf), 0) << c.name;  // nothing came
    }
    if (fifo) {
      EXPECT_FALSE(fifo->waited()) << c.name;
      EXPECT_TRUE(std::filesystem::is_fifo(path)) << c.name;
    }
  }
}

}  // namespace
}  // namespace skyvane::base
