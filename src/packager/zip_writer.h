// A streaming zip archive writer. An entry's data arrives already compressed,
// as pieces of one raw deflate stream (WriteDeflated): the packager's
// compression workers hand theirs over that way.
//
// Layout of every entry: method 8 (deflate, level 5), general-purpose bit 3
// (CRC-32 and sizes are zero in the local header and follow the data in a
// data descriptor), bit 11 for names that need it (see NeedsUtf8Flag),
// version needed 2.0 and made by Unix 2.0, the modification time as MS-DOS
// date and time (UTC, 1980 to 2107) and in an extended-timestamp extra field
// (ID 0x5455, length 5, flags 1; the seconds unsigned, so that a time before
// 1970 is written as 0 and one after 2106-02-07 06:28:15 as that second) in
// both headers, and the Unix mode in the upper half of the external
// attributes with the MS-DOS read-only bit in the lowest.
//
// Zip64: an entry whose expected size could reach 4 GiB compressed or not
// carries a Zip64 extra field (both sizes, zero) in its local header and a
// Zip64 data descriptor; the central directory carries a Zip64 extra field
// with whichever of the sizes and the local header's offset the classic
// fields cannot hold; the Zip64 end record and its locator precede the
// classic end record when the entry count or the central directory's size
// or offset do not fit it. Entries that use any of these need version 4.5.
//
// Headers and small pieces go to the file through one 4096-byte buffer,
// pieces of compressed data of that size or more straight after it, in the
// same system call; only the
// central directory's records are kept in memory until Finish, packed: the
// numbers in as few bytes as they need, each name as the part that differs
// from the name before it (some 40 bytes an entry in a typical tree).
#ifndef SKYVANE_PACKAGER_ZIP_WRITER_H_
#define SKYVANE_PACKAGER_ZIP_WRITER_H_

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skyvane::packager {

// What the headers of one entry say about it.
struct EntryInfo {
  // The entry's name: a relative path with "/" separators. At most 65535
  // bytes.
  std::string name;
  // The Unix mode word (file type and permission bits, as in st_mode).
  std::uint32_t mode = 0;
  // Modification time in Unix seconds.
  std::time_t mtime = 0;
  // How many bytes the entry is expected to hold. It decides up front
  // whether the local header announces Zip64 sizes; an entry that grows past
  // the classic limits anyway still gets correct Zip64 sizes in its data
  // descriptor and in the central directory.
  std::uint64_t expected_size = 0;
};

// True when `name` gets general-purpose bit 11 (UTF-8 name): it holds a
// byte below 0x20, above 0x7D or a backslash, and all of it is valid UTF-8.
bool NeedsUtf8Flag(std::string_view name);

// The MS-DOS time (low 16 bits) and date (high 16 bits) of `t` in UTC,
// clamped to the range the format can hold (1980 to 2107).
std::uint32_t DosDateTime(std::time_t t);

// The external file attributes for a Unix `mode`: the mode in the upper 16
// bits, the MS-DOS read-only bit when the owner lacks write permission.
std::uint32_t ExternalAttributes(std::uint32_t mode);

// Deflate's stored blocks: a header (StoredBlockHeader), then at most
// kMaxStoredBlock bytes as they are. Data of n bytes takes
// StoredBlocksSize(n): n and a header for every kMaxStoredBlock bytes begun
// (one for none).
inline constexpr std::size_t kStoredBlockHeaderSize = 5;
inline constexpr std::size_t kMaxStoredBlock = 0xFFFF;
std::size_t StoredBlocksSize(std::size_t n);
// The header of a stored block of `len` bytes: a byte with BFINAL (`final`)
// and block type 00, then LEN and its complement NLEN, both little-endian.
std::array<unsigned char, kStoredBlockHeaderSize> StoredBlockHeader(std::size_t len, bool final);

// Hands `size` bytes of `data` as stored blocks, the last one final when
// `final`, to `put` a part at a time: each block's header, then its bytes.
// Stops at the first part `put` refuses (returns false), and then returns
// false.
template <typename PutPart>
bool ForEachStoredPart(const unsigned char* data, std::uint64_t size, bool final, PutPart&& put) {
  std::uint64_t at = 0;
  do {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kMaxStoredBlock));
    const auto header = StoredBlockHeader(len, final && at + len == size);
    if (!put(std::string_view(reinterpret_cast<const char*>(header.data()), header.size())) ||
        !put(std::string_view(reinterpret_cast<const char*>(data + at), len))) {
      return false;
    }
    at += len;
  } while (at < size);
  return true;
}

class ZipWriter {
 public:
  // What is written is gathered in a buffer of this size; pieces from
  // kDirectSize on go to the file straight from where they are, together
  // with what the buffer holds. Fewer, larger writes cost the file system
  // less per page than one for each small file's entry.
  static constexpr std::size_t kBufferSize = std::size_t{128} << 10;
  static constexpr std::size_t kDirectSize = std::size_t{32} << 10;

  // Writes an archive to `fd`, which stays owned by the caller and must stay
  // open until Finish. `name` names the file in error texts. The archive
  // starts at the descriptor's current position (0 where it has none, as on
  // a pipe), and the offsets in its headers count from the file's start.
  ZipWriter(int fd, std::string name);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the open entry, if any, and writes the local header of a new one.
  base::Result<void> BeginEntry(const EntryInfo& info);

  // Appends `deflated`, the next piece of the open entry's raw deflate
  // stream, which decompresses to `size` bytes whose CRC-32 is `crc`. The
  // piece must end on a byte boundary; `final` says that its last block is
  // the stream's final one. A stream left without a final block is ended
  // with an empty one when the entry ends.
  base::Result<void> WriteDeflated(std::string_view deflated, std::uint32_t crc, std::uint64_t size,
                                   bool final);

  // Appends `size` bytes of `data`, whose CRC-32 is `crc`, to the open
  // entry's deflate stream as stored blocks (see StoredBlockHeader), the
  // last one final when `final`: the bytes go from `data` to the file with
  // no copy of the whole made first.
  base::Result<void> WriteStored(const unsigned char* data, std::uint64_t size, std::uint32_t crc,
                                 bool final);

  // Ends the open entry: the rest of its deflate stream and its data
  // descriptor. Does nothing when no entry is open.
  base::Result<void> EndEntry();

  // Ends the open entry, writes the central directory and the end records,
  // and flushes the buffer. Nothing can be added afterwards.
  base::Result<void> Finish();

 private:
  struct Entry {
    std::string name;
    std::uint16_t version_needed = 0;
    std::uint16_t flags = 0;
    std::uint32_t dos_date_time = 0;
    std::uint32_t mtime = 0;  // the extended timestamp's seconds
    std::uint32_t attributes = 0;
    std::uint64_t offset = 0;
    bool zip64_descriptor = false;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
  };

  // Adds the finished `entry` to packed_.
  void Record(const Entry& entry);
  // Reads the record at the start of `in` into `entry`, whose name must be
  // the previous record's, and drops it from `in`.
  static void Unpack(std::string_view& in, Entry& entry);

  base::Result<void> Put(std::string_view bytes);
  base::Result<void> Flush();
  // Counts a piece of `compressed` bytes holding `size` bytes with CRC-32
  // `crc` into the open entry, before it is written.
  base::Result<void> AddPiece(std::uint32_t crc, std::uint64_t size, std::uint64_t compressed,
                              bool final);
  // Writes `size` bytes of `data`, then `more_size` of `more`.
  base::Result<void> WriteOut(const unsigned char* data, std::size_t size,
                              const unsigned char* more = nullptr, std::size_t more_size = 0);
  base::Result<void> WriteCentralDirectory();
  base::Result<void> Failed(base::Error error);

  int fd_;
  std::string name_;
  // The position in the file of the next byte handed to the buffer.
  std::uint64_t offset_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
  // A compressor with the parameters the entries' data is compressed with,
  // kept only for deflateBound.
  z_stream zstream_{};
  bool zstream_ready_ = false;
  // The open entry, or the last one.
  Entry entry_;
  // The finished entries' records, packed, in blocks that are filled and
  // never moved: no reallocation briefly holds them twice.
  std::vector<std::string> packed_;
  std::string last_name_;
  std::uint64_t count_ = 0;
  bool entry_open_ = false;
  // The open entry's deflate stream has its final block.
  bool stream_ended_ = false;
  bool finished_ = false;
  // The first failure; once set, every later call returns it.
  std::optional<base::Error> error_;
};

}  // namespace skyvane::packager

#endif  // SKYVANE_PACKAGER_ZIP_WRITER_H_
