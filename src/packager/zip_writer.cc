/*
 * Turns a series of compressed pieces into a zip archive written front to back, so nothing already
 * written is revisited. Each entry goes through BeginEntry, then WriteDeflated or WriteStored,
 * then EndEntry, and bytes reach the descriptor through Put, which buffers small pieces and keeps
 * offset_ in step. Sizes and CRC-32 are totalled while pieces pass, follow the data in a
 * descriptor, and are packed into packed_ by Record. Finish unpacks those records to write the
 * central directory and must come last. The first failed write is kept in error_ and ends the
 * writer's use.
 */
#include "packager/zip_writer.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/files.h"
#include "base/utf8.h"

namespace skyvane::packager {
namespace {

// Reaches only the deflateInit2 call behind deflateBound; no entry data is compressed with it
// here.
constexpr int kLevel = 5;
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;
// The upper byte of the "made by" field names the host system, 3 for Unix, which tells readers to
// take the upper half of the external attributes as a Unix mode. The lower byte is or'ed in where
// the field is written.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kFlagDataDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodDeflate = 8;
// The classic fields' largest values are their markers for "see Zip64".
constexpr std::uint64_t kMax16 = 0xFFFF;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kTimestampExtraId = 0x5455;
// A final, fixed-Huffman deflate block holding only its end code: what ends
// a stream that is byte-aligned so far (also the whole of an empty one).
constexpr std::string_view kEmptyFinalBlock{"\x03\x00", 2};

// Little-endian field writers.
void Put16(std::string& out, std::uint64_t v) {
  // Higher bits are dropped silently, so a caller whose value may not fit has to clamp it or
  // choose Zip64 first.
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, v & kMax32);
  Put32(out, v >> 32);
}

// Unsigned LEB128: seven bits a byte, low bits first.
void PutVarint(std::string& out, std::uint64_t v) {
  // The top bit of a byte says that another follows: 300 gives 0xAC (its low seven bits, 44, with
  // the top bit set), then 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// Reads back one number from PutVarint and moves `in` past it. `in` must hold the whole number, as
// the loop ends only at a byte below 0x80.
std::uint64_t TakeVarint(std::string_view& in) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return v;
  }
}
std::uint32_t Take32(std::string_view& in) {
  std::uint32_t v = 0;
  // The step through unsigned char matters where char is signed: a byte such as 0xFF would
  // otherwise widen to all ones and overwrite the higher bytes.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(4);
  return v;
}

// Room for the packed records: a block is filled, then another begins.
constexpr std::size_t kRecordBlock = 64 << 10;

// Writes 9 bytes: 2 of ID, 2 of length, 1 of flags and 4 of time. Both headers add a literal 9 to
// their extra-field length for it, so a change in size here has to be made there too.
void PutTimestampExtra(std::string& out, std::uint32_t mtime) {
  Put16(out, kTimestampExtraId);
  Put16(out, 5);
  out += '\x01';  // flags: modification time present
  Put32(out, mtime);
}

// The extended timestamp's seconds as its readers take them: unsigned, so
// 1970 to 2106-02-07 06:28:15. A negative number would come back in 2106 or
// so from some of them.
std::uint32_t TimestampSeconds(std::time_t t) {
  if (t < 0) return 0;
  if (t > static_cast<std::time_t>(kMax32)) return static_cast<std::uint32_t>(kMax32);
  return static_cast<std::uint32_t>(t);
}

// The mode bits in the layout archives use, whatever this system's values.
std::uint32_t PortableMode(std::uint32_t mode) {
  // A type not listed below stays 0, leaving just the permission bits.
  std::uint32_t type = 0;
  switch (mode & S_IFMT) {
    case S_IFREG:
      type = 0100000;
      break;
    case S_IFDIR:
      type = 0040000;
      break;
    case S_IFLNK:
      type = 0120000;
      break;
    case S_IFIFO:
      type = 0010000;
      break;
    case S_IFCHR:
      type = 0020000;
      break;
    case S_IFBLK:
      type = 0060000;
      break;
    case S_IFSOCK:
      type = 0140000;
      break;
  }
  std::uint32_t bits = 0;
  static const struct {
    std::uint32_t local, portable;
  } kBits[] = {
      {S_ISUID, 04000}, {S_ISGID, 02000}, {S_ISVTX, 01000}, {S_IRUSR, 0400},
      {S_IWUSR, 0200},  {S_IXUSR, 0100},  {S_IRGRP, 040},   {S_IWGRP, 020},
      {S_IXGRP, 010},   {S_IROTH, 04},    {S_IWOTH, 02},    {S_IXOTH, 01},
  };
  for (const auto& b : kBits) {
    if (mode & b.local) bits |= b.portable;
  }
  return type | bits;
}

}  // namespace

// Scans to the end even once `needs` is set, because a later malformed sequence still decides
// against the flag: bit 11 promises that the whole name is UTF-8. "a.txt" gives false and "a~b"
// true.
bool NeedsUtf8Flag(std::string_view name) {
  bool needs = false;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c > 0x7D || c == '\\') needs = true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    base::Decoded d = base::DecodeAt(name, i);
    // A size of 0 marks bytes that do not decode; returning here also keeps the loop from standing
    // still on them.
    if (d.size == 0) return false;
    i += d.size;
  }
  return needs;
}

// Packs year since 1980, month and day into 7, 4 and 5 bits, and hour, minute and half-seconds
// into 5, 6 and 5. 2024-03-05 12:30:46 gives date 0x5865 and time 0x63D7, so 0x586563D7. Odd
// seconds are rounded down.
std::uint32_t DosDateTime(std::time_t t) {
  struct tm tm;
  bool ok = ::gmtime_r(&t, &tm) != nullptr;
  // tm_year counts from 1900, so 80 is 1980. A time that gmtime_r cannot convert gets this lowest
  // date as well.
  if (!ok || tm.tm_year < 80) {
    return (((0u << 9) | (1u << 5) | 1u) << 16);  // 1980-01-01 00:00:00
  }
  // Year 207 is 2107, the last that fits seven bits (1980 + 127). The value returned is 2107-12-31
  // 23:59:58.
  if (tm.tm_year > 207) {
    return (((127u << 9) | (12u << 5) | 31u) << 16) | ((23u << 11) | (59u << 5) | 29u);
  }
  std::uint32_t date = (static_cast<std::uint32_t>(tm.tm_year - 80) << 9) |
                       (static_cast<std::uint32_t>(tm.tm_mon + 1) << 5) |
                       static_cast<std::uint32_t>(tm.tm_mday);
  std::uint32_t time = (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
                       (static_cast<std::uint32_t>(tm.tm_min) << 5) |
                       static_cast<std::uint32_t>(tm.tm_sec / 2);
  return (date << 16) | time;
}

// A regular file with mode 0100644 gives 0x81A40000; with 0100444 the owner cannot write, so the
// lowest bit is set too: 0x81240001.
std::uint32_t ExternalAttributes(std::uint32_t mode) {
  std::uint32_t portable = PortableMode(mode);
  std::uint32_t read_only = (portable & 0200) == 0 ? 0x01 : 0;
  return (portable << 16) | read_only;
}

// The buffer starts uninitialised, which is fine because only its first used_ bytes are ever
// written out.
ZipWriter::ZipWriter(int fd, std::string name)
    : fd_(fd),
      name_(std::move(name)),
      offset_(0),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(kBufferSize)) {
  if (off_t at = ::lseek(fd, 0, SEEK_CUR); at > 0) offset_ = static_cast<std::uint64_t>(at);
}

// Releases the compressor only. It does not call Finish, so bytes still in the buffer and the
// central directory are not written unless the caller did.
ZipWriter::~ZipWriter() {
  if (zstream_ready_) ::deflateEnd(&zstream_);
}

// Keeps the first error and returns that one even when handed a later one. Refusals made with
// base::Fail directly, such as an overlong name, are not kept, so the writer can go on after them.
base::Result<void> ZipWriter::Failed(base::Error error) {
  if (!error_) error_ = std::move(error);
  return base::Fail(*error_);
}

// Changes neither used_ nor offset_; callers update them after success.
base::Result<void> ZipWriter::WriteOut(const unsigned char* data, std::size_t size,
                                       const unsigned char* more, std::size_t more_size) {
  // One system call for both parts, as long as the file takes all it is
  // given.
  struct iovec parts[2] = {{const_cast<unsigned char*>(data), size},
                           {const_cast<unsigned char*>(more), more_size}};
  if (int err = base::WriteAllV(fd_, parts, 2); err != 0) {
    return Failed(base::SysError("write", name_, err));
  }
  return {};
}

base::Result<void> ZipWriter::Flush() {
  if (auto written = WriteOut(buffer_.get(), used_); !written) return written;
  used_ = 0;
  return {};
}

// offset_ counts bytes as they are accepted, not as they reach the file, so header offsets are
// right while data still waits in the buffer.
base::Result<void> ZipWriter::Put(std::string_view bytes) {
  // Large pieces go out directly, together with what the buffer holds.
  if (bytes.size() >= kDirectSize) {
    // The buffered bytes go first in the same call; writing the piece ahead of them would break
    // the archive's order.
    if (auto written = WriteOut(buffer_.get(), used_,
                                reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        !written) {
      return written;
    }
    used_ = 0;
    offset_ += bytes.size();
    return {};
  }
  while (!bytes.empty()) {
    // Flushes only when more bytes have to fit. A buffer filled exactly stays until the next Put
    // or Finish, and can then go out together with a large piece.
    if (used_ == kBufferSize) {
      if (auto flushed = Flush(); !flushed) return flushed;
    }
    std::size_t n = std::min(bytes.size(), kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, bytes.data(), n);
    used_ += n;
    offset_ += n;
    bytes.remove_prefix(n);
  }
  return {};
}

base::Result<void> ZipWriter::BeginEntry(const EntryInfo& info) {
  if (error_) return base::Fail(*error_);
  if (finished_) return base::Fail("zip " + name_ + ": archive already finished");
  if (auto ended = EndEntry(); !ended) return ended;
  // Checked after the previous entry is ended and before anything of the new one is written. A
  // refused name therefore leaves a valid archive so far, with no entry open.
  if (info.name.size() > kMax16) {
    return base::Fail("zip " + name_ + ": entry name too long: " + info.name.substr(0, 64) + "...");
  }
  // The compressor is set up once: deflateBound needs its parameters.
  if (!zstream_ready_) {
    // Negative window bits select raw deflate, without zlib's header and trailer, which is the
    // form zip entries hold.
    if (::deflateInit2(&zstream_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Failed(base::Error("deflate " + name_ + ": cannot initialise the compressor"));
    }
    zstream_ready_ = true;
  }

  // The local header cannot be revised once written, so Zip64 sizes are
  // chosen here, from the expected size and the compressor's bound for it.
  bool zip64_sizes = info.expected_size >= kMax32 ||
                     ::deflateBound(&zstream_, static_cast<uLong>(info.expected_size)) >= kMax32;
  Entry entry;
  entry.name = info.name;
  entry.offset = offset_;
  entry.zip64_descriptor = zip64_sizes;
  // A local header starting at 4 GiB or later also asks for 4.5, since its offset will need a
  // Zip64 field in the central directory.
  entry.version_needed = zip64_sizes || offset_ >= kMax32 ? kVersion45 : kVersion20;
  entry.flags = kFlagDataDescriptor | (NeedsUtf8Flag(info.name) ? kFlagUtf8 : 0);
  entry.dos_date_time = DosDateTime(info.mtime);
  entry.mtime = TimestampSeconds(info.mtime);
  entry.attributes = ExternalAttributes(info.mode);

  std::string header;
  Put32(header, kLocalHeaderSig);
  Put16(header, entry.version_needed);
  Put16(header, entry.flags);
  Put16(header, kMethodDeflate);
  Put32(header, entry.dos_date_time);
  Put32(header, 0);  // CRC-32, in the data descriptor
  Put32(header, 0);  // compressed size, likewise
  Put32(header, 0);  // uncompressed size, likewise
  Put16(header, entry.name.size());
  // The Zip64 field takes 20 bytes, 4 of ID and length and 16 of sizes, and the timestamp 9: 29 in
  // all, or 9 without Zip64.
  Put16(header, (zip64_sizes ? 20 : 0) + 9);
  header += entry.name;
  if (zip64_sizes) {
    Put16(header, kZip64ExtraId);
    Put16(header, 16);
    Put64(header, 0);  // uncompressed size, in the data descriptor
    Put64(header, 0);  // compressed size, likewise
  }
  PutTimestampExtra(header, entry.mtime);
  entry_ = std::move(entry);
  entry_open_ = true;
  stream_ended_ = false;
  return Put(header);
}

// Has to agree with the blocks ForEachStoredPart makes, because WriteStored counts this size
// before writing. 0 bytes take 5, 65535 take 65540 (one block) and 65536 take 65546 (two).
std::size_t StoredBlocksSize(std::size_t n) {
  const std::size_t blocks = n == 0 ? 1 : (n + kMaxStoredBlock - 1) / kMaxStoredBlock;
  return n + blocks * kStoredBlockHeaderSize;
}

// For 5 bytes in a final block: 01 05 00 FA FF. Spending a whole byte on the three header bits
// relies on the stream being byte-aligned here, as the format pads up to LEN.
std::array<unsigned char, kStoredBlockHeaderSize> StoredBlockHeader(std::size_t len, bool final) {
  return {static_cast<unsigned char>(final ? 1 : 0), static_cast<unsigned char>(len & 0xFF),
          static_cast<unsigned char>((len >> 8) & 0xFF), static_cast<unsigned char>(~len & 0xFF),
          static_cast<unsigned char>((~len >> 8) & 0xFF)};
}

base::Result<void> ZipWriter::AddPiece(std::uint32_t crc, std::uint64_t size,
                                       std::uint64_t compressed, bool final) {
  if (error_) return base::Fail(*error_);
  if (!entry_open_) return base::Fail("zip " + name_ + ": no entry to write to");
  if (stream_ended_) {
    return base::Fail("zip " + name_ + ": entry data already ended");
  }
  Entry& entry = entry_;
  // The first piece's CRC-32 is the entry's so far; only later ones need
  // combining, which costs some matrix products.
  entry.crc =
      entry.uncompressed == 0
          ? crc
          : static_cast<std::uint32_t>(::crc32_combine(entry.crc, crc, static_cast<z_off_t>(size)));
  // Must follow the CRC-32 step, which uses the total before this piece to tell whether it is the
  // first.
  entry.uncompressed += size;
  entry.compressed += compressed;
  stream_ended_ = final;
  return {};
}

// The caller's `crc` and `size` go into the entry's totals as given; the data is not decompressed
// to compare them.
base::Result<void> ZipWriter::WriteDeflated(std::string_view deflated, std::uint32_t crc,
                                            std::uint64_t size, bool final) {
  if (auto added = AddPiece(crc, size, deflated.size(), final); !added) return added;
  return Put(deflated);
}

base::Result<void> ZipWriter::WriteStored(const unsigned char* data, std::uint64_t size,
                                          std::uint32_t crc, bool final) {
  if (auto added = AddPiece(crc, size, StoredBlocksSize(size), final); !added) return added;
  base::Result<void> written;
  // Returning false at the first failed Put stops the walk, so `written` ends up holding that
  // failure or the last success.
  ForEachStoredPart(data, size, final, [&](std::string_view part) {
    written = Put(part);
    return written.has_value();
  });
  return written;
}

base::Result<void> ZipWriter::EndEntry() {
  if (error_) return base::Fail(*error_);
  if (!entry_open_) return {};
  entry_open_ = false;
  Entry& entry = entry_;
  if (!stream_ended_) {
    // Byte-aligned so far (or empty): one empty final block ends it, the
    // same two bytes zlib makes of an empty input.
    entry.compressed += kEmptyFinalBlock.size();
    if (auto put = Put(kEmptyFinalBlock); !put) return put;
  }
  // Catches an entry that outgrew its expected size: its local header has no Zip64 field, but the
  // descriptor must still hold the full sizes.
  if (entry.compressed >= kMax32 || entry.uncompressed >= kMax32) entry.zip64_descriptor = true;
  Record(entry);
  std::string descriptor;
  Put32(descriptor, kDataDescriptorSig);
  Put32(descriptor, entry.crc);
  if (entry.zip64_descriptor) {
    // The descriptor puts the compressed size first, the reverse of the Zip64 extra field. It is
    // 24 bytes long with 64-bit sizes and 16 without.
    Put64(descriptor, entry.compressed);
    Put64(descriptor, entry.uncompressed);
  } else {
    Put32(descriptor, entry.compressed);
    Put32(descriptor, entry.uncompressed);
  }
  return Put(descriptor);
}

// Stores a name as the length shared with the previous name, the length of the rest, and the rest:
// "src/b.cc" after "src/a.cc" becomes 4, 4, "b.cc". Unpack reads the fields in this same order, so
// the two must change together.
void ZipWriter::Record(const Entry& entry) {
  const std::string& name = entry.name;
  const std::size_t limit = std::min(name.size(), last_name_.size());
  std::size_t shared = 0;
  while (shared < limit && name[shared] == last_name_[shared]) ++shared;
  std::string record;
  PutVarint(record, shared);
  PutVarint(record, name.size() - shared);
  record.append(name, shared);
  PutVarint(record, entry.version_needed);
  PutVarint(record, entry.flags);
  Put32(record, entry.dos_date_time);
  Put32(record, entry.mtime);
  Put32(record, entry.attributes);
  Put32(record, entry.crc);
  PutVarint(record, entry.offset);
  PutVarint(record, entry.compressed);
  PutVarint(record, entry.uncompressed);
  // Appending only within the reserved capacity is what keeps a block from being reallocated. A
  // record larger than kRecordBlock, possible with a very long name, gets a block of its own size.
  if (packed_.empty() || packed_.back().size() + record.size() > packed_.back().capacity()) {
    packed_.emplace_back().reserve(std::max(kRecordBlock, record.size()));
  }
  packed_.back() += record;
  last_name_ = name;
  ++count_;
}

void ZipWriter::Unpack(std::string_view& in, Entry& entry) {
  const std::size_t shared = TakeVarint(in);
  const std::size_t rest = TakeVarint(in);
  // Cuts the previous record's name down to the shared part, so records can be read only in the
  // order they were packed.
  entry.name.resize(shared);
  entry.name.append(in.substr(0, rest));
  in.remove_prefix(rest);
  entry.version_needed = static_cast<std::uint16_t>(TakeVarint(in));
  entry.flags = static_cast<std::uint16_t>(TakeVarint(in));
  entry.dos_date_time = Take32(in);
  entry.mtime = Take32(in);
  entry.attributes = Take32(in);
  entry.crc = Take32(in);
  entry.offset = TakeVarint(in);
  entry.compressed = TakeVarint(in);
  entry.uncompressed = TakeVarint(in);
}

base::Result<void> ZipWriter::WriteCentralDirectory() {
  const std::uint64_t start = offset_;
  // Declared outside both loops because a block's first name may share a prefix with the last name
  // of the block before.
  Entry entry;
  for (const std::string& block : packed_) {
    for (std::string_view rest = block; !rest.empty();) {
      Unpack(rest, entry);
      const bool big_uncompressed = entry.uncompressed >= kMax32;
      const bool big_compressed = entry.compressed >= kMax32;
      const bool big_offset = entry.offset >= kMax32;
      std::string zip64;
      // The format fixes this order and admits a value only when its classic field holds the
      // marker, so these tests must match the ones that write kMax32 below.
      if (big_uncompressed) Put64(zip64, entry.uncompressed);
      if (big_compressed) Put64(zip64, entry.compressed);
      if (big_offset) Put64(zip64, entry.offset);
      std::uint16_t version = zip64.empty() ? entry.version_needed : kVersion45;

      std::string header;
      Put32(header, kCentralHeaderSig);
      Put16(header, kMadeByUnix | kVersion20);
      Put16(header, version);
      Put16(header, entry.flags);
      Put16(header, kMethodDeflate);
      Put32(header, entry.dos_date_time);
      Put32(header, entry.crc);
      Put32(header, big_compressed ? kMax32 : entry.compressed);
      Put32(header, big_uncompressed ? kMax32 : entry.uncompressed);
      Put16(header, entry.name.size());
      // With only the offset too large, this is 4 + 8 + 9 = 21 bytes.
      Put16(header, (zip64.empty() ? 0 : 4 + zip64.size()) + 9);
      Put16(header, 0);  // comment length
      Put16(header, 0);  // disk number start
      Put16(header, 0);  // internal attributes
      Put32(header, entry.attributes);
      Put32(header, big_offset ? kMax32 : entry.offset);
      header += entry.name;
      if (!zip64.empty()) {
        Put16(header, kZip64ExtraId);
        Put16(header, zip64.size());
        header += zip64;
      }
      PutTimestampExtra(header, entry.mtime);
      if (auto put = Put(header); !put) return put;
    }
  }

  const std::uint64_t count = count_;
  const std::uint64_t size = offset_ - start;
  // A value equal to the marker counts as too large: an archive of exactly 65535 entries gets the
  // Zip64 records, since 0xFFFF in the classic field means "look there".
  const bool zip64_end = count >= kMax16 || size >= kMax32 || start >= kMax32;
  std::string end;
  if (zip64_end) {
    // Taken before `end` is handed to Put, so it is where the Zip64 end record will start, as the
    // locator must say.
    const std::uint64_t record = offset_;
    Put32(end, kZip64EndSig);
    // The record has 56 bytes; its signature and this field, 12 together, are not counted.
    Put64(end, 44);  // size of the rest of this record
    Put16(end, kMadeByUnix | kVersion45);
    Put16(end, kVersion45);
    Put32(end, 0);  // this disk
    Put32(end, 0);  // disk of the central directory
    // Entries on this disk, then entries in total; they are equal in a single-file archive.
    Put64(end, count);
    Put64(end, count);
    Put64(end, size);
    Put64(end, start);
    Put32(end, kZip64LocatorSig);
    Put32(end, 0);  // disk of the Zip64 end record
    Put64(end, record);
    Put32(end, 1);  // number of disks
  }
  Put32(end, kEndSig);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // disk of the central directory
  // The clamp yields the marker itself when the value does not fit.
  Put16(end, std::min(count, kMax16));
  Put16(end, std::min(count, kMax16));
  Put32(end, std::min(size, kMax32));
  Put32(end, std::min(start, kMax32));
  Put16(end, 0);  // comment length
  return Put(end);
}

// The last entry has to be ended before the directory is written, or its record would be absent
// from packed_. A second call after success returns success and writes nothing.
base::Result<void> ZipWriter::Finish() {
  if (error_) return base::Fail(*error_);
  if (finished_) return {};
  if (auto ended = EndEntry(); !ended) return ended;
  finished_ = true;
  if (auto written = WriteCentralDirectory(); !written) return written;
  return Flush();
}

}  // namespace skyvane::packager
