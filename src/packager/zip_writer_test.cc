#include "packager/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "packager/test_util.h"

namespace skyvane::packager {
namespace {

using namespace test;

struct Item {
  EntryInfo info;
  std::string data;
};

// Built field by field: GCC 12 warns falsely about nested braced
// initialisers of these structs.
Item MakeItem(std::string name, std::uint32_t mode, std::time_t mtime, std::string data) {
  Item item;
  item.info.name = std::move(name);
  item.info.mode = mode;
  item.info.mtime = mtime;
  item.info.expected_size = data.size();
  item.data = std::move(data);
  return item;
}

// `data` as one raw deflate stream at the writer's level, for WriteDeflated.
std::string Deflated(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(::deflateInit2(&z, 5, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(::deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  ::deflateEnd(&z);
  return out;
}

// Compresses `data` into the open entry of `zip`.
base::Result<void> WriteData(ZipWriter& zip, std::string_view data) {
  const auto crc =
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return zip.WriteDeflated(Deflated(data), static_cast<std::uint32_t>(crc), data.size(), true);
}

// Writes `items` with a ZipWriter into `path`, the archive starting at
// `start` in the file (the bytes before it left to someone else, as a
// self-extracting stub would have them).
void WriteArchive(const std::string& path, const std::vector<Item>& items,
                  std::uint64_t start = 0) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET), static_cast<off_t>(start));
  ZipWriter zip(fd.get(), path);
  for (const Item& item : items) {
    ASSERT_TRUE(zip.BeginEntry(item.info)) << item.info.name;
    ASSERT_TRUE(WriteData(zip, item.data)) << item.info.name;
  }
  auto finished = zip.Finish();
  ASSERT_TRUE(finished) << finished.error().message();
}

std::uint32_t Le16(std::string_view bytes, std::uint64_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

TEST(ZipWriterTest, Utf8FlagFollowsTheName) {
  static const struct {
    const char* name;
    const char* entry;
    bool utf8;
  } kCases[] = {
      {"plain", "src/main.ts", false},
      {"right brace is the last plain byte", "a}b", false},
      {"tilde", "a~b", true},
      {"delete", "a\x7f", true},
      {"backslash", "a\\b", true},
      {"control character", "tab\there", true},
      {"accented letters", "caf\xc3\xa9/d\xc3\xa9j\xc3\xa0", true},
      {"four-byte sequence", "\xf0\x9f\x93\xa6.txt", true},
      {"invalid byte", "caf\xe9", false},
      {"overlong slash", "a\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
  };
  ScratchDir dir(Tmpdir::kOwn);
  std::vector<Item> items;
  for (const auto& c : kCases) items.push_back(MakeItem(c.entry, 0100644, 1700000000, "x"));
  const std::string path = dir / "names.zip";
  WriteArchive(path, items);

  auto entries = CheckedEntries(path);
  ASSERT_EQ(entries.size(), std::size(kCases));
  const std::string bytes = ReadFile(path);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& c = kCases[i];
    const auto& e = entries[i];
    EXPECT_EQ(e.name, c.entry) << c.name;
    EXPECT_EQ((e.flags & 0x800) != 0, c.utf8) << c.name;
    EXPECT_EQ(Le16(bytes, e.offset + 6), e.flags) << c.name << ": local and central flags differ";
  }
}

TEST(ZipWriterTest, TimesAreUtcAndClampedToTheFormat) {
  static const struct {
    const char* name;
    std::time_t mtime;
    const char* dos;    // as Python reads the MS-DOS fields
    const char* xtime;  // the extended timestamp
  } kCases[] = {
      {"ordinary", 1700000000, "2023-11-14 22:13:20", "1700000000"},
      {"two-second steps", 1700000001, "2023-11-14 22:13:20", "1700000001"},
      {"first MS-DOS second", 315532800, "1980-1-1 0:0:0", "315532800"},
      {"before 1980", 0, "1980-1-1 0:0:0", "0"},
      {"before 1970", -86400, "1980-1-1 0:0:0", "0"},
      {"long before 1970", -4354819200, "1980-1-1 0:0:0", "0"},
      {"last signed 32-bit second", 2147483647, "2038-1-19 3:14:6", "2147483647"},
      {"first second past it", 2147483648, "2038-1-19 3:14:8", "2147483648"},
      {"last unsigned 32-bit second", 4294967295, "2106-2-7 6:28:14", "4294967295"},
      {"first second past it, 2106", 4294967296, "2106-2-7 6:28:16", "4294967295"},
      {"after 2107", 4354819200, "2107-12-31 23:59:58", "4294967295"},
  };
  // A zone far from UTC, so that a conversion to local time shows.
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  ::setenv("TZ", "XST-5:30", 1);
  ::tzset();

  ScratchDir dir(Tmpdir::kOwn);
  std::vector<Item> items;
  for (const auto& c : kCases) items.push_back(MakeItem(c.name, 0100644, c.mtime, ""));
  const std::string path = dir / "times.zip";
  WriteArchive(path, items);
  auto entries = CheckedEntries(path);

  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  ASSERT_EQ(entries.size(), std::size(kCases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].dos_time, kCases[i].dos) << kCases[i].name;
    EXPECT_EQ(entries[i].xtime, kCases[i].xtime) << kCases[i].name;
  }
}

// The central directory's records wait in memory, each name kept as what
// differs from the name before it: names that share all, part or none of
// the previous one, and long names, come back whole with their fields.
TEST(ZipWriterTest, CentralDirectoryKeepsNamesAndFields) {
  const std::string long_name = "deep/" + std::string(300, 'x');
  const std::string longer_name = "deep/" + std::string(3000, 'y');
  const std::vector<std::string> names = {
      "dir/", "dir/a",           "dir/ab",  "dir/a",         "dir/ab/c/d/e.txt", "dir/b",
      "d",    "other/Ã©tÃ©.txt", long_name, long_name + "z", longer_name,        "z",
  };
  ScratchDir dir(Tmpdir::kOwn);
  std::vector<Item> items;
  for (std::size_t i = 0; i < names.size(); ++i) {
    items.push_back(MakeItem(names[i], i % 2 == 0 ? 0100644 : 0100755,
                             static_cast<std::time_t>(1700000000 + 86400 * i),
                             std::string(i * 1000, static_cast<char>('a' + i))));
  }
  const std::string path = dir / "names.zip";
  WriteArchive(path, items);

  auto entries = CheckedEntries(path);
  ASSERT_EQ(entries.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]) << i;
    EXPECT_EQ(entries[i].attributes >> 16, i % 2 == 0 ? 0100644u : 0100755u) << i;
    EXPECT_EQ(entries[i].size, i * 1000) << i;
    EXPECT_EQ(entries[i].xtime, std::to_string(1700000000 + 86400 * i)) << i;
    if (i > 0) {
      EXPECT_GT(entries[i].offset, entries[i - 1].offset) << i;
    }
  }
}

// The classic end record counts entries in 16 bits, 0xFFFF meaning "see the
// Zip64 end record".
TEST(ZipWriterTest, Zip64EndRecordForManyEntries) {
  static const struct {
    const char* name;
    int count;
    bool zip64;
  } kCases[] = {
      {"largest classic count", 0xFFFE, false},
      {"count needs Zip64", 0xFFFF, true},
  };
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    std::vector<Item> items;
    for (int i = 0; i < c.count; ++i) {
      items.push_back(MakeItem("f" + std::to_string(100000 + i), 0100644, 1700000000, ""));
    }
    const std::string path = dir / "many.zip";
    WriteArchive(path, items);

    auto entries = CheckedEntries(path);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(c.count)) << c.name;
    EXPECT_EQ(entries.back().name, "f" + std::to_string(100000 + c.count - 1)) << c.name;
    const std::string bytes = ReadFile(path);
    const std::size_t end = bytes.size() - 22;
    EXPECT_EQ(Le16(bytes, end + 10), static_cast<std::uint32_t>(c.count)) << c.name;
    // The Zip64 end record (56 bytes) and its locator (20) precede it.
    EXPECT_EQ(bytes.substr(end - 20, 4) == "PK\x06\x07", c.zip64) << c.name;
    EXPECT_EQ(bytes.substr(end - 76, 4) == "PK\x06\x06", c.zip64) << c.name;
  }
}

// Local headers past 4 GiB: their offsets go into Zip64 extra fields, the
// central directory's into the Zip64 end record. The archive starts 5 GiB
// into a sparse file, so that nothing big has to be compressed.
TEST(ZipWriterTest, Zip64OffsetsPast4GiB) {
  ScratchDir dir(Tmpdir::kOwn);
  const std::uint64_t start = std::uint64_t{5} << 30;
  const std::string path = dir / "far.zip";
  std::vector<Item> items(2);
  items[0].info = {"a.txt", 0100644, 1700000000, 5};
  items[0].data = "first";
  items[1].info = {"b.txt", 0100600, 1700000000, 6};
  items[1].data = "second";
  WriteArchive(path, items, start);

  auto entries = CheckedEntries(path);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(entries[0].offset, start);
  EXPECT_GT(entries[1].offset, start);
  for (const auto& e : entries) EXPECT_EQ(e.extract_version, 45u) << e.name;
  EXPECT_EQ(entries[0].data, "first");
  EXPECT_EQ(entries[1].data, "second");
  EXPECT_EQ(entries[1].attributes, 0100600u << 16);

  auto listing = RunTool({"bsdtar", "-tf", path});
  EXPECT_TRUE(listing.exited_ok()) << listing.err;
  EXPECT_EQ(listing.out, "a.txt\nb.txt\n");
}

TEST(ZipWriterTest, WriteFailureIsReportedAndSticks) {
  base::UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ZipWriter zip(fd.get(), "/dev/full");
  ASSERT_TRUE(zip.BeginEntry({"noise", 0100644, 0, 0}));  // still in the buffer
  const std::string expected = "write /dev/full: No space left on device";
  auto written = WriteData(zip, NoiseBytes(64 * 1024));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), expected);
  auto next = zip.BeginEntry({"more", 0100644, 0, 0});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), expected);
  auto finished = zip.Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), expected);
}

}  // namespace
}  // namespace skyvane::packager
