#include "base/terminal.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "base/files.h"

namespace skyvane::base {
namespace {

// What a signal handler needs to put the terminal back. Written before the
// handlers are installed and cleared after they are removed.
struct SavedTerminal {
  std::atomic<int> fd{-1};
  struct termios settings {};
};
SavedTerminal g_saved;

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RestoreAndReraise(int sig) {
  int fd = g_saved.fd.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_saved.settings);
  // Let the signal end the process as it would have without us.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Switches echo off for its lifetime and restores the settings it found,
// also from the signal handlers above.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  Result<void> Start() {
    if (tcgetattr(fd_, &saved_) != 0) return Fail(strerror(errno));
    g_saved.settings = saved_;
    g_saved.fd.store(fd_);
    struct sigaction action {};
    action.sa_handler = RestoreAndReraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      sigaction(kRestoreSignals[i], &action, &previous_[i]);
    }
    installed_ = true;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (tcsetattr(fd_, TCSANOW, &quiet) != 0) return Fail(strerror(errno));
    return {};
  }

  ~EchoOff() {
    if (!installed_) return;
    tcsetattr(fd_, TCSANOW, &saved_);
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      sigaction(kRestoreSignals[i], &previous_[i], nullptr);
    }
    g_saved.fd.store(-1);
  }

 private:
  int fd_;
  struct termios saved_ {};
  struct sigaction previous_[std::size(kRestoreSignals)]{};
  bool installed_ = false;
};

}  // namespace

bool IsTerminal(int fd) { return isatty(fd) == 1; }

Result<std::string> ReadLineNoEcho(int fd, const std::function<void()>& prompt) {
  EchoOff echo_off(fd);
  auto started = echo_off.Start();
  if (prompt) prompt();
  if (!started) return Fail(std::move(started.error()));
  std::string line;
  while (true) {
    char c;
    ssize_t n = ReadRetrying(fd, &c, 1);
    if (n < 0) return Fail(strerror(errno));
    if (n == 0) {
      if (line.empty()) return Fail(Error("EOF", &kEndOfInput));
      return line;
    }
    if (c == '\n') return line;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
}

}  // namespace skyvane::base
