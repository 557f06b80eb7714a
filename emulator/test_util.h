// Helpers for the emulator's tests (support/files.h brings the scratch
// directory and files): archives written by Debian's python3 zipfile (which
// can also write names no sane tool would), and the built emulator run as a
// child process on a loopback port. Included by tests only.
#ifndef SKYVANE_EMULATOR_TEST_UTIL_H_
#define SKYVANE_EMULATOR_TEST_UTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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

// The built skyvane-emulator as a child process. Its stderr goes to a file.
class EmulatorProcess {
 public:
  ~EmulatorProcess() { Kill(); }

  // Starts the program with `args` and waits for its endpoint line.
  void Start(const std::vector<std::string>& args, const std::string& stderr_path) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(out[1], 1);
      int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) dup2(err, 2);
      close(out[0]);
      std::vector<char*> argv;
      std::string bin = SKYVANE_EMULATOR_BINARY;
      argv.push_back(bin.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      unsetenv("SKYVANE_EMULATOR_ACCOUNT");
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    ASSERT_NE(line.find('\n'), std::string::npos) << "no endpoint line; stderr:\n"
                                                  << ReadFile(stderr_path);
    endpoint_ = line.substr(0, line.find('\n'));
    ASSERT_EQ(line.size(), endpoint_.size() + 1) << "more than the endpoint on stdout: " << line;
    auto colon = endpoint_.rfind(':');
    port_ = std::atoi(endpoint_.c_str() + colon + 1);
  }

  // Sends `sig` and waits for the exit status (or -signal).
  int Signal(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  void Kill() { Signal(SIGKILL); }

  // Sends `sig` and waits at most `limit` for the exit; the exit status (or
  // -signal), or kTimedOut after which the process was killed.
  static constexpr int kTimedOut = -1000;
  int SignalWithin(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        return kTimedOut;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }

  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string endpoint_;
  int port_ = 0;
};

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
