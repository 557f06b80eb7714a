#include "cmd/status.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/diag.h"
#include "base/duration.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/root.h"

namespace skyvane::cmd {

using base::Error;
using base::Fail;
using base::Result;

std::string StartedTaskID(const std::string& data) {
  taskStartData started;
  (void)base::json::Read(data, started);  // unreadable: the id stays empty
  return started.ID;
}

Result<taskWaitResult> waitForTaskDetailed(client::Client& client, const std::string& task_id,
                                           std::ostream& out, std::chrono::milliseconds interval,
                                           std::optional<std::chrono::nanoseconds> limit,
                                           const std::string& limit_text) {
  const auto start = std::chrono::steady_clock::now();
  for (int poll = 1;; ++poll) {
    auto data = client.GetTaskStatus(task_id);
    if (!data) return Fail(Error::Wrap("failed to check status", std::move(data.error())));
    taskData task;
    (void)base::json::Read(*data, task);  // an unreadable record counts as unfinished
    if (base::diag::Tracing()) {
      base::diag::Trace("wait: poll " + std::to_string(poll) + " of task " + task_id + ": status " +
                        base::Quote(task.Status));
    }
    if (task.Status == "failed") return Fail("task failed: " + task.ErrorMessage);
    if (task.Status == "success") {
      out << "\nCompleted successfully!\n" << std::flush;
      return taskWaitResult{.Status = "success", .ErrorMessage = "", .Result = task.Result};
    }
    std::chrono::nanoseconds pause = interval;
    if (limit) {
      const auto left = *limit - (std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::nanoseconds::zero()) {
        return Fail("task " + task_id + " has not ended within " + limit_text +
                    "; see how it goes with: skyvane status --task-id " + task_id);
      }
      pause = std::min(pause, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    out << "." << std::flush;
    std::this_thread::sleep_for(pause);
  }
}

Result<std::optional<std::chrono::nanoseconds>> waitTimeoutFromEnvironment() {
  const char* value = std::getenv(kWaitTimeoutVariable);
  if (value == nullptr) return std::nullopt;
  const std::string_view text = base::TrimSpace(value);
  if (text.empty()) return std::nullopt;
  auto limit = base::ParseDuration(text);
  // Zero and negative lengths parse but are refused, since such a limit would already be over at
  // the first poll.
  if (!limit || *limit <= std::chrono::nanoseconds::zero()) {
    // Quotes the value as it was set, with the surrounding blanks that parsing ignored.
    return Fail(std::string("invalid ") + kWaitTimeoutVariable + " \"" + std::string(value) +
                "\": want a length of time above zero such as 90s, 10m or 1h30m");
  }
  return limit;
}

Result<taskWaitResult> waitForTaskLimited(client::Client& client, const std::string& task_id,
                                          std::ostream& out) {
  auto limit = waitTimeoutFromEnvironment();
  if (!limit) return Fail(std::move(limit.error()));
  // The text is fetched again so that a timeout message repeats the user's own wording, such as
  // "10m". An unset variable gives a null pointer, which must not reach TrimSpace; there is no
  // limit then, so the empty text is not shown.
  const char* text = std::getenv(kWaitTimeoutVariable);
  return waitForTaskDetailed(client, task_id, out, kTaskPollInterval, *limit,
                             text == nullptr ? "" : std::string(base::TrimSpace(text)));
}

namespace {

Result<void> RunStatus(commandline::Invocation& inv,
                       const commandline::FlagRef<std::string>& task_id_flag) {
  const std::string& task_id = inv.command.flags().Get(task_id_flag);
  auto made = NewCommandClient();
  if (!made) return Fail(std::move(made.error()));
  client::Client& client = *made;
  // Asks once and does not wait. A task that has failed is still a successful answer, so the
  // command returns no error for it.
  auto data = client.GetTaskStatus(task_id);
  if (!data) return Fail(Error::Wrap("failed to get status", std::move(data.error())));
  taskData task;
  (void)base::json::Read(*data, task);  // shown as far as it could be read
  inv.out << "Task:     " << task.ID << "\n"
          << "Type:     " << task.TaskType << "\n"
          << "Status:   " << task.Status << "\n";
  // The times and the error are printed only when present, so a task without them gets no blank
  // entries, while the three labels above always appear.
  if (!task.StartedAt.empty()) inv.out << "Started:  " << task.StartedAt << "\n";
  if (!task.FinishedAt.empty()) inv.out << "Finished: " << task.FinishedAt << "\n";
  if (!task.ErrorMessage.empty()) inv.out << "Error:    " << task.ErrorMessage << "\n";
  return {};
}

}  // namespace

std::unique_ptr<commandline::Command> NewStatusCommand() {
  commandline::CommandSpec spec;
  spec.name = "status";
  spec.short_help = "Check the status of a task";
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto task_id =
      cmd->flags().String("task-id", "", "Task ID to check", commandline::Need::kRequired);
  // Captures the flag handle by value, since the local variable ends with this function.
  cmd->SetRun([task_id](commandline::Invocation& inv) { return RunStatus(inv, task_id); });
  return cmd;
}

}  // namespace skyvane::cmd
