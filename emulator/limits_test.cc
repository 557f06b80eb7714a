// The emulator under hostile and heavy use: stops that come at any moment,
// slow and greedy clients, large files and archives, crashes. The built
// skyvane-emulator runs as a child process on a loopback port.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "test_util.h"

namespace skyvane::emulator {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testutil::EmulatorProcess;
using testutil::ReadFile;
using testutil::TempDir;

constexpr char kEmail[] = "dev@example.com";
constexpr char kPassword[] = "pass:word";

class LimitsTest : public ::testing::Test {
 protected:
  std::string data() const { return tmp_ / "data"; }
  std::string log() const { return tmp_ / "emulator.log"; }

  void StartEmulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--data-dir",    data(),           "--listen", "127.0.0.1:0",
                                     "--no-postgres", "--task-step-ms", "50",
                                     "--account",     std::string(kEmail) + ":" + kPassword};
    for (auto& a : extra) args.push_back(a);
    emu_ = std::make_unique<EmulatorProcess>();
    emu_->Start(args, log());
  }

  std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", emu_->port());
    c->set_read_timeout(30s);
    c->set_url_encode(false);
    return c;
  }

  TempDir tmp_;
  std::unique_ptr<EmulatorProcess> emu_;
};

// What a CI job does: start, read the endpoint, stop at once. Five at a
// time, so that the stop often lands before the server's threads run.
TEST_F(LimitsTest, StopRightAfterStartIsNeverLost) {
  constexpr int kParallel = 5;
  constexpr int kRounds = 10;
  std::vector<std::string> failures(kParallel);
  std::vector<std::thread> threads;
  for (int t = 0; t < kParallel; ++t) {
    threads.emplace_back([&, t] {
      std::string dir = tmp_ / ("data" + std::to_string(t));
      std::string err = tmp_ / ("emulator" + std::to_string(t) + ".log");
      for (int i = 0; i < kRounds && failures[t].empty(); ++i) {
        EmulatorProcess emu;
        emu.Start({"--data-dir", dir, "--listen", "127.0.0.1:0", "--no-postgres"}, err);
        int status = emu.SignalWithin(SIGTERM, 10s);
        if (status != 0) {
          failures[t] = "run " + std::to_string(i) + " ended with " + std::to_string(status) +
                        "; log:\n" + ReadFile(err);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace skyvane::emulator
