// Helpers for the emulator's tests (support/files.h brings the scratch
// directory and files, support/emulator_process.h the built emulator as a
// child process): archives written by Debian's python3 zipfile (which can
// also write names no sane tool would). Included by tests only.
#ifndef SKYVANE_EMULATOR_TEST_UTIL_H_
#define SKYVANE_EMULATOR_TEST_UTIL_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "support/emulator_process.h"
#include "support/files.h"
#include "support/process.h"

namespace skyvane::test {

// A member of a JSON text by path: strings decoded, other values raw; empty
// when absent.
inline std::string J(const std::string& text, std::initializer_list<const char*> path) {
  auto doc = base::json::Document::Parse(text);
  if (!doc) return "<not JSON: " + text + ">";
  base::json::Value v = doc->root();
  for (const char* name : path) {
    bool found = false;
    for (const base::json::Member& m : v.Members()) {
      if (m.name.String() == name) {
        v = m.value;
        found = true;
      }
    }
    if (!found) return "";
  }
  return v.kind() == base::json::Kind::kString ? v.String() : std::string(v.raw());
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Every regular file below `dir` whose content contains `needle`.
inline std::vector<std::string> FilesContaining(const std::string& dir, std::string_view needle) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return found;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (auto& f : FilesContaining(path, needle)) found.push_back(std::move(f));
    } else if (S_ISREG(st.st_mode) && ReadFile(path).find(needle) != std::string::npos) {
      found.push_back(path);
    }
  }
  closedir(d);
  return found;
}

// Runs a Python program (given as text) with `args`; true on exit status 0.
inline bool RunPython(const ScratchDir& tmp, const std::string& program,
                      const std::vector<std::string>& args = {}) {
  std::string script = tmp / "script.py";
  WriteFile(script, program);
  std::string cmd = std::string(kPython) + " " + script;
  for (const std::string& a : args) cmd += " '" + a + "'";
  return std::system(cmd.c_str()) == 0;
}

// Writes a zip at `path` with python3's zipfile: `body` is Python run with
// `z` bound to a ZipFile open for writing (deflated by default).
inline void MakeZip(const ScratchDir& tmp, const std::string& path, const std::string& body) {
  std::string program =
      "import sys, warnings, zipfile\n"
      "warnings.simplefilter('ignore')\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
      body + "\nz.close()\n";
  ASSERT_TRUE(RunPython(tmp, program, {path})) << body;
}

// Replaces every occurrence of `from` by `to` (same length) in the file: how
// tests give entries names that zip writers would refuse or clean up.
inline void PatchBytes(const std::string& path, std::string_view from, std::string_view to) {
  ASSERT_EQ(from.size(), to.size());
  std::string data = ReadFile(path);
  std::size_t count = 0;
  for (std::size_t pos = data.find(from); pos != std::string::npos;
       pos = data.find(from, pos + 1)) {
    data.replace(pos, from.size(), to);
    ++count;
  }
  ASSERT_GT(count, 0u) << "nothing to patch in " << path;
  WriteFile(path, data);
}

// A loopback connection to `port`; -1 on failure.
inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `data`; false when the peer closed or refused.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the peer sends until it closes, or until `limit` passes.
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit,
                                   bool* closed = nullptr) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (closed) *closed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs the program to its end with `args`; the exit status, stderr in `err`.
inline int RunEmulatorToEnd(const ScratchDir& tmp, const std::vector<std::string>& args,
                            std::string* err) {
  std::string cmd = std::string(SKYVANE_EMULATOR_BINARY);
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >" + (tmp / "run.out") + " 2>" + (tmp / "run.err") + " </dev/null";
  int status = std::system(cmd.c_str());
  *err = ReadFile(tmp / "run.err");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace skyvane::test

#endif  // SKYVANE_EMULATOR_TEST_UTIL_H_
