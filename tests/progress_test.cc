// Progress at a terminal: the built binary on a real pseudo-terminal (its
// standard output and standard error both on it, as in a user's shell),
// uploading to a storage peer that reads slowly. The progress must show
// while the upload goes on and leave the screen exactly as a run without
// it; on pipes nothing of it appears.
#include "cmd/progress.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_env.h"
#include "support/fake_platform.h"
#include "support/signed_in.h"

extern char** environ;

namespace skyvane {
namespace {

using test::CliEnv;
using test::Ok;
using test::Reply;
using test::WriteFile;

// Accepts PUTs on loopback and reads each body in small bites with pauses,
// so that the upload takes a couple of seconds; then answers 200.
class SlowStorage {
 public:
  SlowStorage() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 32 * 1024;  // a small window keeps the kernel from taking it all
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~SlowStorage() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/obj?sig=1"; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string head;
    char buf[16 * 1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, 1, 0);
      if (n <= 0) return;
      head.append(buf, 1);
    }
    std::size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    if (head.find("Expect: 100-continue") != std::string::npos) {
      const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(c, cont, sizeof cont - 1, MSG_NOSIGNAL);
    }
    for (std::size_t got = 0; got < length && !stop_;) {
      ssize_t n = ::recv(c, buf, std::min(sizeof buf, length - got), 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ScreenRun {
  std::string raw;  // every byte the terminal received
  int exit_code = -1;
};

// Runs `options` with standard input, output and error on one new
// pseudo-terminal of `cols` x `rows`, reading what it shows until it ends.
ScreenRun RunOnScreen(const test::ProcessOptions& options, int cols, int rows) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : options.env) replaced |= entry.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ScreenRun run;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return run;
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      run.raw.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: the child and all holders of the terminal are gone
    }
  }
  ::close(master);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// The screen a terminal of that size shows after receiving `raw`, rendered
// by an independent terminal emulator: one text line per row, trailing
// blanks dropped, and the cursor's place.
std::string Render(const std::string& raw, int cols, int rows) {
  static constexpr char kScript[] = R"PY(
import sys, pyte
cols, rows = int(sys.argv[1]), int(sys.argv[2])
screen = pyte.Screen(cols, rows)
stream = pyte.ByteStream(screen)
stream.feed(sys.stdin.buffer.read())
for line in screen.display:
    print(line.rstrip())
print("cursor", screen.cursor.x, screen.cursor.y)
)PY";
  test::ProcessOptions render;
  // Debian's interpreter, which has python3-pyte.
  render.args = {"/usr/bin/python3", "-c", kScript, std::to_string(cols), std::to_string(rows)};
  render.input = raw;
  test::ProcessResult r = test::RunProcess(render);
  EXPECT_TRUE(r.exited_ok()) << r.start_error << r.err;
  return r.out;
}

class ProgressTest : public test::SignedInTest {
 protected:
  void SetUp() override {
    test::SignedInTest::SetUp();
    fake_.Script("POST", "/api/v1/apps/web/upload-url",
                 {Reply{.body = Ok(R"({"upload_url":")" + storage_.URL() +
                                   R"(","object_key":"k1","expiry":1})")}});
    fake_.Script("POST", "/api/v1/apps/web/deploy/frontend", {Reply{.body = Ok(R"({"id":"d1"})")}});
    // Bytes that do not compress, so that the archive is as large as they,
    // and well beyond what the kernel's socket buffers can take at once
    // (the send buffer alone may grow to 4 MiB): otherwise the whole body
    // can be handed over before the line is due, and nothing shows.
    project_ = env_.home() + "/../site";
    std::mt19937_64 gen(42);
    std::string noise(12 << 20, '\0');
    for (auto& ch : noise) ch = static_cast<char>(gen());
    WriteFile(project_ + "/dist/video.bin", noise);
    WriteFile(project_ + "/index.html", "<p>hi</p>\n");
  }
  std::vector<std::string> Args() const {
    return {"deploy-frontend", "--app-id", "web", "--dir", project_};
  }

  SlowStorage storage_;
  std::string project_;
};

TEST_F(ProgressTest, ShowsDuringTheUploadAndLeavesTheScreenAsWithout) {
  constexpr int kCols = 100, kRows = 12;
  const std::string expected_out =
      "Packaging source code...\nUploading to cloud storage... done\n"
      "Deploy started (task: d1)\n";

  ScreenRun with = RunOnScreen(env_.Options(Args(), {{"TERM", "xterm"}}), kCols, kRows);
  ASSERT_EQ(with.exit_code, 0) << with.raw;
  // The upload line was drawn after the text of standard output, and erased.
  const auto uploading = with.raw.find("Uploading to cloud storage... ");
  ASSERT_NE(uploading, std::string::npos) << with.raw;
  const auto done = with.raw.find("done", uploading);
  const std::string during = with.raw.substr(uploading, done - uploading);
  EXPECT_NE(during.find(" / 12.6 MB  "), std::string::npos) << during;
  EXPECT_NE(during.find("% "), std::string::npos) << during;
  EXPECT_NE(during.find(" left"), std::string::npos) << during;
  EXPECT_TRUE(with.raw.substr(0, done).ends_with("\033[K")) << during;

  ScreenRun without = RunOnScreen(env_.Options(Args(), {{"TERM", "dumb"}}), kCols, kRows);
  ASSERT_EQ(without.exit_code, 0) << without.raw;
  EXPECT_EQ(without.raw.find('\033'), std::string::npos) << without.raw;
  EXPECT_EQ(without.raw,
            "Packaging source code...\r\nUploading to cloud storage... done\r\n"
            "Deploy started (task: d1)\r\n");

  const std::string screen = Render(with.raw, kCols, kRows);
  EXPECT_EQ(screen, Render(without.raw, kCols, kRows));
  EXPECT_TRUE(screen.starts_with("Packaging source code...\nUploading to cloud storage... done\n"))
      << screen;

  // A narrow terminal: the line is cut to fit, and the screen is the same.
  ScreenRun narrow = RunOnScreen(env_.Options(Args(), {{"TERM", "xterm"}}), 44, kRows);
  ASSERT_EQ(narrow.exit_code, 0) << narrow.raw;
  EXPECT_NE(narrow.raw.find("\033[K"), std::string::npos) << narrow.raw;
  EXPECT_EQ(Render(narrow.raw, 44, kRows), Render(without.raw, 44, kRows));

  // Pipes: not a byte of it.
  test::ProcessResult piped = env_.Run(Args(), std::nullopt, {{"TERM", "xterm"}});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, expected_out);
  EXPECT_EQ(piped.err, "");
}

TEST(ProgressTextTest, Formats) {
  EXPECT_EQ(cmd::FormatBytes(0), "0 B");
  EXPECT_EQ(cmd::FormatBytes(999), "999 B");
  EXPECT_EQ(cmd::FormatBytes(1000), "1.0 kB");
  EXPECT_EQ(cmd::FormatBytes(999949), "999.9 kB");
  EXPECT_EQ(cmd::FormatBytes(999950), "1.0 MB");
  EXPECT_EQ(cmd::FormatBytes(300000000), "300.0 MB");
  EXPECT_EQ(cmd::FormatBytes(2500000000), "2.5 GB");
  EXPECT_EQ(cmd::PackagingProgress(1, 1500, 0.5), "Packaging: 1 file, 1.5 kB, 3.0 kB/s");
  EXPECT_EQ(cmd::UploadProgress(45000000, 300000000, 4.5),
            "45.0 MB / 300.0 MB  15%  10.0 MB/s  0:26 left");
  EXPECT_EQ(cmd::UploadProgress(1000, 300000000000, 1),
            "1.0 kB / 300.0 GB  0%  1.0 kB/s  "
            "83333:19:59 left");
  EXPECT_EQ(cmd::UploadProgress(0, 10, 0), "0 B / 10 B  0%  -");
  EXPECT_EQ(cmd::UploadProgress(10, 10, 2), "10 B / 10 B  100%  5 B/s");
}

}  // namespace
}  // namespace skyvane
