/*
 * Runs a program as a child process and learns its endpoint from the first line it prints. The
 * constructor forks, redirects the child's standard streams and blocks until that line, end of
 * output or the deadline. Stop signals the child, reaps it and resets the state, and the
 * destructor goes through it too.
 */
#include "support/emulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace skyvane::test {
namespace {

// Shared by all instances, so emulators with the same parent directory get separate logs:
// emulator-0.log, then emulator-1.log.
std::atomic<int> log_counter{0};

// Reads from `fd` up to the first line break, for at most `wait`.
std::string ReadFirstLine(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string line;
  while (true) {
    // Recomputed for every byte, so a slow trickle of output cannot stretch the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    // End of output before a line break discards the partial line, which leaves the endpoint
    // empty.
    if (n <= 0) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

EmulatorProcess::EmulatorProcess(const std::string& program, const std::string& data_dir,
                                 std::vector<std::string> extra_args,
                                 std::chrono::milliseconds wait) {
  const std::filesystem::path parent = std::filesystem::path(data_dir).parent_path();
  log_path_ = (parent / ("emulator-" + std::to_string(log_counter++) + ".log")).string();
  std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--data-dir", data_dir};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own lets Stop kill the child's descendants through the negative pid.
    setpgid(0, 0);
    dup2(out[1], 1);
    if (log >= 0) dup2(log, 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this write end, a child that died early would never produce end of file
  // on the pipe.
  close(out[1]);
  if (log >= 0) close(log);
  out_ = out[0];
  if (pid_ > 0) endpoint_ = ReadFirstLine(out_, wait);
}

EmulatorProcess::~EmulatorProcess() { Stop(SIGTERM); }

int EmulatorProcess::Stop(int signal, std::chrono::milliseconds wait) {
  if (out_ >= 0) close(out_);
  out_ = -1;
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // A second Stop, such as the destructor's, now returns -1 without signalling a pid the system
  // may have reused.
  pid_ = -1;
  endpoint_.clear();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace skyvane::test
