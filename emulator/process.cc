/*
 * Starts programs and waits for them against a deadline. Spawn turns a ChildSpec into plain
 * pointers and descriptor numbers, forks, and lets the child set itself up before the exec;
 * failures after the fork show up as exit status 127, not as an error from Spawn. WaitUntil reaps
 * the child, so a pid is spent once it returns. Run joins the two around a pipe, with one deadline
 * for reading and waiting.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"

namespace skyvane::emulator {

using base::Error;
using base::Fail;
using base::Result;
using base::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

void childFail(const char* what) {
  const char* reason = std::strerror(errno);
  // Best effort: the output may be a pipe the parent reads or a log file.
  [[maybe_unused]] ssize_t n = write(2, what, std::strlen(what));
  n = write(2, ": ", 2);
  n = write(2, reason, std::strlen(reason));
  n = write(2, "\n", 1);
  _exit(127);
}

}  // namespace

Result<pid_t> Spawn(const ChildSpec& spec) {
  if (spec.argv.empty()) return Fail("start a child: no program");
  std::vector<char*> argv;
  // Built before the fork, because growing a vector afterwards could wait forever on a heap lock
  // another thread held.
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = spec.env ? envp.data() : environ;
  UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return Fail(base::SysError("open", "/dev/null", errno));
  int in_fd = spec.stdin_fd >= 0 ? spec.stdin_fd : null_fd.get();
  int out_fd = spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd.get();
  int err_fd = spec.stderr_fd >= 0 ? spec.stderr_fd : out_fd;
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return Fail(Error(std::string("fork: ") + std::strerror(errno)));
  if (pid > 0) {
    // Both sides set the group, so that it exists whichever runs first.
    if (spec.own_group) setpgid(pid, pid);
    return pid;
  }

  // Child.
  if (spec.own_group) setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // exec resets caught signals but keeps ignored ones, so an ignored SIGPIPE would otherwise pass
  // to the new program.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
  // A stderr of 2 stays as it is, even when stdout goes there too.
  if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || (err_fd != 2 && dup2(err_fd, 2) < 0)) {
    childFail("dup2");
  }
  // The emulator's sockets and files must not live on in the child.
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  if (spec.user != nullptr) {
    // Groups and gid come first: once setuid has given up root, these calls would be refused.
    if (setgroups(spec.user->groups.size(), spec.user->groups.data()) != 0) {
      childFail("setgroups");
    }
    if (setgid(spec.user->gid) != 0) childFail("setgid");
    if (setuid(spec.user->uid) != 0) childFail("setuid");
  }
  if (spec.die_with_parent) {
    // After the user switch: changing credentials clears this setting.
    if (prctl(PR_SET_PDEATHSIG, SIGINT) != 0) childFail("prctl");
    // A parent that ended before the prctl sends no signal; getppid then no longer matches the pid
    // noted before the fork.
    if (getppid() != parent) _exit(127);
  }
  if (dir != nullptr && chdir(dir) != 0) childFail(dir);
  execve(argv[0], argv.data(), env);
  childFail(argv[0]);
  return pid;  // not reached
}

Waited WaitUntil(pid_t pid, Clock::time_point deadline, const std::atomic<bool>* stop, bool group) {
  Waited w;
  int status = 0;
  while (true) {
    // Asked before the clock, so a child that has already ended keeps its own status even past the
    // deadline.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      w.status = status;
      return w;
    }
    if (r < 0 && errno != EINTR) return w;
    if (Clock::now() >= deadline || (stop != nullptr && *stop)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(group ? -pid : pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  w.status = status;
  // Also set when the child ended by itself just before the kill; status then tells how.
  w.killed = true;
  return w;
}

std::string DescribeStatus(int status) {
  if (status < 0) return "lost track of the process";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "stopped";
}

bool Succeeded(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Result<RunResult> Run(ChildSpec spec, std::string_view input, Clock::duration timeout) {
  UniqueFd in;
  if (!input.empty()) {
    // A memory file rather than a pipe: no deadlock, no SIGPIPE.
    in = UniqueFd(memfd_create("input", MFD_CLOEXEC));
    if (!in.valid()) return Fail(Error(std::string("memfd_create: ") + std::strerror(errno)));
    if (int err = base::WriteAll(in.get(), input); err != 0) {
      return Fail(Error(std::string("write input: ") + std::strerror(err)));
    }
    // The child shares this file offset, which the write left at the end; without the rewind it
    // would read nothing.
    lseek(in.get(), 0, SEEK_SET);
  }
  spec.stdin_fd = in.valid() ? in.get() : -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(Error(std::string("pipe: ") + std::strerror(errno)));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  spec.stdout_fd = write_end.get();
  spec.stderr_fd = -1;
  auto pid = Spawn(spec);
  if (!pid) return Fail(pid.error());
  // While this copy is open, the read loop would never see end of file.
  write_end.Close();
  in.Close();

  auto deadline = Clock::now() + timeout;
  RunResult result{0, ""};
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {read_end.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = base::ReadRetrying(read_end.get(), buf, sizeof buf);
    if (n <= 0) break;
    // Past the limit the data is still read but dropped, so that the child does not block on a
    // full pipe.
    if (result.output.size() < (1 << 20)) result.output.append(buf, static_cast<size_t>(n));
  }
  // The pipe can close before the child ends, so the wait goes on to the same deadline.
  result.status = WaitUntil(*pid, deadline, nullptr, spec.own_group).status;
  return result;
}

}  // namespace skyvane::emulator
