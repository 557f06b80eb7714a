// Helpers for the packager's tests (with support/files.h for the scratch
// directory, which they give a TMPDIR of its own): files of every kind, a
// child process for cases that must not hang the suite or that need file
// permissions to hold for root too, and the independent readers (Python's zipfile, unzip, zipinfo,
// bsdtar) that every archive is checked with. Included by tests only.
#ifndef SKYVANE_PACKAGER_TEST_UTIL_H_
#define SKYVANE_PACKAGER_TEST_UTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/temp.h"
#include "support/files.h"
#include "support/process.h"

namespace skyvane::test {

// Sets the umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Runs a program (looked up on PATH) with the test process's environment.
inline ProcessResult RunTool(std::vector<std::string> args) {
  ProcessOptions options;
  options.args = std::move(args);
  // Only against a hang: checking a 4 GiB entry takes unzip well over the
  // default minute on a busy machine, and the kill left no output at all.
  options.time_limit = std::chrono::minutes(15);
  return RunProcess(options);
}

// --- Making files ---------------------------------------------------------

inline void MakeDir(const std::string& path, mode_t mode = 0755) {
  MakeDirsFor(path);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void MakeSymlink(const std::string& target, const std::string& path) {
  MakeDirsFor(path);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

inline void MakeFifo(const std::string& path) {
  MakeDirsFor(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
}

// A Unix-domain socket bound at `path`; the socket file stays after the
// descriptor is closed.
inline void MakeSocket(const std::string& path) {
  MakeDirsFor(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << path << ": " << std::strerror(errno);
  ::close(fd);
}

// Sets the modification time of `path` itself (a link's own time for links).
inline void SetMtime(const std::string& path, std::time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}

// Names in `dir` that start with `prefix`, sorted.
inline std::vector<std::string> NamesIn(const std::string& dir, std::string_view prefix = "") {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name.starts_with(prefix)) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that do not compress: a fixed xorshift sequence.
inline std::string NoiseBytes(std::size_t n, std::uint64_t seed = 0x9E3779B97F4A7C15u) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    out[i] = static_cast<char>(seed >> 56);
  }
  return out;
}

// A random source that replays `values` and counts its draws; past the end
// it repeats the last value.
struct ScriptedRandom {
  std::vector<std::uint32_t> values;
  int draws = 0;
  base::RandomSource source() {
    return [this] {
      std::size_t i = static_cast<std::size_t>(draws++);
      return values[std::min(i, values.size() - 1)];
    };
  }
};

// --- A child process --------------------------------------------------------

struct ChildOptions {
  // Drop the capabilities that let root ignore file permissions, so that a
  // directory without read permission is unreadable for the child as for
  // any other user.
  bool respect_permissions = false;
  // RLIMIT_FSIZE in bytes: writing past it fails with EFBIG.
  std::optional<rlim_t> file_size_limit;
};

inline void DropPermissionOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  ::syscall(SYS_capset, &header, data);
}

// Runs `fn` in a child process and returns what it returned, or nothing when
// the child did not end normally. A safety net ends a child that hangs after
// a minute, so that a blocking open fails the test instead of the suite.
inline std::optional<std::string> RunInChild(const std::function<std::string()>& fn,
                                             const ChildOptions& options = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    if (options.respect_permissions) DropPermissionOverrides();
    if (options.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{*options.file_size_limit, *options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::string out = fn();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(2);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// "ok PATH" or "error TEXT" for the result of a packaging call.
template <typename R>
std::string Describe(const R& result) {
  return result ? "ok " + *result : "error " + result.error().message();
}

// --- Independent readers ----------------------------------------------------

// One entry as Python's zipfile reads it from the central directory.
struct ArchiveEntry {
  std::string name;  // the raw bytes of the name
  unsigned flags = 0;
  unsigned create_system = 0;
  unsigned create_version = 0;
  unsigned extract_version = 0;
  std::uint32_t attributes = 0;  // external attributes
  std::uint64_t size = 0;        // uncompressed, from the central directory
  std::uint64_t compressed = 0;
  std::uint64_t offset = 0;                  // of the local header
  std::string xtime;                         // from the 0x5455 field, "" when missing
  std::string dos_time;                      // "Y-M-D h:m:s"
  std::optional<std::string> data;           // the bytes read back, when at most 64 KiB
  std::optional<std::uint64_t> level5_size;  // what zlib at level 5 makes of the data
};

struct ArchiveReading {
  bool ok = false;
  std::string error;  // what went wrong, for the failure message
  std::vector<ArchiveEntry> entries;
};

// Reads the central directory with Python's zipfile, and the data of every
// non-empty entry up to 64 KiB, which zipfile checks against its CRC-32.
inline constexpr char kPythonReader[] = R"PY(
import struct, sys, zipfile, zlib
def xtime(extra):
    i = 0
    while i + 4 <= len(extra):
        hid, n = struct.unpack_from('<HH', extra, i)
        if hid == 0x5455 and n >= 5 and extra[i + 4] & 1:
            return str(struct.unpack_from('<I', extra, i + 5)[0])
        i += 4 + n
    return ''
out = sys.stdout
with zipfile.ZipFile(sys.argv[1]) as zf:
    for zi in zf.infolist():
        enc = 'utf-8' if zi.flag_bits & 0x800 else 'cp437'
        name = zi.orig_filename.encode(enc)
        data, level5 = '-', '-'
        if zi.file_size == 0:
            data, level5 = '', '2'  # unzip -t checks these; skipping them saves time
        elif zi.file_size <= 65536:
            with zf.open(zi) as f:
                kept = f.read()
            if len(kept) != zi.file_size:
                sys.exit('%s: read %d bytes' % (zi.filename, len(kept)))
            c = zlib.compressobj(5, zlib.DEFLATED, -15)
            data, level5 = kept.hex(), str(len(c.compress(kept) + c.flush()))
        fields = [name.hex(), zi.flag_bits, zi.create_system, zi.create_version,
                  zi.extract_version, zi.external_attr, zi.file_size, zi.compress_size,
                  zi.header_offset, xtime(zi.extra), '%d-%d-%d %d:%d:%d' % zi.date_time,
                  data, level5]
        out.write('\t'.join(str(x) for x in fields) + '\n')
)PY";

inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

inline ArchiveReading ReadWithPython(const std::string& archive) {
  ArchiveReading reading;
  auto run = RunTool({kPython, "-c", kPythonReader, archive});
  if (!run.exited_ok()) {
    reading.error = "python zipfile: " + run.start_error + run.err;
    return reading;
  }
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() != 13) {
      reading.error = "unexpected reader line: " + line;
      return reading;
    }
    ArchiveEntry e;
    e.name = Unhex(f[0]);
    e.flags = static_cast<unsigned>(std::stoul(f[1]));
    e.create_system = static_cast<unsigned>(std::stoul(f[2]));
    e.create_version = static_cast<unsigned>(std::stoul(f[3]));
    e.extract_version = static_cast<unsigned>(std::stoul(f[4]));
    e.attributes = static_cast<std::uint32_t>(std::stoul(f[5]));
    e.size = std::stoull(f[6]);
    e.compressed = std::stoull(f[7]);
    e.offset = std::stoull(f[8]);
    e.xtime = f[9];
    e.dos_time = f[10];
    if (f[11] != "-") e.data = Unhex(f[11]);
    if (f[12] != "-") e.level5_size = std::stoull(f[12]);
    reading.entries.push_back(std::move(e));
  }
  reading.ok = true;
  return reading;
}

// `unzip -t`: tests every entry's data against its CRC-32.
inline ProcessResult UnzipTest(const std::string& archive) {
  return RunTool({"unzip", "-tq", archive});
}

// Reads `archive` with Python and tests all its data with unzip; both must
// accept it.
// Returns the entries as Python saw them.
inline std::vector<ArchiveEntry> CheckedEntries(const std::string& archive) {
  ArchiveReading reading = ReadWithPython(archive);
  EXPECT_TRUE(reading.ok) << archive << ": " << reading.error;
  auto unzip = UnzipTest(archive);
  if (reading.entries.empty()) {
    // unzip calls an archive without entries empty, and says so with status 1.
    EXPECT_NE((unzip.out + unzip.err).find("zipfile is empty"), std::string::npos)
        << unzip.out << unzip.err;
  } else {
    EXPECT_TRUE(unzip.exited_ok()) << archive << ":\n" << unzip.out << unzip.err;
  }
  return reading.entries;
}

inline std::vector<std::string> Names(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// "a,b,c" → {"a", "b", "c"}; "" → {}.
inline std::vector<std::string> Split(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace skyvane::test

#endif  // SKYVANE_PACKAGER_TEST_UTIL_H_
