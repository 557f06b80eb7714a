/*
 * Reads zip archives whose contents are not to be relied on: it checks them against limits and
 * unpacks them into a directory. ZipReader::Open loads the central directory into a list of
 * entries, and Read then streams one entry's content in chunks to a sink while checking its size
 * and CRC. VerifyZip reads everything and keeps nothing; ExtractZip checks all names first and
 * then writes the files. Declared sizes are limited on opening and real output is counted again in
 * produced_, which adds up over all reads of one reader.
 */
#include "zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "fs_util.h"

namespace skyvane::emulator {

namespace {

using base::Error;
using base::Fail;
using base::Result;

// These are the values as Le32 returns them, so the bytes in the file stand in reverse: 0x04034b50
// is 50 4b 03 04.
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kChunk = 64 * 1024;

// The bytes are combined one by one, so neither alignment nor the machine's byte order matters: 34
// 12 gives 0x1234.
std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const unsigned char* p) {
  // Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Le32(p)) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

// Reads exactly `len` bytes at `offset`.
Result<void> ReadAt(int fd, std::uint64_t offset, void* buf, std::size_t len) {
  std::size_t got = 0;
  if (int err = base::PreadFull(fd, buf, len, offset, got); err != 0) {
    return Fail(std::string("read archive: ") + std::strerror(err));
  }
  if (got < len) return Fail("archive is truncated");
  return {};
}

}  // namespace

bool ZipEntry::IsDirectory() const { return !name.empty() && name.back() == '/'; }

// The high byte of made_by names the system that wrote the entry, and 3 is Unix. Only then do the
// upper 16 bits of the attributes hold a Unix mode: 0xA1FF0000 gives 0120777, a symbolic link.
bool ZipEntry::IsSymlink() const {
  return (made_by >> 8) == 3 && ((external_attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Returns 0 when the entry wasn't made on Unix, which ExtractZip treats as not executable.
// Attributes 0x81ED0000 hold 0100755, and the mask leaves 0755.
std::uint32_t ZipEntry::UnixMode() const {
  if ((made_by >> 8) != 3) return 0;
  return (external_attributes >> 16) & 07777;
}

// On success there is at least one component; ExtractZip depends on that when it calls
// parts.back() and computes parts.size() - 1.
Result<std::vector<std::string>> SplitEntryName(std::string_view name) {
  if (name.empty()) return Fail("archive has an entry with an empty name");
  // The names later reach system calls as C strings, where "a\0b" would quietly become "a".
  if (name.find('\0') != std::string_view::npos) {
    return Fail("archive entry " + base::Quote(name) + " has a NUL byte in its name");
  }
  if (name.find('\\') != std::string_view::npos) {
    return Fail("archive entry " + base::Quote(name) + " has a backslash in its name");
  }
  if (name.front() == '/')
    return Fail("archive entry " + base::Quote(name) + " has an absolute name");
  auto parts = SplitPath(name);
  if (!parts) return Fail("archive entry " + base::Quote(name) + " climbs out with \"..\"");
  if (parts->empty()) return Fail("archive entry " + base::Quote(name) + " names no path");
  return std::move(*parts);
}

Result<ZipReader> ZipReader::Open(const std::string& path, const ZipLimits& limits) {
  ZipReader r;
  r.fd_ = base::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.fd_.valid()) return Fail(base::SysError("open", path, errno));
  struct stat st;
  if (fstat(r.fd_.get(), &st) != 0) return Fail(base::SysError("stat", path, errno));
  // Each range check below measures against this size, taken once when the file is opened.
  r.file_size_ = static_cast<std::uint64_t>(st.st_size);
  r.limit_ = limits.max_total_bytes;
  if (auto ok = r.ReadCentralDirectory(limits); !ok) {
    return Fail(Error::Wrap("archive is not a valid zip", std::move(ok.error())));
  }
  return r;
}

Result<void> ZipReader::ReadCentralDirectory(const ZipLimits& limits) {
  // Also keeps the subtraction of kEndSize from the tail length from wrapping below zero.
  if (file_size_ < kEndSize) return Fail("file too short for a zip archive");
  // The end record sits in the last 22 bytes plus a comment of up to 64 KiB.
  std::size_t tail_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size_, kEndSize + 0xffff));
  std::string tail(tail_len, '\0');
  std::uint64_t tail_start = file_size_ - tail_len;
  if (auto ok = ReadAt(fd_.get(), tail_start, tail.data(), tail_len); !ok) return ok;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::size_t end_pos = std::string::npos;
  // Searches backwards and accepts a signature only if its comment length reaches exactly to the
  // end of the file, so a stray signature inside a comment is normally passed over. With a
  // 100-byte file and no comment, i starts at 79, the first position tested is 78, and 78 + 22 + 0
  // = 100 matches.
  for (std::size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (Le32(t + i) == kEndSig && i + kEndSize + Le16(t + i + 20) == tail_len) {
      end_pos = i;
      break;
    }
  }
  if (end_pos == std::string::npos) return Fail("no end of central directory record");
  const unsigned char* e = t + end_pos;
  std::uint64_t count = Le16(e + 10);
  std::uint64_t cd_size = Le32(e + 12);
  std::uint64_t cd_offset = Le32(e + 16);
  if (Le16(e + 4) != 0 || Le16(e + 6) != 0) return Fail("multi-disk archives are not supported");
  std::uint64_t end_offset = tail_start + end_pos;
  // A field with all bits set means the real value didn't fit and is in the zip64 end record. That
  // record is found through a 20-byte locator directly before the ordinary end record.
  if (count == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
    if (end_offset < 20) return Fail("missing zip64 end record locator");
    unsigned char loc[20];
    if (auto ok = ReadAt(fd_.get(), end_offset - 20, loc, sizeof loc); !ok) return ok;
    if (Le32(loc) != kZip64LocatorSig) return Fail("missing zip64 end record locator");
    std::uint64_t z64_offset = Le64(loc + 8);
    unsigned char z[56];
    // The offset is compared first so that the subtraction can't wrap; adding 56 to an offset near
    // 2^64 would.
    if (z64_offset > file_size_ || file_size_ - z64_offset < sizeof z) {
      return Fail("zip64 end record out of range");
    }
    if (auto ok = ReadAt(fd_.get(), z64_offset, z, sizeof z); !ok) return ok;
    if (Le32(z) != kZip64EndSig) return Fail("bad zip64 end record");
    count = Le64(z + 32);
    cd_size = Le64(z + 40);
    cd_offset = Le64(z + 48);
  }
  if (count > limits.max_entries) {
    return Fail("archive has " + std::to_string(count) + " entries, more than the limit of " +
                std::to_string(limits.max_entries));
  }
  // Both values come from the archive. Besides keeping the read in range, this bounds the
  // allocation below by the size of the file.
  if (cd_offset > file_size_ || cd_size > file_size_ - cd_offset) {
    return Fail("central directory out of range");
  }
  std::string cd(static_cast<std::size_t>(cd_size), '\0');
  if (auto ok = ReadAt(fd_.get(), cd_offset, cd.data(), cd.size()); !ok) return ok;
  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  std::size_t pos = 0;
  std::uint64_t declared = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // 46 bytes is the fixed part of an entry. pos never passes cd.size(), because the check on the
    // variable part below comes before each advance.
    if (cd.size() - pos < 46 || Le32(p + pos) != kCentralSig) {
      return Fail("central directory entry " + std::to_string(i) + " is damaged");
    }
    const unsigned char* h = p + pos;
    ZipEntry entry;
    entry.made_by = Le16(h + 4);
    entry.flags = Le16(h + 8);
    entry.method = Le16(h + 10);
    entry.crc32 = Le32(h + 16);
    entry.compressed_size = Le32(h + 20);
    entry.uncompressed_size = Le32(h + 24);
    std::size_t name_len = Le16(h + 28);
    std::size_t extra_len = Le16(h + 30);
    std::size_t comment_len = Le16(h + 32);
    entry.external_attributes = Le32(h + 38);
    entry.local_header_offset = Le32(h + 42);
    if (cd.size() - pos - 46 < name_len + extra_len + comment_len) {
      return Fail("central directory entry " + std::to_string(i) + " is damaged");
    }
    entry.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // Zip64 extended information: only the fields whose 32-bit value is
    // saturated are present, in this order.
    const unsigned char* x = h + 46 + name_len;
    // Extra data is a series of blocks with a 2-byte id, a 2-byte length and a body. A block that
    // claims to reach past the end stops the scan without failing the entry.
    for (std::size_t xp = 0; xp + 4 <= extra_len;) {
      std::uint16_t id = Le16(x + xp);
      std::size_t len = Le16(x + xp + 2);
      if (xp + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const unsigned char* f = x + xp + 4;
        std::size_t left = len;
        // Consumes eight bytes only for a saturated field. If just the uncompressed size is
        // 0xffffffff, a block of 8 bytes is enough, and the other two calls succeed without
        // reading.
        auto take = [&](std::uint64_t* field) {
          if (*field != 0xffffffff) return true;
          if (left < 8) return false;
          *field = Le64(f);
          f += 8;
          left -= 8;
          return true;
        };
        if (!take(&entry.uncompressed_size) || !take(&entry.compressed_size) ||
            !take(&entry.local_header_offset)) {
          return Fail("archive entry " + base::Quote(entry.name) + " has a short zip64 field");
        }
      }
      xp += 4 + len;
    }
    // Bit 0 of the flags marks encryption.
    if (entry.flags & 1) return Fail("archive entry " + base::Quote(entry.name) + " is encrypted");
    if (entry.method != 0 && entry.method != 8) {
      return Fail("archive entry " + base::Quote(entry.name) + " uses compression method " +
                  std::to_string(entry.method) + " (only stored and deflate are read)");
    }
    if (entry.local_header_offset > file_size_ ||
        entry.compressed_size > file_size_ - entry.local_header_offset) {
      return Fail("archive entry " + base::Quote(entry.name) + " lies outside the file");
    }
    // Each size is cut to one more than the limit, so a huge declared value can't wrap the sum.
    // With a limit of 100 and 60 already counted, a size near 2^64 adds 101, and 161 is refused.
    declared += std::min<std::uint64_t>(entry.uncompressed_size, limits.max_total_bytes + 1);
    if (declared > limits.max_total_bytes) {
      return Fail("archive declares more than " + std::to_string(limits.max_total_bytes) +
                  " bytes of content, beyond the limit");
    }
    entries_.push_back(std::move(entry));
    pos += 46 + name_len + extra_len + comment_len;
  }
  return {};
}

// The sink gets its data before the CRC is known, so after an error the caller must throw away
// what it has received. RunFrontend does this by removing the release directory.
Result<void> ZipReader::Read(const ZipEntry& entry, const Sink& sink) {
  unsigned char lh[30];
  if (auto ok = ReadAt(fd_.get(), entry.local_header_offset, lh, sizeof lh); !ok) return ok;
  if (Le32(lh) != kLocalHeaderSig) {
    return Fail("archive entry " + base::Quote(entry.name) + " has no local header");
  }
  // The name and extra field lengths are taken from the local header, as its extra field may
  // differ in length from the central one. The start of the data follows from these, so the range
  // is checked again.
  std::uint64_t data = entry.local_header_offset + 30 + Le16(lh + 26) + Le16(lh + 28);
  if (data > file_size_ || entry.compressed_size > file_size_ - data) {
    return Fail("archive entry " + base::Quote(entry.name) + " lies outside the file");
  }
  std::uint64_t produced = 0;
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  // Both counters are checked before the bytes go on. An entry that expands too far is thus
  // stopped at the first chunk over its declared size or over the total, not after it has been
  // unpacked whole.
  auto emit = [&](const char* bytes, std::size_t n) -> Result<void> {
    produced += n;
    produced_ += n;
    if (produced > entry.uncompressed_size) {
      return Fail("archive entry " + base::Quote(entry.name) + " expands beyond its declared size");
    }
    if (produced_ > limit_) {
      return Fail("archive expands beyond the limit of " + std::to_string(limit_) + " bytes");
    }
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(n)));
    return sink(std::string_view(bytes, n));
  };

  std::string in(kChunk, '\0');
  std::uint64_t left = entry.compressed_size;
  std::uint64_t offset = data;
  if (entry.method == 0) {
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      if (auto ok = ReadAt(fd_.get(), offset, in.data(), n); !ok) return ok;
      if (auto ok = emit(in.data(), n); !ok) return ok;
      offset += n;
      left -= n;
    }
  } else {
    z_stream zs{};
    // Negative window bits select raw deflate data, as zip entries carry no zlib header or
    // trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Fail("inflate: cannot initialise zlib");
    // Frees zlib's state on every way out, including the early error returns inside the loop.
    struct Ender {
      z_stream* zs;
      ~Ender() { inflateEnd(zs); }
    } ender{&zs};
    std::string out(kChunk, '\0');
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (zs.avail_in == 0) {
        if (left == 0) {
          return Fail("archive entry " + base::Quote(entry.name) + " has truncated deflate data");
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        if (auto ok = ReadAt(fd_.get(), offset, in.data(), n); !ok) return ok;
        offset += n;
        left -= n;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(n);
      }
      // The output buffer is reused on each turn while unread input stays in zs, so one 64 KiB
      // input chunk can produce many output chunks.
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        return Fail("archive entry " + base::Quote(entry.name) + " has damaged deflate data" +
                    (zs.msg ? std::string(": ") + zs.msg : std::string()));
      }
      std::size_t n = out.size() - zs.avail_out;
      if (n > 0) {
        if (auto ok = emit(out.data(), n); !ok) return ok;
      }
    }
  }
  // emit catches only an excess, so missing bytes are found here. For stored entries this also
  // catches a compressed size smaller than the uncompressed one.
  if (produced != entry.uncompressed_size) {
    return Fail("archive entry " + base::Quote(entry.name) + " is shorter than its declared size");
  }
  if (crc != entry.crc32)
    return Fail("archive entry " + base::Quote(entry.name) + " fails its CRC-32 check");
  return {};
}

// Checks content, not names: depth, name length and links are ExtractZip's concern, and RunBuild
// splits the names itself.
Result<std::vector<ZipEntry>> VerifyZip(const std::string& path, const ZipLimits& limits) {
  auto reader = ZipReader::Open(path, limits);
  if (!reader) return Fail(std::move(reader.error()));
  for (const ZipEntry& entry : reader->entries()) {
    if (entry.IsDirectory()) continue;
    auto ok = reader->Read(entry, [&](std::string_view) -> Result<void> {
      // The stop flag is polled once per chunk, so a large entry is given up within about 64 KiB
      // of output.
      if (limits.stop != nullptr && *limits.stop) return Fail("reading stopped");
      return {};
    });
    if (!ok) return Fail(Error::Wrap("archive is not a valid zip", std::move(ok.error())));
  }
  return reader->entries();
}

namespace {

// Opens (creating when `create`) the directory `name` inside `dir` without
// following a link.
// `created` counts the directories made.
Result<base::UniqueFd> OpenSubdir(int dir, const std::string& name, bool create,
                                  std::string_view entry, std::size_t* created) {
  // An existing directory is fine and isn't counted: "a/b/x" and "a/b/y" together create two
  // directories. EEXIST may also mean a file or a link, which the open below sorts out.
  if (create) {
    if (mkdirat(dir, name.c_str(), 0755) == 0) {
      ++*created;
    } else if (errno != EEXIST) {
      return Fail("unpack " + base::Quote(entry) + ": mkdir: " + std::strerror(errno));
    }
  }
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // O_DIRECTORY and O_NOFOLLOW make the open fail when a file or link has the directory's name.
    if (errno == ENOTDIR || errno == ELOOP) {
      return Fail("archive entry " + base::Quote(entry) + " collides with an existing path");
    }
    return Fail("unpack " + base::Quote(entry) + ": " + std::strerror(errno));
  }
  return base::UniqueFd(fd);
}

Result<void> WriteAll(int fd, std::string_view data) {
  if (int err = base::WriteAll(fd, data); err != 0) {
    return Fail(std::string("write: ") + std::strerror(err));
  }
  return {};
}

}  // namespace

// On failure the files written so far stay in target_dir; removing them is up to the caller.
Result<void> ExtractZip(const std::string& zip_path, const std::string& target_dir,
                        const ZipLimits& limits) {
  auto reader = ZipReader::Open(zip_path, limits);
  if (!reader) return Fail(std::move(reader.error()));
  // Every name is checked before anything is written.
  std::vector<std::vector<std::string>> paths;
  for (const ZipEntry& entry : reader->entries()) {
    auto parts = SplitEntryName(entry.name);
    if (!parts) return Fail(std::move(parts.error()));
    // The file name counts as a level, so "a/b/c.txt" has three. The message shows no more than 80
    // bytes of the name.
    if (entry.name.size() > limits.max_name_bytes || parts->size() > limits.max_depth) {
      return Fail("archive entry " + base::Quote(entry.name.substr(0, 80)) + " is longer than " +
                  std::to_string(limits.max_name_bytes) + " bytes or deeper than " +
                  std::to_string(limits.max_depth) + " levels");
    }
    if (entry.IsSymlink()) {
      return Fail("archive entry " + base::Quote(entry.name) +
                  " is a symbolic link; the emulator does not unpack links");
    }
    // One element is added per entry, so paths[i] belongs to entries()[i] in the loop below.
    paths.push_back(std::move(*parts));
  }
  base::UniqueFd root(open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return Fail(base::SysError("open", target_dir, errno));
  std::size_t created = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Needed besides the check in the sink, which isn't called for directories and empty files.
    if (limits.stop != nullptr && *limits.stop) return Fail("unpacking stopped");
    const ZipEntry& entry = reader->entries()[i];
    const std::vector<std::string>& parts = paths[i];
    bool dir_entry = entry.IsDirectory();
    // "css/" and "css/site.css" both need one directory; a file's last component is its own name.
    std::size_t dirs = dir_entry ? parts.size() : parts.size() - 1;
    base::UniqueFd dir;
    int at = root.get();
    for (std::size_t k = 0; k < dirs; ++k) {
      auto sub = OpenSubdir(at, parts[k], true, entry.name, &created);
      if (!sub) return Fail(std::move(sub.error()));
      if (created > limits.max_directories) {
        return Fail("archive creates more than " + std::to_string(limits.max_directories) +
                    " directories, beyond the limit");
      }
      // Moving the new descriptor in closes the parent's, which is no longer needed once the child
      // is open. `at` only borrows a descriptor, so it must be set again right after.
      dir = std::move(*sub);
      at = dir.get();
    }
    if (dir_entry) continue;
    // Only the execute bits matter: 0700 becomes 0755 and 0640 becomes 0644, both before the
    // umask. Set-user-ID and similar bits are dropped.
    mode_t mode = (entry.UnixMode() & 0111) ? 0755 : 0644;
    // O_EXCL refuses to overwrite, so a second entry with the same path fails the whole
    // extraction.
    base::UniqueFd out(openat(at, parts.back().c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) {
      if (errno == EEXIST || errno == ELOOP) {
        return Fail("archive entry " + base::Quote(entry.name) + " collides with an existing path");
      }
      return Fail("unpack " + base::Quote(entry.name) + ": " + std::strerror(errno));
    }
    auto ok = reader->Read(entry, [&](std::string_view chunk) -> Result<void> {
      if (limits.stop != nullptr && *limits.stop) return Fail("unpacking stopped");
      return WriteAll(out.get(), chunk);
    });
    if (!ok) return ok;
    // Closed explicitly because some file systems report a failed write only at close.
    if (out.Close() != 0) return Fail("unpack " + base::Quote(entry.name) + ": close failed");
  }
  return {};
}

}  // namespace skyvane::emulator
