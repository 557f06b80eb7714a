#include "base/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace skyvane::base {
namespace {

// A real pseudo-terminal: the code under test reads the slave side while
// the test types on the master side.
class Pty {
 public:
  Pty() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      master_ = slave_ = -1;
    }
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  void CloseMaster() {
    close(master_);
    master_ = -1;
  }
  // Everything the terminal echoed back so far (non-blocking drain).
  std::string Drain() {
    std::string out;
    char buf[256];
    while (true) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master_, &set);
      struct timeval tv {
        0, 100000
      };
      if (select(master_ + 1, &set, nullptr, nullptr, &tv) <= 0) break;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Waits (up to a second) until the reader has switched echo off.
void WaitForEchoOff(int fd) {
  for (int i = 0; i < 200; ++i) {
    struct termios now;
    tcgetattr(fd, &now);
    if (!(now.c_lflag & ECHO)) return;
    usleep(5000);
  }
}

TEST(TerminalTest, ReadsLineWithoutEchoAndRestoresSettings) {
  static const struct {
    const char* name;
    std::string typed;
    std::string line;
  } kCases[] = {
      {"plain", "s3cret\n", "s3cret"},        {"carriage return ends line", "abc\r", "abc"},
      {"blanks kept", "  pw  \n", "  pw  "},  {"backspace removes a byte", "ab\bc\n", "ac"},
      {"backspace on empty", "\b\bx\n", "x"}, {"empty line", "\n", ""},
  };
  for (const auto& c : kCases) {
    Pty pty;
    ASSERT_GE(pty.master(), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);
    // Erase must not eat the backspace byte before we see it.
    struct termios raw_erase = before;
    raw_erase.c_cc[VERASE] = 0x7f;
    tcsetattr(pty.slave(), TCSANOW, &raw_erase);

    Result<std::string> got = Fail("not run");
    std::thread reader([&] { got = ReadLineNoEcho(pty.slave()); });
    // Type once echo is off, as a user would after the prompt.
    WaitForEchoOff(pty.slave());
    ASSERT_EQ(write(pty.master(), c.typed.data(), c.typed.size()),
              static_cast<ssize_t>(c.typed.size()));
    reader.join();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.line) << c.name;
    // Nothing of the secret came back on the screen.
    std::string echoed = pty.Drain();
    if (!c.line.empty()) {
      EXPECT_EQ(echoed.find(c.line), std::string::npos) << c.name;
    }
    struct termios after;
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO) << c.name;
    EXPECT_EQ(after.c_lflag, raw_erase.c_lflag) << c.name;
    EXPECT_EQ(after.c_iflag, raw_erase.c_iflag) << c.name;
  }
}

TEST(TerminalTest, EndOfInputOnEmptyLineIsEOF) {
  Pty pty;
  ASSERT_GE(pty.master(), 0);
  Result<std::string> got = Fail("not run");
  std::thread reader([&] { got = ReadLineNoEcho(pty.slave()); });
  WaitForEchoOff(pty.slave());
  const char eof = 4;  // ^D at the start of a line: end of input
  ASSERT_EQ(write(pty.master(), &eof, 1), 1);
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "EOF");
  EXPECT_TRUE(got.error().Is(kEndOfInput));
}

TEST(TerminalTest, NotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(IsTerminal(fds[0]));
  auto got = ReadLineNoEcho(fds[0]);
  EXPECT_FALSE(got.has_value());
  close(fds[0]);
  close(fds[1]);
  Pty pty;
  EXPECT_TRUE(IsTerminal(pty.slave()));
}

}  // namespace
}  // namespace skyvane::base
