/*
 * Runs the zip reader on real archives made on the spot by the zip command, Python's zipfile, the
 * project's own packager and a hand-packed Zip64 program. The first two tests unpack a known tree
 * or file and compare the result with its source. The other two craft or patch a bad archive and
 * match part of the error message, so a refusal for some other reason still fails. Table cases
 * share paths inside one ScratchDir, so leftovers that would disturb the next case are removed
 * first.
 */
#include "zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fs_util.h"
#include "packager/packager.h"
#include "test_util.h"

namespace skyvane::emulator {
namespace {

using test::Exists;
using test::MakeZip;
using test::PatchBytes;
using test::ReadFile;
using test::RunPython;
using test::ScratchDir;
using test::WriteFile;

// A project tree with an executable, a text that compresses well and a
// binary-ish one, and an empty directory.
void MakeTree(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/bin").c_str(), 0755);
  mkdir((dir + "/src").c_str(), 0755);
  WriteFile(dir + "/Dockerfile", "FROM scratch\n");
  WriteFile(dir + "/bin/run.sh", "#!/bin/sh\necho run\n");
  chmod((dir + "/bin/run.sh").c_str(), 0755);
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
  WriteFile(dir + "/src/big.txt", text);
  std::string bytes;
  unsigned x = 1;
  for (int i = 0; i < 70000; ++i) {
    // Unsigned overflow wraps, and the fixed seed gives the same bytes on every run. The top byte
    // is used because the low bits of such a generator repeat quickly.
    x = x * 1103515245 + 12345;
    bytes += static_cast<char>(x >> 24);
  }
  WriteFile(dir + "/src/noise.bin", bytes);
}

// Python that builds one deflated entry with every size and the offset
// moved into Zip64 fields, and Zip64 end records.
const char kZip64Program[] = R"(
import sys, struct, zlib
data = b'zip64 content\n' * 100
co = zlib.compressobj(6, zlib.DEFLATED, -15)
c = co.compress(data) + co.flush()
name = b'big/file.txt'
crc = zlib.crc32(data)
lx = struct.pack('<HHQQ', 1, 16, len(data), len(c))
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, 8, 0, 0, crc, 0xffffffff, 0xffffffff,
                    len(name), len(lx)) + name + lx
cx = struct.pack('<HHQQQ', 1, 24, len(data), len(c), 0)
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | 45, 45, 0, 8, 0, 0, crc,
                      0xffffffff, 0xffffffff, len(name), len(cx), 0, 0, 0, 0o100644 << 16,
                      0xffffffff) + name + cx
body = local + c
z64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 1, 1, len(central), len(body))
loc = struct.pack('<IIQI', 0x07064b50, 0, len(body) + len(central), 1)
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0)
open(sys.argv[1], 'wb').write(body + central + z64 + loc + end)
)";

TEST(ZipReaderTest, UnpacksArchivesOfIndependentWriters) {
  ScratchDir tmp;
  std::string tree = tmp / "tree";
  MakeTree(tree);
  // Needs z and sys from the program it is pasted into. It writes files only, so these archives
  // have no directory entries and ExtractZip must make bin and src from the file names.
  std::string py_write =
      "import os\n"
      "for root, dirs, files in sorted(os.walk(sys.argv[2])):\n"
      "  for f in sorted(files):\n"
      "    p = os.path.join(root, f)\n"
      "    z.write(p, os.path.relpath(p, sys.argv[2]))\n";
  // With seekable() false, zipfile cannot go back to complete a local header, so it sets flag bit
  // 3 and writes CRC and sizes after the data.
  std::string unseekable =
      "import io, os, sys, zipfile\n"
      "class Unseekable(io.RawIOBase):\n"
      "  def __init__(s, f): s.f = f\n"
      "  def writable(s): return True\n"
      "  def seekable(s): return False\n"
      "  def write(s, b): return s.f.write(b)\n"
      "z = zipfile.ZipFile(Unseekable(open(sys.argv[1], 'wb')), 'w', zipfile.ZIP_DEFLATED)\n" +
      py_write + "z.close()\n";
  const struct {
    const char* name;
    // Empty runs the unseekable script through RunPython instead. The streamed case pipes through
    // cat so that zip cannot seek in its output.
    std::string command;  // makes tmp/out.zip
    bool descriptors;     // expect data descriptors (flag bit 3)
  } kCases[] = {
      {"zip deflate", "cd " + tree + " && zip -q -r " + (tmp / "out.zip") + " .", false},
      {"zip stored", "cd " + tree + " && zip -q -0 -r " + (tmp / "out.zip") + " .", false},
      {"zip streamed", "cd " + tree + " && zip -q -r - . | cat > " + (tmp / "out.zip"), true},
      {"python zipfile",
       std::string(test::kPython) +
           " -c \"import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', "
           "zipfile.ZIP_DEFLATED)\n" +
           py_write + "z.close()\" " + (tmp / "out.zip") + " " + tree,
       false},
      {"python zipfile unseekable", "", true},
  };
  for (const auto& c : kCases) {
    // zip adds to an archive that already exists, so the previous case's entries would end up in
    // this one.
    unlink((tmp / "out.zip").c_str());
    if (c.command.empty()) {
      ASSERT_TRUE(RunPython(tmp, unseekable, {tmp / "out.zip", tree})) << c.name;
    } else {
      ASSERT_EQ(std::system(c.command.c_str()), 0) << c.name;
    }
    auto reader = ZipReader::Open(tmp / "out.zip", ZipLimits{});
    ASSERT_TRUE(reader) << c.name << ": " << reader.error().message();
    bool any_descriptor = false;
    // Mask 8 is bit 3. This proves that the writer really produced the layout the case is listed
    // for.
    for (const ZipEntry& e : reader->entries()) any_descriptor |= (e.flags & 8) != 0;
    EXPECT_EQ(any_descriptor, c.descriptors) << c.name;

    std::string out = tmp / "out";
    // ExtractZip refuses paths that exist but needs its target directory, so the old output goes
    // and an empty directory takes its place.
    RemoveTree(out);
    mkdir(out.c_str(), 0755);
    auto ok = ExtractZip(tmp / "out.zip", out, ZipLimits{});
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().message();
    for (const char* f : {"Dockerfile", "bin/run.sh", "src/big.txt", "src/noise.bin"}) {
      EXPECT_EQ(ReadFile(out + "/" + f), ReadFile(tree + "/" + f)) << c.name << " " << f;
    }
    struct stat st;
    ASSERT_EQ(stat((out + "/bin/run.sh").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
    ASSERT_EQ(stat((out + "/Dockerfile").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
  }
}

TEST(ZipReaderTest, UnpacksOurOwnPackagerAndZip64) {
  ScratchDir tmp;
  std::string tree = tmp / "tree";
  MakeTree(tree);
  auto archive = packager::PackageDir(tree);
  ASSERT_TRUE(archive) << archive.error().message();
  std::string out = tmp / "out";
  mkdir(out.c_str(), 0755);
  auto ok = ExtractZip(*archive, out, ZipLimits{});
  // Removed before the assertion, since a failed ASSERT returns from the test and would leave the
  // archive behind.
  unlink(archive->c_str());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ReadFile(out + "/src/noise.bin"), ReadFile(tree + "/src/noise.bin"));
  EXPECT_EQ(access((out + "/bin/run.sh").c_str(), X_OK), 0);

  ASSERT_TRUE(RunPython(tmp, kZip64Program, {tmp / "z64.zip"}));
  auto reader = ZipReader::Open(tmp / "z64.zip", ZipLimits{});
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->entries().size(), 1u);
  // 14 bytes times 100. The 32-bit size field holds 0xffffffff, so a reader that ignored the Zip64
  // extra field would report 4294967295; likewise the single entry above is counted only in the
  // Zip64 end record.
  EXPECT_EQ(reader->entries()[0].uncompressed_size, 1400u);
  std::string out64 = tmp / "out64";
  mkdir(out64.c_str(), 0755);
  ASSERT_TRUE(ExtractZip(tmp / "z64.zip", out64, ZipLimits{}));
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "zip64 content\n";
  EXPECT_EQ(ReadFile(out64 + "/big/file.txt"), expected);
}

TEST(ZipReaderTest, RefusesDamagedAndOversizedArchives) {
  ScratchDir tmp;
  // 3 << 20 is 3145728, or 0x00300000, stored little-endian as 00 00 30 00: the pattern that the
  // too-small case finds and turns into 3.
  std::string zeros = "z.writestr('zeros.bin', b'\\0' * (3 << 20))\n";
  const struct {
    const char* name;
    std::string body;                  // python zipfile body; empty: the file is not a zip
    // Both have the same length, so offsets in the file still hold. Strings with NUL bytes need an
    // explicit length. The CRC case stores its text uncompressed so that hello can be found.
    std::string patch_from, patch_to;  // applied to the written file
    // Filled by position: max_entries, then max_total_bytes, with defaults for the rest.
    // Reordering the members of ZipLimits would change what these cases test.
    ZipLimits limits;
    const char* error;
  } kCases[] = {
      {"not a zip",
       "",
       "",
       "",
       {},
       "archive is not a valid zip: no end of central directory record"},
      {"crc mismatch",
       "z.writestr('a.txt', 'hello world', zipfile.ZIP_STORED)",
       "hello",
       "jello",
       {},
       "fails its CRC-32 check"},
      // The central directory says 3 bytes; inflating yields 3 MiB.
      {"declared size too small",
       zeros,
       std::string("\x00\x00\x30\x00", 4),
       std::string("\x03\x00\x00\x00", 4),
       {},
       "expands beyond its declared size"},
      {"declared sizes over the cap",
       zeros,
       "",
       "",
       {20000, 1 << 20},
       "archive declares more than 1048576 bytes of content"},
      {"too many entries",
       "for i in range(30): z.writestr(f'f{i}', 'x')",
       "",
       "",
       {20, 1 << 30},
       "archive has 30 entries, more than the limit of 20"},
      {"encrypted",
       "z.writestr('a.txt', 'secret')",
       std::string("\x14\x00\x00\x00\x08\x00", 6),
       std::string("\x14\x00\x01\x00\x08\x00", 6),
       {},
       "is encrypted"},
  };
  for (const auto& c : kCases) {
    std::string path = tmp / "case.zip";
    if (c.body.empty()) {
      WriteFile(path, "PK this is not an archive at all");
    } else {
      MakeZip(tmp, path, c.body);
    }
    if (!c.patch_from.empty()) PatchBytes(path, c.patch_from, c.patch_to);
    auto verified = VerifyZip(path, c.limits);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_NE(verified.error().message().find(c.error), std::string::npos)
        << c.name << ": " << verified.error().message();
  }
}

TEST(ZipReaderTest, ExtractRefusesHostileEntriesAndWritesNothingOutside) {
  ScratchDir tmp;
  // A sibling of target, so ../outside/rel.txt would land here. It must exist, or an escaping
  // write would fail merely for lack of a directory.
  std::string outside = tmp / "outside";
  mkdir(outside.c_str(), 0755);
  // Names are written as placeholders of the same length and patched, since
  // zip writers clean such names up.
  std::string abs_name = outside + "/abs.txt";
  // Swaps the leading slash for an X: /t/outside/abs.txt becomes Xt/outside/abs.txt. The headers
  // record the name's length, so it must not change.
  std::string abs_placeholder = "X" + abs_name.substr(1);
  const struct {
    const char* name;
    // In the symlink case the link comes first, so an extractor that created it would write the
    // next entry through it into outside.
    std::string body;
    // Empty where the name is written as it stands. In a/../../outside/rel.txt the first ..
    // cancels a and the second leaves the target.
    std::string patch_from, patch_to;
    const char* error;
  } kCases[] = {
      {"absolute name", "z.writestr('" + abs_placeholder + "', 'x')", abs_placeholder, abs_name,
       "has an absolute name"},
      {"dot-dot", "z.writestr('../outside/rel.txt', 'x')", "", "", "climbs out with \"..\""},
      {"dot-dot inside", "z.writestr('a/../../outside/rel.txt', 'x')", "", "", "climbs out"},
      {"backslash", "z.writestr('a_b.txt', 'x')", "a_b.txt", "a\\b.txt", "has a backslash"},
      {"nul byte", "z.writestr('a_b.txt', 'x')", "a_b.txt", std::string("a\0b.txt", 7),
       "has a NUL byte"},
      {"symlink out",
       "i = zipfile.ZipInfo('link')\n"
       "i.create_system = 3\n"
       "i.external_attr = 0o120777 << 16\n"
       "z.writestr(i, '" +
           outside +
           "')\n"
           "z.writestr('link/pwned.txt', 'x')",
       "", "", "is a symbolic link"},
      {"file twice", "z.writestr('dup.txt', 'x')\nz.writestr('dup.txt', 'y')", "", "",
       "collides with an existing path"},
      {"file under a file", "z.writestr('f', 'x')\nz.writestr('f/g', 'y')", "", "",
       "collides with an existing path"},
  };
  for (const auto& c : kCases) {
    std::string path = tmp / "case.zip";
    MakeZip(tmp, path, c.body);
    if (!c.patch_from.empty()) PatchBytes(path, c.patch_from, c.patch_to);
    std::string target = tmp / "target";
    // A failed extraction keeps what it had unpacked, and such a file could make the next case
    // collide instead of failing for its own reason.
    RemoveTree(target);
    mkdir(target.c_str(), 0755);
    auto ok = ExtractZip(path, target, ZipLimits{});
    ASSERT_FALSE(ok) << c.name;
    EXPECT_NE(ok.error().message().find(c.error), std::string::npos)
        << c.name << ": " << ok.error().message();
    EXPECT_FALSE(Exists(abs_name)) << c.name;
    EXPECT_FALSE(Exists(outside + "/rel.txt")) << c.name;
    EXPECT_FALSE(Exists(outside + "/pwned.txt")) << c.name;
  }

  // A link already in the target is never followed.
  std::string target = tmp / "target";
  RemoveTree(target);
  mkdir(target.c_str(), 0755);
  ASSERT_EQ(symlink(outside.c_str(), (target + "/site").c_str()), 0);
  // This name passes every check on names; what must stop the write is opening site without
  // following the link.
  MakeZip(tmp, tmp / "via-link.zip", "z.writestr('site/pwned.txt', 'x')");
  auto ok = ExtractZip(tmp / "via-link.zip", target, ZipLimits{});
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message().find("collides with an existing path"), std::string::npos)
      << ok.error().message();
  EXPECT_FALSE(Exists(outside + "/pwned.txt"));
}

}  // namespace
}  // namespace skyvane::emulator
