// Waiting for what another process or thread writes later -- a log line, a
// file, a recorded request, a removed file: check again until it holds or a
// deadline passes, rather than read once and assert. Header-only, so that
// the emulator's tests use it too.
#ifndef SKYVANE_TESTS_SUPPORT_WAIT_H_
#define SKYVANE_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <thread>

namespace skyvane::test {

// Generous: it only bounds a test whose condition never comes true.
inline constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(20);

// Calls `done` every 10 ms until it returns true or `deadline` has passed,
// then once more; returns its last answer. Use it as
//   EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).contains("413"); }))
//       << ReadFile(log);
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<bool>(done());
}

}  // namespace skyvane::test

#endif  // SKYVANE_TESTS_SUPPORT_WAIT_H_
