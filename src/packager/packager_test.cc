#include "packager/packager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "packager/path.h"
#include "packager/pipeline.h"
#include "packager/test_util.h"

namespace skyvane::packager {
namespace {

using namespace test;

constexpr std::time_t kTime = 1700000000;  // 2023-11-14 22:13:20 UTC

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::uint64_t Le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::string Replace(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

TEST(PackagerTest, OneFileArchiveHasExactlyTheseBytes) {
  ScratchDir dir(Tmpdir::kOwn);
  WriteFile(dir / "proj/hello.txt", "hello, world\n", 0644);
  SetMtime(dir / "proj/hello.txt", kTime);

  auto archive = zipDirToTemp(dir / "proj");
  ASSERT_TRUE(archive) << archive.error().message();

  static const unsigned char kArchive[] = {
      // local header
      0x50, 0x4b, 0x03, 0x04,  // signature
      0x14, 0x00,              // version needed: 2.0
      0x08, 0x00,              // flags: data descriptor
      0x08, 0x00,              // method: deflate
      0xaa, 0xb1, 0x6e, 0x57,  // 22:13:20, 2023-11-14
      0x00, 0x00, 0x00, 0x00,  // CRC-32: in the descriptor
      0x00, 0x00, 0x00, 0x00,  // compressed size: likewise
      0x00, 0x00, 0x00, 0x00,  // uncompressed size: likewise
      0x09, 0x00,              // name length
      0x09, 0x00,              // extra length
      'h', 'e', 'l', 'l', 'o', '.', 't', 'x', 't', 0x55, 0x54, 0x05, 0x00, 0x01, 0x00, 0xf1, 0x53,
      0x65,  // extended timestamp
      // "hello, world\n", raw deflate at level 5
      0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x28, 0xcf, 0x2f, 0xca, 0x49, 0xe1, 0x02, 0x00,
      // data descriptor
      0x50, 0x4b, 0x07, 0x08,  // signature
      0x53, 0x74, 0x24, 0xf4,  // CRC-32
      0x0f, 0x00, 0x00, 0x00,  // compressed size
      0x0d, 0x00, 0x00, 0x00,  // uncompressed size
      // central directory header
      0x50, 0x4b, 0x01, 0x02,  // signature
      0x14, 0x03,              // made by: Unix, 2.0
      0x14, 0x00,              // version needed: 2.0
      0x08, 0x00,              // flags
      0x08, 0x00,              // method
      0xaa, 0xb1, 0x6e, 0x57,  // time and date
      0x53, 0x74, 0x24, 0xf4,  // CRC-32
      0x0f, 0x00, 0x00, 0x00,  // compressed size
      0x0d, 0x00, 0x00, 0x00,  // uncompressed size
      0x09, 0x00,              // name length
      0x09, 0x00,              // extra length
      0x00, 0x00,              // comment length
      0x00, 0x00,              // disk number
      0x00, 0x00,              // internal attributes
      0x00, 0x00, 0xa4, 0x81,  // external attributes: 0100644 << 16
      0x00, 0x00, 0x00, 0x00,  // local header offset
      'h', 'e', 'l', 'l', 'o', '.', 't', 'x', 't', 0x55, 0x54, 0x05, 0x00, 0x01, 0x00, 0xf1, 0x53,
      0x65,
      // end of central directory
      0x50, 0x4b, 0x05, 0x06,  // signature
      0x00, 0x00, 0x00, 0x00,  // disk numbers
      0x01, 0x00, 0x01, 0x00,  // entries on this disk, in all
      0x40, 0x00, 0x00, 0x00,  // central directory size
      0x4f, 0x00, 0x00, 0x00,  // central directory offset
      0x00, 0x00,              // comment length
  };
  EXPECT_EQ(Hex(ReadFile(*archive)),
            Hex({reinterpret_cast<const char*>(kArchive), sizeof kArchive}));
  auto entries = CheckedEntries(*archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "hello, world\n");
}

TEST(PackagerTest, WalksInByteOrderAndLeavesOutExcludedDirectories) {
  ScratchDir dir(Tmpdir::kOwn);
  const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 60000; ++i) t += "line " + std::to_string(i * 7919 % 1000) + "\n";
    return t;
  }();
  static const struct {
    const char* path;
    const char* data;
  } kFiles[] = {
      {"b0.txt", "b0"},
      {"b/c.txt", "c"},
      {"a.txt", "a"},
      {"Z.txt", "Z"},
      {".env", "SECRET=1"},
      {".git", "gitdir: ../main/.git/worktrees/proj"},  // a file, not a directory
      {"Node_Modules/x.js", "x"},                       // names compare with case
      {"x/y/z/node_modules/deep.js", "no"},             // excluded three levels down
      {"x/y/z/keep.txt", "keep"},
      {"x/.git/HEAD", "no"},
      {"src/.next/cache", "no"},
      {"src/__pycache__/m.pyc", "no"},
      {".skyvane/state", "no"},
      {"\xc3\xa9t\xc3\xa9.txt", "summer"},  // sorts after every ASCII name
  };
  for (const auto& f : kFiles) WriteFile(dir / ("proj/" + std::string(f.path)), f.data);
  WriteFile(dir / "proj/big.txt", text);
  MakeDir(dir / "proj/empty");
  MakeSymlink("../a.txt", dir / "proj/lib/node_modules");  // a link is not a directory

  auto archive = zipDirToTemp(dir / "proj");
  ASSERT_TRUE(archive) << archive.error().message();
  auto entries = CheckedEntries(*archive);
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{".env", ".git", "Node_Modules/x.js", "Z.txt", "a.txt",
                                      "b/c.txt", "b0.txt", "big.txt", "lib/node_modules",
                                      "x/y/z/keep.txt", "\xc3\xa9t\xc3\xa9.txt"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.flags & 0x8, 0x8u) << e.name;
    EXPECT_EQ(e.create_system, 3u) << e.name;
    EXPECT_EQ(e.create_version, 20u) << e.name;
    EXPECT_EQ(e.extract_version, 20u) << e.name;
    std::string expected = e.name == "big.txt" ? text : e.name == "lib/node_modules" ? "a" : "";
    for (const auto& f : kFiles) {
      if (e.name == f.path) expected = f.data;
    }
    EXPECT_EQ(e.data, expected) << e.name;
    // Level 5 of zlib's scale: tiny files get the same bytes as zlib makes
    // there; larger ones are compressed by libdeflate at its level 5, which
    // comes out within a hair of zlib's size.
    ASSERT_TRUE(e.level5_size) << e.name;
    if (e.size < 64) {
      EXPECT_EQ(e.compressed, *e.level5_size) << e.name;
    } else {
      EXPECT_LE(e.compressed, *e.level5_size + *e.level5_size / 100) << e.name;
      EXPECT_GE(e.compressed + *e.level5_size / 20, *e.level5_size) << e.name;
    }
  }
}

TEST(PackagerTest, RootCases) {
  static const struct {
    const char* name;
    std::function<void(const ScratchDir&)> make;
    const char* root;
    const char* entries;       // expected names, comma-separated
    const char* data;          // of the first entry
    std::uint32_t attributes;  // of the first entry, 0: not checked
  } kCases[] = {
      {"empty directory", [](const ScratchDir& d) { MakeDir(d / "proj"); }, "proj", "", "", 0},
      {"only excluded directories",
       [](const ScratchDir& d) {
         WriteFile(d / "proj/.git/HEAD", "x");
         WriteFile(d / "proj/node_modules/m/index.js", "x");
       },
       "proj", "", "", 0},
      {"root named like an excluded directory",
       [](const ScratchDir& d) { WriteFile(d / ".next/server.js", "x"); }, ".next", "", "", 0},
      {"root is a regular file", [](const ScratchDir& d) { WriteFile(d / "file", "bytes", 0640); },
       "file", ".", "bytes", 0100640u << 16},
      {"root is a link to a regular file",
       [](const ScratchDir& d) {
         WriteFile(d / "real", "target bytes", 0750);
         MakeSymlink("real", d / "proj");
       },
       "proj", ".", "target bytes", 0100750u << 16},
  };
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    c.make(dir);
    auto archive = zipDirToTemp(dir / c.root);
    ASSERT_TRUE(archive) << c.name << ": " << archive.error().message();
    auto entries = CheckedEntries(*archive);
    EXPECT_EQ(Names(entries), Split(c.entries)) << c.name;
    if (entries.empty()) {
      EXPECT_EQ(ReadFile(*archive).size(), 22u) << c.name;  // the end record alone
    } else {
      EXPECT_EQ(entries[0].data, c.data) << c.name;
      EXPECT_EQ(entries[0].attributes, c.attributes) << c.name;
    }
  }
}

TEST(PackagerTest, ModesAndReadOnlyBit) {
  static const struct {
    const char* name;
    mode_t mode;
    std::uint32_t attributes;
    const char* listed;  // as zipinfo shows it
  } kCases[] = {
      {"rw-r--r--", 0644, 0100644u << 16, "-rw-r--r--"},
      {"rwxr-xr-x", 0755, 0100755u << 16, "-rwxr-xr-x"},
      {"rw-------", 0600, 0100600u << 16, "-rw-------"},
      {"r--r--r--", 0444, (0100444u << 16) | 1, "-r--r--r--"},
      {"r-x------", 0500, (0100500u << 16) | 1, "-r-x------"},
      {"-w--w--w-", 0222, 0100222u << 16, "--w--w--w-"},
      {"set-user-ID", 04755, 0104755u << 16, "-rwsr-xr-x"},
      {"set-group-ID", 02750, 0102750u << 16, "-rwxr-s---"},
      {"sticky", 01644, 0101644u << 16, "-rw-r--r-T"},
  };
  ScratchDir dir(Tmpdir::kOwn);
  for (const auto& c : kCases) WriteFile(dir / ("proj/" + std::string(c.name)), "x", c.mode);
  auto archive = zipDirToTemp(dir / "proj");
  ASSERT_TRUE(archive) << archive.error().message();

  auto entries = CheckedEntries(*archive);
  auto listing = RunTool({"zipinfo", *archive});
  ASSERT_TRUE(listing.exited_ok()) << listing.err;
  for (const auto& c : kCases) {
    auto e =
        std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.name == c.name; });
    ASSERT_NE(e, entries.end()) << c.name;
    EXPECT_EQ(e->attributes, c.attributes) << c.name;
    std::string line = std::string(c.listed) + "  2.0 unx";
    std::size_t at = listing.out.find(line);
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << listing.out;
    EXPECT_EQ(
        listing.out.substr(listing.out.find('\n', at) - std::strlen(c.name), std::strlen(c.name)),
        c.name)
        << listing.out;
  }
}

// A link to a file is stored as a regular file under the link's name and
// time, with the target's permissions and bytes, so that extractors recreate
// a file and not a link.
TEST(PackagerTest, LinkToFileIsStoredAsRegularFile) {
  ScratchDir dir(Tmpdir::kOwn);
  WriteFile(dir / "proj/data.bin", "the data", 0751);
  SetMtime(dir / "proj/data.bin", kTime);
  MakeSymlink("data.bin", dir / "proj/alias");
  SetMtime(dir / "proj/alias", kTime + 1000);
  WriteFile(dir / "outside.txt", "from outside", 0604);
  MakeSymlink("../../outside.txt", dir / "proj/sub/up");

  auto archive = zipDirToTemp(dir / "proj");
  ASSERT_TRUE(archive) << archive.error().message();
  auto entries = CheckedEntries(*archive);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"alias", "data.bin", "sub/up"}));
  EXPECT_EQ(entries[0].attributes, 0100751u << 16);
  EXPECT_EQ(entries[0].xtime, std::to_string(kTime + 1000));
  EXPECT_EQ(entries[0].data, "the data");
  EXPECT_EQ(entries[2].attributes, 0100604u << 16);

  const struct {
    const char* name;
    std::vector<std::string> args;  // the output directory is appended
  } kExtractors[] = {
      {"unzip", {"unzip", "-q", *archive, "-d"}},
      {"bsdtar", {"bsdtar", "-xf", *archive, "-C"}},
  };
  for (const auto& x : kExtractors) {
    std::string out = dir / x.name;
    MakeDir(out);
    auto args = x.args;
    args.push_back(out);
    auto run = RunTool(args);
    ASSERT_TRUE(run.exited_ok()) << x.name << ": " << run.start_error << run.out << run.err;
    for (const auto& [rel, data] :
         {std::pair<std::string, std::string>{"alias", "the data"}, {"sub/up", "from outside"}}) {
      struct stat st;
      ASSERT_EQ(::lstat((out + "/" + rel).c_str(), &st), 0) << x.name << " " << rel;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << x.name << " " << rel << std::oct << st.st_mode;
      EXPECT_EQ(ReadFile(out + "/" + rel), data) << x.name << " " << rel;
    }
  }
}

// Named pipes, sockets and devices hold nothing to deploy, and opening or
// reading a pipe without a writer would block: they are left out, also when
// a link leads to them. Run in a child so that a hang fails only this test.
TEST(PackagerTest, SpecialFilesAreLeftOutWithoutBlocking) {
  ScratchDir dir(Tmpdir::kOwn);
  WriteFile(dir / "proj/a.txt", "a");
  MakeFifo(dir / "proj/fifo");
  MakeSocket(dir / "proj/sock");
  MakeSymlink("fifo", dir / "proj/to-fifo");
  MakeSymlink("sock", dir / "proj/to-sock");
  MakeSymlink("/dev/null", dir / "proj/to-null");
  WriteFile(dir / "proj/z.txt", "z");

  static const struct {
    const char* name;
    const char* root;
    const char* entries;
  } kCases[] = {
      {"tree with special files", "proj", "a.txt,z.txt"},
      {"root is a named pipe", "proj/fifo", ""},
      {"root is a link to a named pipe", "proj/to-fifo", ""},
  };
  for (const auto& c : kCases) {
    auto result = RunInChild([&] { return Describe(zipDirToTemp(dir / c.root)); });
    ASSERT_TRUE(result) << c.name << ": the child did not finish";
    ASSERT_TRUE(result->starts_with("ok ")) << c.name << ": " << *result;
    EXPECT_EQ(Names(CheckedEntries(result->substr(3))), Split(c.entries)) << c.name;
  }
}

// With TMPDIR inside the tree the walk meets the archive it is writing:
// that file is left out, also when a link leads to it, and nothing else is.
// Run in a child with a bound on file sizes, so that an archive swallowing
// itself fails the test rather than filling the disk.
TEST(PackagerTest, TheArchiveLeavesItselfOut) {
  ScratchDir dir(Tmpdir::kOwn);  // TMPDIR is its "tmp"
  WriteFile(dir / "a.txt", "a");
  WriteFile(dir / "tmp/other.txt", "in TMPDIR, but the project's");
  WriteFile(dir / "tmp/skyvane-1.zip", "named like an archive, but not this one");
  MakeSymlink("tmp/skyvane-7.zip", dir / "self.zip");
  ScriptedRandom random{{1, 7}};

  auto result = RunInChild([&] { return Describe(zipDirToTemp(dir.root(), random.source())); },
                           {.file_size_limit = 16 << 20});
  ASSERT_TRUE(result) << "the child did not finish";
  ASSERT_EQ(*result, "ok " + dir.tmp() + "/skyvane-7.zip");
  EXPECT_EQ(Names(CheckedEntries(dir.tmp() + "/skyvane-7.zip")),
            (std::vector<std::string>{"a.txt", "tmp/other.txt", "tmp/skyvane-1.zip"}));
}

TEST(PackagerTest, FailuresStopTheWalkAndLeaveThePartialArchive) {
  static const struct {
    const char* name;
    std::function<void(const ScratchDir&)> make;
    const char* error;    // {root} stands for the root's path
    const char* entries;  // in the partial archive
  } kCases[] = {
      {"link to a directory",
       [](const ScratchDir& d) {
         WriteFile(d / "proj/a.txt", "a");
         WriteFile(d / "proj/d/x", "x");
         MakeSymlink("d", d / "proj/link");
         WriteFile(d / "proj/z.txt", "z");
       },
       "zip directory: read {root}/link: Is a directory", "a.txt,d/x,link"},
      {"link to nothing",
       [](const ScratchDir& d) {
         WriteFile(d / "proj/a.txt", "a");
         MakeSymlink("missing", d / "proj/gone");
         WriteFile(d / "proj/z.txt", "z");
       },
       "zip directory: open {root}/gone: No such file or directory", "a.txt,gone"},
      {"root is a link to a directory",
       [](const ScratchDir& d) {
         WriteFile(d / "real/a.txt", "a");
         MakeSymlink("real", d / "proj");
       },
       "zip directory: read {root}: Is a directory", "."},
      {"root does not exist", [](const ScratchDir&) {},
       "zip directory: lstat {root}: No such file or directory", ""},
      {"unreadable subdirectory",
       [](const ScratchDir& d) {
         WriteFile(d / "proj/a.txt", "a");
         WriteFile(d / "proj/locked/c.txt", "c");
         ::chmod((d / "proj/locked").c_str(), 0);
         WriteFile(d / "proj/z.txt", "z");
       },
       "zip directory: open {root}/locked: Permission denied", "a.txt"},
      {"unreadable excluded directory",
       [](const ScratchDir& d) {
         WriteFile(d / "proj/a.txt", "a");
         WriteFile(d / "proj/node_modules/m.js", "m");
         ::chmod((d / "proj/node_modules").c_str(), 0);
         WriteFile(d / "proj/z.txt", "z");
       },
       "zip directory: open {root}/node_modules: Permission denied", "a.txt"},
      {"unreadable file",
       [](const ScratchDir& d) {
         WriteFile(d / "proj/a.txt", "a");
         WriteFile(d / "proj/secret", "s", 0);
         WriteFile(d / "proj/z.txt", "z");
       },
       "zip directory: open {root}/secret: Permission denied", "a.txt,secret"},
  };
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    c.make(dir);
    const std::string root = dir / "proj";
    auto result = RunInChild([&] { return Describe(zipDirToTemp(root)); },
                             {.respect_permissions = true, .file_size_limit = {}});
    ASSERT_TRUE(result) << c.name << ": the child did not finish";
    EXPECT_EQ(*result, "error " + Replace(c.error, "{root}", root)) << c.name;
    auto left = NamesIn(dir.tmp(), "skyvane-");
    ASSERT_EQ(left.size(), 1u) << c.name;
    EXPECT_EQ(Names(CheckedEntries(dir.tmp() + "/" + left[0])), Split(c.entries)) << c.name;
  }
}

// Writing the archive can fail at any point; RLIMIT_FSIZE stands in for a
// full disk. An archive that could not be finished is never a success.
TEST(PackagerTest, WriteFailuresAreReported) {
  static const struct {
    const char* name;
    std::size_t noise;  // bytes of incompressible data in the tree
    rlim_t limit;
  } kCases[] = {
      {"while finishing", 0, 64},  // all of a small archive goes out at the end
      {"during the walk", 256 * 1024, 16 * 1024},
  };
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    WriteFile(dir / "proj/a.txt", "hello");
    WriteFile(dir / "proj/noise.bin", NoiseBytes(c.noise));
    ScriptedRandom random{{42}};
    auto result = RunInChild([&] { return Describe(zipDirToTemp(dir / "proj", random.source())); },
                             {.respect_permissions = false, .file_size_limit = c.limit});
    ASSERT_TRUE(result) << c.name << ": the child did not finish";
    EXPECT_EQ(*result,
              "error zip directory: write " + dir.tmp() + "/skyvane-42.zip: File too large")
        << c.name;
    EXPECT_EQ(NamesIn(dir.tmp()), std::vector<std::string>{"skyvane-42.zip"}) << c.name;
  }
}

TEST(PackagerTest, TemporaryFileNames) {
  static const struct {
    const char* name;
    std::vector<std::uint32_t> draws;
    std::vector<std::string> existing;  // in the temporary directory beforehand
    bool missing_dir;
    const char* result;  // {tmp} stands for the temporary directory
    int expected_draws;
  } kCases[] = {
      {"first name free", {7}, {}, false, "ok {tmp}/skyvane-7.zip", 1},
      {"clashes draw again",
       {1, 2, 3},
       {"skyvane-1.zip", "skyvane-2.zip"},
       false,
       "ok {tmp}/skyvane-3.zip",
       3},
      {"gives up after 10000 clashes",
       {5},
       {"skyvane-5.zip"},
       false,
       "error create temp file: open {tmp}/skyvane-*.zip: File exists",
       10000},
      {"no temporary directory",
       {9},
       {},
       true,
       "error create temp file: open {tmp}/skyvane-9.zip: No such file or directory",
       1},
  };
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    MakeDir(dir / "proj");
    for (const auto& name : c.existing) WriteFile(dir.tmp() + "/" + name, "old");
    std::string tmp = dir.tmp();
    if (c.missing_dir) {
      tmp = dir / "missing";
      ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    ScriptedRandom random{c.draws};
    auto result = zipDirToTemp(dir / "proj", random.source());
    EXPECT_EQ(Describe(result), Replace(c.result, "{tmp}", tmp)) << c.name;
    EXPECT_EQ(random.draws, c.expected_draws) << c.name;
    for (const auto& name : c.existing) {
      EXPECT_EQ(ReadFile(dir.tmp() + "/" + name), "old") << c.name << ": " << name;
    }
    if (result) {
      struct stat st;
      ASSERT_EQ(::stat(result->c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
      EXPECT_EQ(NamesIn(dir.tmp()).size(), c.existing.size() + 1) << c.name;
    } else {
      EXPECT_EQ(NamesIn(dir.tmp()).size(), c.existing.size()) << c.name;
    }
  }
}

TEST(PackagerTest, TemporaryDirectoryComesFromTMPDIR) {
  static const struct {
    const char* name;
    const char* tmpdir;  // nullptr: unset
    const char* expected;
  } kCases[] = {
      {"unset", nullptr, "/tmp"},
      {"empty", "", "/tmp"},
      {"set", "/var/scratch", "/var/scratch"},
  };
  ScratchDir dir(Tmpdir::kOwn);  // restores TMPDIR afterwards
  for (const auto& c : kCases) {
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(base::TempDir(), c.expected) << c.name;
  }
}

// Runs the test body in a working directory of its choosing and restores the
// original one afterwards.
class PackagerCwdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(::getcwd(saved_, sizeof saved_), nullptr); }
  void TearDown() override { ASSERT_EQ(::chdir(saved_), 0); }
  char saved_[4096];
};

TEST_F(PackagerCwdTest, RelativePathsAreResolvedAgainstTheWorkingDirectory) {
  ScratchDir dir(Tmpdir::kOwn);
  WriteFile(dir / "proj/a.txt", "a");
  WriteFile(dir / "proj/sub/b.txt", "b");
  ASSERT_EQ(::chdir(dir.root().c_str()), 0);

  static const char* const kPaths[] = {"proj", "proj/", "./proj/sub/..//", "proj/sub/../../proj"};
  for (const char* path : kPaths) {
    auto archive = PackageDir(path);
    ASSERT_TRUE(archive) << path << ": " << archive.error().message();
    EXPECT_EQ(Names(CheckedEntries(*archive)), (std::vector<std::string>{"a.txt", "sub/b.txt"}))
        << path;
  }

  // A working directory that is gone cannot be determined; absolute paths
  // do not need it.
  MakeDir(dir / "gone");
  ASSERT_EQ(::chdir((dir / "gone").c_str()), 0);
  ASSERT_EQ(::rmdir((dir / "gone").c_str()), 0);
  auto relative = PackageDir("proj");
  EXPECT_EQ(Describe(relative), "error resolve path: getcwd: No such file or directory");
  auto absolute = PackageDir(dir / "proj/sub/..");
  ASSERT_TRUE(absolute) << absolute.error().message();
  EXPECT_EQ(Names(CheckedEntries(*absolute)), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

TEST(PackagerPathTest, CleanPath) {
  static const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"./", "."},
      {"/a/b/c/../../..", "/"},
  };
  for (const auto& c : kCases) EXPECT_EQ(CleanPath(c.in), c.out) << "\"" << c.in << "\"";
}

// Times outside 1970 to 2038: the extended timestamp holds the seconds as
// unsigned 32 bits (1970 to 2106-02-07), so a file from before 1970 is
// stored at 0, and one from after 2038 as it is; the MS-DOS fields hold
// 1980 to 2107. Read back by zipinfo and bsdtar (in UTC), and checked in the
// bytes of both headers.
TEST(PackagerTest, TimesBefore1970AndAfter2038) {
  static const struct {
    const char* name;
    std::time_t mtime;
    std::uint32_t stamp;  // the extended timestamp's seconds
    const char* dos;      // the MS-DOS date and time, as Python reads them
    const char* zipinfo;  // as zipinfo -T lists it
    const char* bsdtar;   // as bsdtar -tv lists it
  } kCases[] = {
      {"f1965", -144674704, 0, "1980-1-1 0:0:0", "19700101.000000", "Jan  1  1970"},
      {"f2040", 2222166896, 2222166896, "2040-6-1 12:34:56", "20400601.123456", "Jun  1  2040"},
      {"f2100", 4115536496, 4115536496, "2100-6-1 12:34:56", "21000601.123456", "Jun  1  2100"},
  };
  ScratchDir dir(Tmpdir::kOwn);
  for (const auto& c : kCases) {
    WriteFile(dir / ("proj/" + std::string(c.name)), c.name);
    SetMtime(dir / ("proj/" + std::string(c.name)), c.mtime);
  }
  auto archive = zipDirToTemp(dir / "proj");
  ASSERT_TRUE(archive) << archive.error().message();
  auto entries = CheckedEntries(*archive);
  ASSERT_EQ(entries.size(), std::size(kCases));

  ProcessOptions zipinfo;
  zipinfo.args = {"zipinfo", "-T", *archive};
  zipinfo.env = {{"TZ", "UTC"}};
  ProcessOptions bsdtar = zipinfo;
  bsdtar.args = {"bsdtar", "-tvf", *archive};
  const ProcessResult zipinfo_run = RunProcess(zipinfo);
  const ProcessResult bsdtar_run = RunProcess(bsdtar);
  ASSERT_TRUE(zipinfo_run.exited_ok()) << zipinfo_run.start_error << zipinfo_run.err;
  ASSERT_TRUE(bsdtar_run.exited_ok()) << bsdtar_run.start_error << bsdtar_run.err;
  // The line of each listing that names `name`.
  auto line_of = [](const std::string& listing, std::string_view name) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(" " + std::string(name))) return line;
    }
    return std::string("(no line for ") + std::string(name) + ")";
  };

  const std::string bytes = ReadFile(*archive);
  const std::size_t central = Le(bytes, bytes.size() - 22 + 16, 4);
  std::size_t at = central;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& c = kCases[i];
    const auto& e = entries[i];
    ASSERT_EQ(e.name, c.name);
    EXPECT_EQ(e.xtime, std::to_string(c.stamp)) << c.name;
    EXPECT_EQ(e.dos_time, c.dos) << c.name;
    EXPECT_NE(line_of(zipinfo_run.out, c.name).find(std::string(" ") + c.zipinfo + " "),
              std::string::npos)
        << c.name << "\n"
        << zipinfo_run.out;
    EXPECT_NE(line_of(bsdtar_run.out, c.name).find(std::string(" ") + c.bsdtar + " "),
              std::string::npos)
        << c.name << "\n"
        << bsdtar_run.out;

    // ID 0x5455, 5 bytes: flags 1 (modification time), the seconds.
    std::string field =
        "55540500"
        "01";
    for (int b = 0; b < 4; ++b) field += Hex(std::string(1, static_cast<char>(c.stamp >> (8 * b))));
    const std::size_t name_size = std::strlen(c.name);
    ASSERT_EQ(Le(bytes, e.offset, 4), 0x04034b50u) << c.name;
    ASSERT_EQ(Le(bytes, e.offset + 28, 2), 9u) << c.name;
    EXPECT_EQ(Hex(bytes.substr(e.offset + 30 + name_size, 9)), field) << c.name << ", local";
    ASSERT_EQ(Le(bytes, at, 4), 0x02014b50u) << c.name;
    ASSERT_EQ(Le(bytes, at + 30, 2), 9u) << c.name;
    EXPECT_EQ(Hex(bytes.substr(at + 46 + name_size, 9)), field) << c.name << ", central";
    at += 46 + name_size + 9;
  }
}

// A file that grows while it is archived is taken as it was when opened:
// its local header, written before a byte of it is read, says whether its
// sizes are Zip64, and its data descriptor must agree, for a reader that
// goes front to back without the central directory (bsdtar from a pipe).
// The file grows past 4 GiB (sparse) right after it is opened: the walking
// thread opens a file larger than kSmallChunkSize, or a link, itself and,
// with nothing queued before it, writes the entry's header and reports it
// before reading.
TEST(PackagerTest, FileGrowingPast4GiBIsTakenAsOpened) {
  static const struct {
    const char* name;
    std::size_t size;  // when opened
    bool link;         // reached through a link from outside the tree
  } kCases[] = {
      {"ends inside a chunk", kChunkSize + 1000, false},
      {"ends on a chunk boundary", 2 * kChunkSize, false},
      {"link to a small file", 1000, true},
  };
  const off_t grown = (off_t{1} << 32) + 65536;
  for (const auto& c : kCases) {
    ScratchDir dir(Tmpdir::kOwn);
    const std::string data = NoiseBytes(c.size);
    const std::string file = c.link ? dir / "outside.bin" : dir / "proj/grows";
    WriteFile(file, data);
    if (c.link) MakeSymlink("../outside.bin", dir / "proj/grows");
    bool grew = false;
    PackOptions options;
    options.on_progress = [&](std::uint64_t files, std::uint64_t bytes) {
      if (files == 1 && bytes == 0 && !grew) grew = ::truncate(file.c_str(), grown) == 0;
    };
    auto archive = zipDirToTemp(dir / "proj", base::SystemRandom, options);
    ASSERT_TRUE(archive) << c.name << ": " << archive.error().message();
    ASSERT_TRUE(grew) << c.name;

    // Front to back from a pipe: every entry's data, checked against its
    // data descriptor, and compared with the file as it was when opened.
    const std::string expected = dir / "expected";
    WriteFile(expected, data);
    ProcessOptions stream;
    stream.args = {"bash", "-o", "pipefail", "-c", "bsdtar -xOf - | cmp - \"$0\"", expected};
    stream.input = ReadFile(*archive);
    auto extracted = RunProcess(stream);
    EXPECT_TRUE(extracted.exited_ok())
        << c.name << ": " << extracted.start_error << extracted.out << extracted.err;
    stream.args = {"bsdtar", "-tvf", "-"};
    auto listed = RunProcess(stream);
    EXPECT_TRUE(listed.exited_ok()) << c.name << ": " << listed.start_error << listed.err;
    auto entries = CheckedEntries(*archive);
    ASSERT_EQ(Names(entries), std::vector<std::string>{"grows"}) << c.name;
    EXPECT_EQ(entries[0].size, c.size) << c.name;
    EXPECT_EQ(entries[0].extract_version, 20u) << c.name;
  }
}

// An entry over 4 GiB: Zip64 sizes in the local header's extra field, the
// data descriptor and the central directory. The file is sparse, and zeros
// compress fast; still the slowest test here.
TEST(PackagerSlowTest, EntryOver4GiB) {
  ScratchDir dir(Tmpdir::kOwn);
  const std::uint64_t size = (std::uint64_t{1} << 32) + 5000;
  {
    std::string path = dir / "proj/big.bin";
    WriteFile(path, "head");
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    ::close(fd);
  }
  WriteFile(dir / "proj/small.txt", "small");

  auto archive = PackageDir(dir / "proj");
  ASSERT_TRUE(archive) << archive.error().message();
  auto entries = CheckedEntries(*archive);  // unzip -t reads all 4 GiB
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"big.bin", "small.txt"}));
  EXPECT_EQ(entries[0].size, size);
  EXPECT_EQ(entries[0].extract_version, 45u);
  EXPECT_EQ(entries[1].data, "small");
  EXPECT_EQ(entries[1].extract_version, 20u);

  // The local header announces Zip64 (version 4.5, a Zip64 extra field with
  // both sizes zero), so the data descriptor has 64-bit sizes: a reader that
  // goes front to back without the central directory relies on both.
  int fd = ::open(archive->c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string head(30 + 7 + 20, '\0');
  std::string descriptor(24, '\0');
  const std::uint64_t data_at = 30 + 7 + 20 + 9;
  ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pread(fd, descriptor.data(), descriptor.size(),
                    static_cast<off_t>(data_at + entries[0].compressed)),
            24);
  ::close(fd);
  EXPECT_EQ(Le(head, 4, 2), 45u);
  EXPECT_EQ(Le(head, 28, 2), 20u + 9u);  // extra length
  EXPECT_EQ(Hex(head.substr(37)),
            "0100"
            "1000"
            "0000000000000000"
            "0000000000000000");
  EXPECT_EQ(Le(descriptor, 0, 4), 0x08074b50u);
  EXPECT_EQ(Le(descriptor, 8, 8), entries[0].compressed);
  EXPECT_EQ(Le(descriptor, 16, 8), size);
}

}  // namespace
}  // namespace skyvane::packager
