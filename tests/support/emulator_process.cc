/*
 * Runs a program as a child, learns its endpoint from the first line it prints, and later ends and
 * reaps it. Start() forks and then waits in ReadFirstLine() on the pipe from the child's standard
 * output. Stop() clears the endpoint and the process id, and both Start() and the destructor call
 * it first, so an object holds at most one child.
 */
#include "support/emulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/files.h"

namespace skyvane::test {
namespace {

// Shared by all instances in this process; atomic, so that two constructed at once still get
// different log names.
std::atomic<int> log_counter{0};

// Reads what `fd` sends up to the first line break, for at most `wait`;
// what came in the same reads after it goes to `rest`. False without a
// line break.
bool ReadFirstLine(int fd, std::chrono::milliseconds wait, std::string* line, std::string* rest) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of file means the child closed its output, for example by exiting, so this fails without
    // using up the wait.
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  *line = got.substr(0, got.find('\n'));
  *rest = got.substr(line->size() + 1);
  return true;
}

}  // namespace

EmulatorProcess::EmulatorProcess(const std::string& program, const std::string& data_dir,
                                 std::vector<std::string> extra_args,
                                 std::chrono::milliseconds wait) {
  // For /t/data the log becomes /t/emulator-0.log. With a trailing slash, parent_path() is /t/data
  // itself and the log lands inside it.
  const std::filesystem::path parent = std::filesystem::path(data_dir).parent_path();
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data-dir", data_dir};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  Start(program, args, (parent / ("emulator-" + std::to_string(log_counter++) + ".log")).string(),
        wait);
}

EmulatorProcess::~EmulatorProcess() { Stop(SIGTERM); }

bool EmulatorProcess::Start(const std::string& program, const std::vector<std::string>& args,
                            const std::string& stderr_path, std::chrono::milliseconds wait) {
  Stop(SIGTERM);
  log_path_ = stderr_path;
  failure_.clear();
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not change before execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return false;
  }
  const int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    // The group's id equals the child's pid, which is what lets Stop() signal the whole group with
    // -pid_.
    setpgid(0, 0);
    // The copies made by dup2 do not carry close-on-exec, so they survive execv while the pipe and
    // log originals close.
    dup2(out[1], 1);
    if (log >= 0) dup2(log, 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    unsetenv("SKYVANE_EMULATOR_ACCOUNT");
    unsetenv("SKYVANE_EMULATOR_API_KEY");
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
    // from the test.
    _exit(127);
  }
  // While the parent held this write end, the child's exit would never show as end of file.
  close(out[1]);
  if (log >= 0) close(log);
  out_ = out[0];
  std::string line, rest;
  // A failure here leaves pid_ set, so the child remains until Stop(), another Start() or the
  // destructor.
  if (pid_ < 0 || !ReadFirstLine(out_, wait, &line, &rest)) {
    failure_ = "no endpoint line; stderr:\n" + ReadFile(log_path_);
  } else if (!rest.empty()) {
    failure_ = "more than the endpoint on stdout: " + line + "\n" + rest;
  } else {
    endpoint_ = line;
    port_ = std::atoi(endpoint_.c_str() + endpoint_.rfind(':') + 1);
  }
  return failure_.empty();
}

int EmulatorProcess::Stop(int signal, std::chrono::milliseconds wait) {
  if (out_ >= 0) close(out_);
  out_ = -1;
  endpoint_.clear();
  port_ = 0;
  // Also keeps kill() from receiving -1, which would signal every process the test may signal.
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // An end by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int EmulatorProcess::Kill() { return Stop(SIGKILL); }

}  // namespace skyvane::test
