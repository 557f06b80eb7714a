/*
 * Holds signals back while a DeferredSignals lives: the handler only records, running code polls
 * through CheckInterrupted, and the outermost destructor restores the former actions and raises
 * the recorded signal again. Nested objects rely on the outermost one's handlers.
 */
#include "base/interrupt.h"

#include <atomic>
#include <string>

namespace skyvane::base {
namespace {

std::atomic<int> g_caught{0};
// DeferredSignals alive now.
int g_depth = 0;

extern "C" void RecordSignal(int sig) {
  int none = 0;
  // Succeeds only from 0, so the first signal is kept: with 2 recorded, a later 15 changes
  // nothing.
  g_caught.compare_exchange_strong(none, sig);
}

}  // namespace

DeferredSignals::DeferredSignals() {
  outermost_ = g_depth++ == 0;
  if (!outermost_) return;
  // Cleared before any handler goes in, so that a signal arriving during the loop isn't wiped out.
  g_caught.store(0);
  struct sigaction action {};
  action.sa_handler = RecordSignal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction current {};
    if (sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;  // nohup and the like
    installed_[i] = sigaction(kSignals[i], &action, &previous_[i]) == 0;
  }
}

DeferredSignals::~DeferredSignals() {
  --g_depth;
  if (!outermost_) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  // Comes after the restore, so that raise() meets the former action and not RecordSignal.
  const int sig = g_caught.exchange(0);
  if (sig != 0) raise(sig);
}

int DeferredSignals::Caught() { return g_caught.load(); }

Result<void> CheckInterrupted() {
  const int sig = DeferredSignals::Caught();
  if (sig == 0) return {};
  return Fail(Error("interrupted by signal " + std::to_string(sig), &kInterrupted));
}

}  // namespace skyvane::base
