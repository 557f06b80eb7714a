// A small zip reader for uploaded source archives, on zlib's inflate.
//
// The central directory decides what an archive holds (local headers are
// only used to find where an entry's data begins, so data descriptors need
// no special handling). Stored and deflated entries are read; Zip64 sizes,
// offsets and entry counts are understood; every entry's CRC-32 and size are
// checked against the bytes actually produced. Encrypted entries and other
// methods are refused.
//
// Archives come from users and are treated as hostile: ExtractZip writes
// nothing outside its target directory, follows no link and overwrites
// nothing (see there).
#ifndef SKYVANE_EMULATOR_ZIP_READER_H_
#define SKYVANE_EMULATOR_ZIP_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace skyvane::emulator {

struct ZipEntry {
  std::string name;  // as stored; directories end in '/'
  std::uint16_t made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  bool IsDirectory() const;
  // A Unix entry whose mode (the high half of the external attributes) says
  // symbolic link.
  bool IsSymlink() const;
  // The Unix permission bits, or 0 when the archive did not record any.
  std::uint32_t UnixMode() const;
};

// Caps against archives that expand without end. The entry cap applies to
// the central directory; the size cap to the bytes that inflating actually
// produces (and, earlier, to the sizes the archive declares).
// Depth, name length and the directories that unpacking creates count
// too, so that a small archive cannot make a deep or wide tree; `stop`, when
// set, ends an unpacking in progress.
struct ZipLimits {
  std::size_t max_entries = 20000;
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;
  std::size_t max_depth = 64;           // components of one entry's path
  std::size_t max_name_bytes = 1024;    // bytes of one entry's name
  std::size_t max_directories = 10000;  // directories created by unpacking
  const std::atomic<bool>* stop = nullptr;
};

class ZipReader {
 public:
  // Opens `path` and reads its central directory. Fails with a reason when
  // the file is not a well-formed zip or breaks `limits`.
  static base::Result<ZipReader> Open(const std::string& path, const ZipLimits& limits);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Produces the bytes of `entry` in chunks through `sink` (which returns an
  // error to stop). Fails when the data is damaged, when the CRC-32 or the
  // size differs from the central directory, or when the bytes produced so
  // far by this reader exceed the limit.
  using Sink = std::function<base::Result<void>(std::string_view chunk)>;
  base::Result<void> Read(const ZipEntry& entry, const Sink& sink);

 private:
  ZipReader() = default;
  base::Result<void> ReadCentralDirectory(const ZipLimits& limits);

  base::UniqueFd fd_;
  std::uint64_t file_size_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t produced_ = 0;
  std::vector<ZipEntry> entries_;
};

// Reads every entry once, checking sizes and checksums, without writing.
base::Result<std::vector<ZipEntry>> VerifyZip(const std::string& path, const ZipLimits& limits);

// Unpacks `zip_path` below the existing directory `target_dir`.
// Refused, with the entry's name in the reason: absolute names, names with a
// `..` component, a backslash or a NUL byte, names longer or deeper than
// the limits, symbolic-link entries (never unpacked), and an entry whose path exists already (a
// file twice, a file where a directory is, or a link in the way). Files are created with
// O_CREAT|O_EXCL|O_NOFOLLOW (0644, or 0755 when the archive marks them
// executable), directories with 0755, and every path component is opened
// without following links. On failure, what was unpacked so far stays in
// `target_dir` for the caller to remove.
base::Result<void> ExtractZip(const std::string& zip_path, const std::string& target_dir,
                              const ZipLimits& limits);

// The components of a safe entry name ("a/b/" -> {"a", "b"}), or the reason
// it is refused. Empty and "." components are dropped.
base::Result<std::vector<std::string>> SplitEntryName(std::string_view name);

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_ZIP_READER_H_
