// Deferring the signals that end a process, for work that must clean up
// before the process goes (a staging directory holding a copy of the user's
// source, say).
//
// While a DeferredSignals lives, SIGINT, SIGTERM and SIGHUP are only
// recorded; the work checks Caught() at convenient points and gives up with
// an error. When the object goes, after the cleanup that ran before it, the
// previous actions are put back and a recorded signal is raised again, so it
// ends the process with the status it would have had. A signal the process
// ignores stays ignored.
//
// They nest (staging defers signals, and so does the archiving of the stage
// within it): only the outermost one installs the handlers and raises the
// signal when it goes, so an inner one's cleanup and the outer one's both
// run first. Made and destroyed on one thread.
#ifndef SKYVANE_BASE_INTERRUPT_H_
#define SKYVANE_BASE_INTERRUPT_H_

#include <signal.h>

#include <cstddef>

#include "base/error.h"

namespace skyvane::base {

// Work given up because a deferred signal came: "interrupted by signal N".
inline const ErrorKind kInterrupted{"interrupted"};

class DeferredSignals {
 public:
  DeferredSignals();
  ~DeferredSignals();
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

  // The first signal recorded while one lives, else 0. Safe from any thread.
  static int Caught();

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(kSignals)]{};
  bool installed_[std::size(kSignals)]{};
  bool outermost_ = false;
};

// An error of kind kInterrupted when a deferred signal came, else success.
Result<void> CheckInterrupted();

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_INTERRUPT_H_
