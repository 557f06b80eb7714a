// The packager's archive. The input describes a small tree (directories,
// files with their bytes, modes and times, links to files, excluded
// directory names at any depth); the tree is made in a temporary directory,
// archived by zipDirToTemp, and the archive is read back by a reader of our
// own here (zlib inflates). It checks the entry names and their order, the
// contents, CRCs, sizes, modes, both time stamps and the UTF-8 name flag,
// and that the archive's bytes do not depend on the number of workers.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "packager/packager.h"

namespace skyvane::fuzz {
namespace {

// Takes bytes from the input; zeros once it is used up.
class ByteSource {
 public:
  ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Once the input runs out this returns 0 without moving pos_, so a short input still yields a
  // complete tree.
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t Word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  std::string Bytes(std::size_t n) {
    std::string out;
    while (n-- > 0) out += static_cast<char>(Byte());
    return out;
  }
  bool Empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr const char* kExcluded[] = {".git", "node_modules", ".skyvane", "__pycache__", ".next"};
constexpr std::time_t kMinTime = 315532800;   // 1980-01-01, the first DOS date
constexpr std::time_t kMaxTime = 2147483647;  // the last second a 32-bit stamp holds

// The model of one tree entry. Make writes it to disk and Expect lists it, so both work from the
// same data. A link keeps mode 0, since Expect takes the mode from the link's target.
struct Node {
  enum Kind { kDir, kFile, kLink } kind = kFile;
  std::string content;     // files
  std::uint32_t mode = 0;  // permission bits (07777)
  std::time_t mtime = 0;
  std::string target;                    // links: the relative path of a file in the tree
  // std::string compares bytes as unsigned, so a name starting with 0x80 sorts after every ASCII
  // name. Expect relies on this order.
  std::map<std::string, Node> children;  // directories, by name in byte order
};

struct ExpectedEntry {
  std::string name;
  std::string content;
  std::uint32_t mode;  // the whole mode word
  std::time_t mtime;
};

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Builds the model of a tree from the input.
void Generate(ByteSource& in, Node& root, std::vector<std::string>* files) {
  // The pointers lead into the children maps. std::map never moves its elements on insertion, so
  // they stay valid while the tree grows.
  std::vector<std::pair<Node*, std::string>> dirs{{&root, ""}};
  const int count = 1 + in.Byte() % 16;
  for (int i = 0; i < count && !in.Empty(); ++i) {
    // This must be a copy, not a reference: the emplace_back below may reallocate dirs while
    // parent_path belongs to this round.
    const auto [parent, parent_path] = dirs[in.Byte() % dirs.size()];
    // One byte makes two choices: the low four bits pick an excluded name when they are zero, and
    // bits 4 and 5 pick the kind. So 0x00 is an excluded directory, 0x10 a link with an excluded
    // name, and 0x21 a file with a free name.
    const std::uint8_t how = in.Byte();
    std::string name;
    if (how % 16 == 0) {
      name = kExcluded[in.Byte() % std::size(kExcluded)];
    } else {
      name = in.Bytes(1 + in.Byte() % 8);
      for (char& c : name) {
        // A file name can hold neither a slash nor a NUL, so both become '_'. Different inputs may
        // then give the same name, which the duplicate test below drops.
        if (c == '/' || c == '\0') c = '_';
      }
      if (name == "." || name == "..") name += "n";
    }
    if (parent->children.count(name) > 0) continue;
    Node node;
    // The + 1 makes both ends reachable: a word of 0 gives kMinTime and 1831950847 gives kMaxTime.
    node.mtime = kMinTime + static_cast<std::time_t>(in.Word() % (kMaxTime - kMinTime + 1));
    const int kind = how / 16 % 4;
    if (kind == 0) {
      node.kind = Node::kDir;
      // The owner keeps full access, so that the directory can still be walked and emptied after
      // its chmod.
      node.mode = 0700 | (in.Byte() & 077);
    } else if (kind == 1 && !files->empty()) {
      node.kind = Node::kLink;
      node.target = (*files)[in.Byte() % files->size()];
    } else {
      // Owner read is forced so that the file can be opened for archiving; the other bits, set-ID
      // and sticky included, come from the input.
      node.mode = 0400 | ((in.Byte() << 8 | in.Byte()) & 07777);
      const std::uint8_t shape = in.Byte();
      // The top bit scales the length by 64: 0x83 gives 3 * 64 = 192 bytes, and the longest is 63
      // * 64 = 4032.
      const std::size_t length = shape % 64 * (shape & 0x80 ? 64 : 1);
      if (shape & 0x40) {
        // Repeats compress; take a short pattern many times.
        const std::string pattern = in.Bytes(1 + in.Byte() % 8);
        while (node.content.size() < length) node.content += pattern;
        // Cuts the overshoot of the last copy: a 5-byte pattern reaches 65 bytes for a length of
        // 64.
        node.content.resize(length);
      } else {
        node.content = in.Bytes(length);
      }
    }
    const std::string path = Join(parent_path, name);
    Node& placed = parent->children.emplace(name, std::move(node)).first->second;
    if (placed.kind == Node::kDir) dirs.emplace_back(&placed, path);
    if (placed.kind == Node::kFile) files->push_back(path);
  }
}

// Follows the path one component at a time from the root, excluded directories included, and
// returns null when a component is missing. For "a/b" it looks up "a", then "b"; on the last
// component slash is npos, and substr clips the huge count to the end.
const Node* Find(const Node& root, const std::string& path) {
  const Node* node = &root;
  std::size_t start = 0;
  while (node != nullptr) {
    const std::size_t slash = path.find('/', start);
    auto it = node->children.find(path.substr(start, slash - start));
    node = it == node->children.end() ? nullptr : &it->second;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return node;
}

// Creates the node and all below it under root. The empty path stands for the top directory, which
// the caller has already made, so its mkdir and chmod are skipped.
void Make(const Node& node, const std::string& root, const std::string& path) {
  const std::string full = root + "/" + path;
  // Children first, so that making a file cannot disturb a parent's time.
  if (node.kind == Node::kDir) {
    FUZZ_CHECK(path.empty() || mkdir(full.c_str(), 0700) == 0);
    for (const auto& [name, child] : node.children) Make(child, root, Join(path, name));
    if (!path.empty()) FUZZ_CHECK(chmod(full.c_str(), node.mode) == 0);
    return;
  }
  if (node.kind == Node::kLink) {
    // The link text starts with root, so it resolves the same from any depth. The target may not
    // exist yet, as children are made in name order; symlink doesn't mind.
    FUZZ_CHECK(symlink((root + "/" + node.target).c_str(), full.c_str()) == 0);
  } else {
    const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, node.content.data(), node.content.size()) ==
               static_cast<ssize_t>(node.content.size()));
    close(fd);
    // The mode is set after the write: open's mode is cut by the umask, and writing can clear the
    // set-ID bits.
    FUZZ_CHECK(chmod(full.c_str(), node.mode) == 0);
  }
  const struct timespec times[2] = {{node.mtime, 0}, {node.mtime, 0}};
  // This comes last because writing would change the time again. Without the no-follow flag a
  // link's time would land on its target, whose own time is checked too.
  FUZZ_CHECK(utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

// The entries the archive must hold, in walk order: names sorted by bytes
// within each directory, excluded directories left out.
void Expect(const Node& root, const Node& node, const std::string& path,
            std::vector<ExpectedEntry>* out) {
  // Depth first is not the same as sorting whole paths: with a directory "a" and a file "a.b",
  // "a/x" comes before "a.b", although '.' sorts below '/'. Directories get no entry of their own,
  // so empty ones leave no trace.
  for (const auto& [name, child] : node.children) {
    const std::string rel = Join(path, name);
    if (child.kind == Node::kDir) {
      // Only directories are left out; a file or link with one of these names is still expected.
      if (std::find(std::begin(kExcluded), std::end(kExcluded), name) != std::end(kExcluded))
        continue;
      Expect(root, child, rel, out);
    } else if (child.kind == Node::kLink) {
      const Node* target = Find(root, child.target);
      FUZZ_CHECK(target != nullptr && target->kind == Node::kFile);
      // A link is expected as a regular file with its target's bytes and mode, but with the link's
      // own time.
      out->push_back({rel, target->content, S_IFREG | target->mode, child.mtime});
    } else {
      out->push_back({rel, child.content, S_IFREG | child.mode, child.mtime});
    }
  }
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  // Zero keeps nftw going even when one removal fails.
  return 0;
}

// FTW_DEPTH visits a directory after its contents, since only an empty one can be removed;
// FTW_PHYS treats links as themselves.
void RemoveAll(const std::string& path) { nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ----- the reader

std::uint32_t Get(std::string_view s, std::size_t at, int n) {
  FUZZ_CHECK(at + static_cast<std::size_t>(n) <= s.size());
  std::uint32_t v = 0;
  // Little-endian, so the loop starts at the last byte: 50 4B 03 04 reads as 0x04034b50.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

std::uint32_t DosTime(std::time_t t) {
  struct tm tm;
  FUZZ_CHECK(gmtime_r(&t, &tm) != nullptr);
  // Years count from 1980 and months from 1, in UTC. kMinTime gives 0x00210000 and kMaxTime,
  // 2038-01-19 03:14:07, gives 0x743319C3; the halved seconds lose the odd one. A time before 1980
  // would make the year negative, which kMinTime rules out.
  const std::uint32_t date =
      static_cast<std::uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  const std::uint32_t time =
      static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

// Valid UTF-8 by the standard's rules, worked out here rather than taken
// from the code under test.
bool StandardUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte or one from 0xF8 up gives
    // 0 and is refused.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<std::uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMinOf[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the last code point: C0 AF decodes to
    // 0x2F, below the 0x80 that two bytes must reach.
    if (cp < kMinOf[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string Inflate(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  // Negative window bits select raw deflate data, with no zlib header or checksum around it, as
  // ZIP stores it.
  FUZZ_CHECK(inflateInit2(&z, -MAX_WBITS) == Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // The stream must end exactly where both the compressed bytes and the expected size do, so
  // neither trailing data nor a short result passes.
  FUZZ_CHECK(rc == Z_STREAM_END && z.avail_in == 0 && z.avail_out == 0);
  inflateEnd(&z);
  return out;
}

// The extended-timestamp field's time in an extra block.
std::optional<std::uint32_t> ExtTime(std::string_view extra) {
  // Each record is a 2-byte id, a 2-byte length and the data. The wanted one holds a flag byte and
  // four time bytes, hence length 5. Without it the result is nullopt, which equals no time, so
  // the callers' comparisons fail.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint32_t id = Get(extra, at, 2), len = Get(extra, at + 2, 2);
    FUZZ_CHECK(at + 4 + len <= extra.size());
    if (id == 0x5455) {
      FUZZ_CHECK(len == 5 && Get(extra, at + 4, 1) == 1);
      return Get(extra, at + 5, 4);
    }
    at += 4 + len;
  }
  return std::nullopt;
}

void CheckArchive(std::string_view zip, const std::vector<ExpectedEntry>& want) {
  // The end record, with no comment, closes the archive.
  FUZZ_CHECK(zip.size() >= 22);
  const std::size_t end = zip.size() - 22;
  FUZZ_CHECK(Get(zip, end, 4) == 0x06054b50);
  FUZZ_CHECK(Get(zip, end + 20, 2) == 0);
  const std::uint32_t count = Get(zip, end + 10, 2);
  FUZZ_CHECK(count == want.size() && Get(zip, end + 8, 2) == count);
  const std::uint32_t cd_size = Get(zip, end + 12, 4), cd_offset = Get(zip, end + 16, 4);
  FUZZ_CHECK(cd_offset + cd_size == end);

  std::size_t at = cd_offset;
  // Where the next local header must start. Starting at 0 and moving by whole entries, it shows
  // that there are no gaps or overlaps.
  std::size_t next_local = 0;
  for (const ExpectedEntry& e : want) {
    FUZZ_CHECK(Get(zip, at, 4) == 0x02014b50);
    const std::uint32_t made_by = Get(zip, at + 4, 2), needed = Get(zip, at + 6, 2);
    const std::uint32_t flags = Get(zip, at + 8, 2), method = Get(zip, at + 10, 2);
    const std::uint32_t dos = Get(zip, at + 12, 4), crc = Get(zip, at + 16, 4);
    const std::uint32_t csize = Get(zip, at + 20, 4), usize = Get(zip, at + 24, 4);
    const std::uint32_t name_len = Get(zip, at + 28, 2), extra_len = Get(zip, at + 30, 2);
    const std::uint32_t comment_len = Get(zip, at + 32, 2), external = Get(zip, at + 38, 4);
    const std::uint32_t local = Get(zip, at + 42, 4);
    // The name and extra block must lie inside the archive before they are cut out, as substr
    // clips a length silently.
    FUZZ_CHECK(at + 46 + name_len + extra_len <= zip.size());
    const std::string_view name = zip.substr(at + 46, name_len);
    const std::string_view extra = zip.substr(at + 46 + name_len, extra_len);
    at += 46 + name_len + extra_len + comment_len;

    FUZZ_CHECK(name == e.name);
    FUZZ_CHECK(made_by >> 8 == 3 && needed == 20 && method == 8);
    FUZZ_CHECK((flags & 0x8) != 0);
    const bool utf8_flag = (flags & 0x800) != 0;
    // The flag is wanted only for valid UTF-8 with at least one byte outside 0x20 to 0x7D, or a
    // backslash. So "a~" needs it, "a}" does not, and a name with a 0xFF byte must go without.
    const bool wants_flag = StandardUtf8(name) && std::any_of(name.begin(), name.end(), [](char c) {
                              const auto u = static_cast<std::uint8_t>(c);
                              return u < 0x20 || u > 0x7D || c == '\\';
                            });
    FUZZ_CHECK(utf8_flag == wants_flag);
    FUZZ_CHECK(external >> 16 == e.mode);
    // The low bit is the DOS read-only attribute, set when the owner can't write: 1 for mode 0400,
    // 0 for 0600.
    FUZZ_CHECK((external & 1) == ((e.mode & 0200) == 0 ? 1u : 0u));
    FUZZ_CHECK(dos == DosTime(e.mtime));
    FUZZ_CHECK(ExtTime(extra) == static_cast<std::uint32_t>(e.mtime));
    FUZZ_CHECK(usize == e.content.size());
    FUZZ_CHECK(crc == crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                            static_cast<uInt>(e.content.size())));

    // The local header, where the previous entry ended, and its data.
    FUZZ_CHECK(local == next_local);
    FUZZ_CHECK(Get(zip, local, 4) == 0x04034b50);
    FUZZ_CHECK(Get(zip, local + 6, 2) == flags && Get(zip, local + 8, 2) == method);
    FUZZ_CHECK(Get(zip, local + 10, 4) == dos);
    // CRC and sizes are zero here because flag bit 3 moves them to the descriptor after the data.
    FUZZ_CHECK(Get(zip, local + 14, 4) == 0 && Get(zip, local + 18, 4) == 0 &&
               Get(zip, local + 22, 4) == 0);
    const std::uint32_t lname = Get(zip, local + 26, 2), lextra = Get(zip, local + 28, 2);
    FUZZ_CHECK(zip.substr(local + 30, lname) == name);
    FUZZ_CHECK(ExtTime(zip.substr(local + 30 + lname, lextra)) ==
               static_cast<std::uint32_t>(e.mtime));
    const std::size_t data_at = local + 30 + lname + lextra;
    FUZZ_CHECK(data_at + csize <= cd_offset);
    FUZZ_CHECK(Inflate(zip.substr(data_at, csize), usize) == e.content);
    // The data descriptor, with its signature.
    std::size_t d = data_at + csize;
    FUZZ_CHECK(Get(zip, d, 4) == 0x08074b50);
    FUZZ_CHECK(Get(zip, d + 4, 4) == crc && Get(zip, d + 8, 4) == csize &&
               Get(zip, d + 12, 4) == usize);
    // The descriptor is four 4-byte fields: signature, CRC, compressed size and size.
    next_local = d + 16;
  }
  // The entries must fill all the space up to the directory, and the directory all the space up to
  // the end record. With no entries both offsets are 0 and the archive is just 22 bytes.
  FUZZ_CHECK(next_local == cd_offset && at == end);
}

std::string TempBase() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

int FuzzZip(const std::uint8_t* data, std::size_t size) {
  ByteSource in(data, size);
  Node root;
  root.kind = Node::kDir;
  std::vector<std::string> files;
  Generate(in, root, &files);

  std::string dir = TempBase() + "/skyvane-fuzz-tree-XXXXXX";
  // mkdtemp replaces the X's in place, so dir holds the real name from here on.
  FUZZ_CHECK(mkdtemp(dir.data()) != nullptr);
  const std::string tree = dir + "/proj";
  FUZZ_CHECK(mkdir(tree.c_str(), 0700) == 0);
  Make(root, tree, "");
  std::vector<ExpectedEntry> want;
  Expect(root, root, "", &want);

  std::string first_bytes;
  for (unsigned workers : {1u, 3u}) {
    const base::Result<std::string> archive =
        packager::zipDirToTemp(tree, base::SystemRandom, packager::PackOptions{.workers = workers});
    if (!archive) std::fprintf(stderr, "zipDirToTemp: %s\n", archive.error().message().c_str());
    FUZZ_CHECK(archive.has_value());
    const std::string bytes = ReadAll(*archive);
    std::remove(archive->c_str());
    // Empty only in the first round, since CheckArchive accepts nothing under 22 bytes. The
    // one-worker archive is checked in full; the three-worker one then only has to match it byte
    // for byte.
    if (first_bytes.empty()) {
      CheckArchive(bytes, want);
      first_bytes = bytes;
    } else {
      FUZZ_CHECK(bytes == first_bytes);
    }
  }
  RemoveAll(dir);
  return 0;
}

}  // namespace skyvane::fuzz
