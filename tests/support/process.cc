#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

extern char** environ;

namespace skyvane::test {
namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  void Close() { Reset(); }

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec; the child's dup2 copies are not.
// Where pipe2 exists the flag is set atomically, so that a child forked by
// another thread meanwhile cannot inherit the ends.
bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  if (pipe(fds) != 0) return false;
  for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : options.env) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// The program to exec: `program` itself when it names a path, else the first
// executable file of that name on `path` (the child's PATH).
std::string FindProgram(const std::string& program, std::string_view path) {
  if (program.find('/') != std::string::npos) return program;
  while (true) {
    std::size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  for (auto& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// What the child failed at before its program ran.
enum ChildStep : int { kRedirect, kChdir, kExec };

// In the child, between fork and exec: async-signal-safe calls only. On
// failure, the step and errno are written to `status_fd` and the child exits
// 127.
[[noreturn]] void ExecChild(const char* program, char* const argv[], char* const envp[],
                            const char* working_dir, int in_fd, int out_fd, int err_fd,
                            int status_fd, bool terminal) {
  if (terminal) {
    // A session of its own with the terminal as its controlling one.
    setsid();
    ioctl(in_fd, TIOCSCTTY, 0);
  } else {
    setpgid(0, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  int failure[2] = {kRedirect, 0};
  if (in_fd < 0) in_fd = open("/dev/null", O_RDONLY);
  if (in_fd >= 0 && dup2(in_fd, 0) >= 0 && dup2(out_fd, 1) >= 0 && dup2(err_fd, 2) >= 0) {
    failure[0] = kChdir;
    if (working_dir[0] == '\0' || chdir(working_dir) == 0) {
      failure[0] = kExec;
      execve(program, argv, envp);
    }
  }
  failure[1] = errno;
  (void)!write(status_fd, failure, sizeof failure);
  _exit(127);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ProcessResult RunProcess(const ProcessOptions& options) {
  ProcessResult result;
  std::vector<std::string> env = ChildEnvironment(options);
  std::string path = "/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  std::string program = FindProgram(options.args.at(0), path);
  if (program.empty()) {
    result.start_error = "no such program: " + options.args[0];
    return result;
  }
  std::vector<std::string> args = options.args;
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  Fd in_read, in_write, out_read, out_write, err_read, err_write, status_read, status_write;
  Fd master, slave;
  if (options.stdin_terminal) {
    int m, sl;
    if (openpty(&m, &sl, nullptr, nullptr, nullptr) != 0) {
      result.start_error = std::string("openpty: ") + strerror(errno);
      return result;
    }
    master.Reset(m);
    slave.Reset(sl);
    fcntl(m, F_SETFD, FD_CLOEXEC);
    fcntl(sl, F_SETFD, FD_CLOEXEC);
  }
  const bool piped_input = options.input && !options.stdin_terminal;
  if ((piped_input && !MakePipe(in_read, in_write)) || !MakePipe(out_read, out_write) ||
      !MakePipe(err_read, err_write) || !MakePipe(status_read, status_write)) {
    result.start_error = std::string("pipe: ") + strerror(errno);
    return result;
  }

  pid_t pid = fork();
  if (pid < 0) {
    result.start_error = std::string("fork: ") + strerror(errno);
    return result;
  }
  if (pid == 0) {
    ExecChild(program.c_str(), argv.data(), envp.data(), options.working_dir.c_str(),
              options.stdin_terminal ? slave.get() : in_read.get(), out_write.get(),
              err_write.get(), status_write.get(), options.stdin_terminal);
  }
  // Also from here, so that a kill right after fork reaches the group.
  if (!options.stdin_terminal) setpgid(pid, pid);
  in_read.Close();
  out_write.Close();
  err_write.Close();
  status_write.Close();

  // The exec succeeded when the status pipe closes without a word.
  int failure[2];
  ssize_t n;
  do {
    n = read(status_read.get(), failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof failure) {
    static constexpr const char* kSteps[] = {"redirect", "chdir", "exec"};
    result.start_error = std::string(kSteps[failure[0]]) + " " +
                         (failure[0] == kChdir ? options.working_dir : program) + ": " +
                         strerror(failure[1]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }

  // A child that exits without reading its input must not kill this process
  // with SIGPIPE: block it here and consume it if it was raised.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  std::string_view to_write = piped_input ? std::string_view(*options.input) : "";
  if (piped_input && to_write.empty()) in_write.Close();
  if (master.get() >= 0) SetNonBlocking(master.get());
  std::size_t matched = 0;  // stderr up to here was matched by earlier steps
  if (in_write.get() >= 0) SetNonBlocking(in_write.get());
  auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  while (out_read.get() >= 0 || err_read.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    // Carry out the steps whose text has appeared.
    while (result.steps_done < options.steps.size()) {
      const TerminalStep& step = options.steps[result.steps_done];
      std::size_t at = result.err.find(step.expect, matched);
      if (at == std::string::npos) break;
      matched = at + step.expect.size();
      if (step.signal != 0) kill(pid, step.signal);
      if (!step.type.empty()) (void)!write(master.get(), step.type.data(), step.type.size());
      ++result.steps_done;
    }
    pollfd fds[4] = {{out_read.get(), POLLIN, 0},
                     {err_read.get(), POLLIN, 0},
                     {in_write.get(), POLLOUT, 0},
                     {master.get(), POLLIN, 0}};
    int ready = poll(fds, 4, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    Fd* readers[2] = {&out_read, &err_read};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(readers[i]->get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        readers[i]->Close();
      }
    }
    if (fds[3].revents != 0) {
      char buf[4096];
      ssize_t got = read(master.get(), buf, sizeof buf);
      if (got > 0) result.terminal.append(buf, static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) master.Close();
    }
    if (fds[2].revents != 0) {
      ssize_t put = write(in_write.get(), to_write.data(), to_write.size());
      if (put > 0) to_write.remove_prefix(static_cast<std::size_t>(put));
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || to_write.empty()) in_write.Close();
    }
  }
  in_write.Close();
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE)) {
    int sig;
    sigwait(&pipe_set, &sig);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);

  // The child may close its output and still run: the time limit holds here
  // too.
  int status = 0;
  struct rusage usage {};
  while (true) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0 && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.max_rss_kib = usage.ru_maxrss;
  if (slave.get() >= 0) {
    struct termios after;
    result.terminal_echo = tcgetattr(slave.get(), &after) == 0 && (after.c_lflag & ECHO) != 0;
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace skyvane::test
