/*
 * Drives the process functions with real shell children and checks their status, their output and
 * how far a kill reaches. Each test builds a ChildSpec and hands it to Run, or to Spawn and then
 * WaitUntil. The long limits only bound a run that goes wrong, while the 200 milliseconds are
 * meant to expire.
 */
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "test_util.h"

namespace skyvane::emulator {
namespace {

using Clock = std::chrono::steady_clock;
using test::ReadFile;
using test::ScratchDir;

// Whether `pid` still runs (a zombie does not).
bool Running(pid_t pid) {
  // The state letter stands two places after the last closing parenthesis, as in "42 (sleep) S";
  // searching from the right copes with a program name that contains one itself.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(ProcessTest, RunFeedsInputAndCollectsOutputInItsDirectoryAndEnvironment) {
  ScratchDir tmp;
  ChildSpec spec;
  // cat finishes only at the end of the input, so the three writes reach the shared pipe in a
  // fixed order.
  spec.argv = {"/bin/sh", "-c", "cat; echo \"err $X\" >&2; pwd; exit 3"};
  spec.env = std::vector<std::string>{"X=only-this", "PATH=/usr/bin:/bin"};
  spec.dir = tmp.path();
  auto r = emulator::Run(spec, "in\n", std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().message();
  char real[PATH_MAX];
  // pwd prints the path with symbolic links resolved, so the expected one is resolved too.
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(r->output, "in\nerr only-this\n" + std::string(real) + "\n");
  EXPECT_FALSE(Succeeded(r->status));
  EXPECT_EQ(DescribeStatus(r->status), "exit status 3");

  spec.argv = {"/nonexistent/program"};
  r = emulator::Run(spec, "", std::chrono::seconds(30));
  // The call itself succeeds, because the exec fails in the child, which reports through the
  // output pipe.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(DescribeStatus(r->status), "exit status 127");
  EXPECT_NE(r->output.find("/nonexistent/program: "), std::string::npos) << r->output;
}

// A child in its own group is killed with everything it started, at the
// deadline or when asked to stop, whichever comes first.
TEST(ProcessTest, WaitKillsTheWholeGroupAtTheDeadlineOrOnStop) {
  ScratchDir tmp;
  for (bool by_stop : {false, true}) {
    std::string pid_file = tmp / (by_stop ? "stop.pid" : "deadline.pid");
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "sleep 120 & echo $! >" + pid_file + "; wait"};
    spec.own_group = true;
    auto pid = Spawn(spec);
    ASSERT_TRUE(pid) << pid.error().message();
    auto until = Clock::now() + std::chrono::seconds(30);
    // The shell creates the file before echo fills it, so this waits for content, not existence.
    while (ReadFile(pid_file).empty() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_t sleeper = std::atoi(ReadFile(pid_file).c_str());
    ASSERT_GT(sleeper, 0);
    std::atomic<bool> stop{by_stop};
    auto deadline = by_stop ? Clock::now() + std::chrono::seconds(60)
                            : Clock::now() + std::chrono::milliseconds(200);
    Waited w = WaitUntil(*pid, deadline, &stop, true);
    EXPECT_TRUE(w.killed) << by_stop;
    EXPECT_TRUE(WIFSIGNALED(w.status) && WTERMSIG(w.status) == SIGKILL) << DescribeStatus(w.status);
    until = Clock::now() + std::chrono::seconds(30);
    // The sleeper is a grandchild that waitpid cannot reap from here, so its end is polled.
    while (Running(sleeper) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Running(sleeper)) << "the grandchild " << sleeper << " survived";
  }
}

TEST(ProcessTest, WaitReturnsTheStatusOfAChildThatEnds) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "exit 0"};
  auto pid = Spawn(spec);
  ASSERT_TRUE(pid) << pid.error().message();
  Waited w = WaitUntil(*pid, Clock::now() + std::chrono::seconds(30));
  EXPECT_FALSE(w.killed);
  EXPECT_TRUE(Succeeded(w.status)) << DescribeStatus(w.status);
}

}  // namespace
}  // namespace skyvane::emulator
