// The background worker that runs build and deploy tasks.
//
// Tasks are run one at a time, oldest first, on the worker's own thread,
// never in an HTTP handler. Each spends one step as "pending", one as
// "running" (started_at set), then does its work and ends as "success" or
// "failed" (finished_at set); every change is saved before it is visible.
// A task that was pending or running when the emulator stopped is run again
// from the start by the next worker.
#ifndef SKYVANE_EMULATOR_TASKS_H_
#define SKYVANE_EMULATOR_TASKS_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "context.h"

namespace skyvane::emulator {

// Where an app's site and backend description are served. Formed from the
// address the emulator listens on now, so they stay right after a restart
// on another port.
std::string SiteUrl(const Context& ctx, const std::string& app);
std::string ServiceUrl(const Context& ctx, const std::string& app);

class TaskRunner {
 public:
  explicit TaskRunner(Context& ctx) : ctx_(ctx) {}
  ~TaskRunner() { Stop(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Puts tasks left running by an earlier run back to pending (under the
  // context's lock; the caller saves) and starts the thread.
  void Start();
  // Wakes the worker after a task was added.
  void Wake();
  // Ends the worker: a pause is cut short, work under way is finished and
  // saved (a build command is killed), then the thread is joined.
  void Stop();

 private:
  struct Outcome {
    bool ok = false;
    std::string text;  // the result, or the error message
  };

  void Loop();
  // Sleeps for one task step; false when stopping.
  bool Pause();
  Outcome Run(const Task& task);
  Outcome RunBuild(const Task& task);
  Outcome RunFrontend(const Task& task, std::string* release);
  Outcome RunBackend(const Task& task);
  // The object's file when it belongs to the task's app and was uploaded.
  base::Result<std::string> ObjectFile(const Task& task);
  base::Result<void> RunBuildCommand(const std::string& cmd, const std::string& dir);
  void Finish(const Task& task, const Outcome& outcome, const std::string& release);

  Context& ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool woken_ = false;
  std::atomic<bool> stop_flag_{false};
  std::thread thread_;
};

}  // namespace skyvane::emulator

#endif  // SKYVANE_EMULATOR_TASKS_H_
