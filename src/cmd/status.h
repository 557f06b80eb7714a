// Following a platform task: the record it reports and the wait for its end.
#ifndef SKYVANE_CMD_STATUS_H_
#define SKYVANE_CMD_STATUS_H_

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/json_records.h"
#include "client/client.h"

namespace skyvane::cmd {

// The task record as the platform reports it.
struct taskData {
  std::string ID;
  std::string TaskType;
  std::string Status;
  std::string ErrorMessage;
  std::string StartedAt;
  std::string FinishedAt;
  std::string Result;
  void DeclareFields(base::json::Fields& f) {
    f.Text("id", &ID)
        .Text("task_type", &TaskType)
        .Text("status", &Status)
        .Text("error_message", &ErrorMessage)
        .Text("started_at", &StartedAt)
        .Text("finished_at", &FinishedAt)
        .Text("result", &Result);
  }
};

// What a start call (build, deploy) answers.
struct taskStartData {
  std::string ID;
  std::string Status;
  void DeclareFields(base::json::Fields& f) { f.Text("id", &ID).Text("status", &Status); }
};

// The id of the task a start call's reply names; empty when it cannot be read.
std::string StartedTaskID(const std::string& data);

// What a wait for a successful task returns.
struct taskWaitResult {
  std::string Status;  // "success"
  std::string ErrorMessage;
  std::string Result;  // the task's result text, possibly empty
};

// The pause between the end of one poll and the start of the next.
inline constexpr std::chrono::milliseconds kTaskPollInterval = std::chrono::seconds(3);

// Polls the task until its status is exactly "success" or "failed", the
// first time at once and then `interval` after each reply, writing a dot to
// `out` (flushed at once) for every poll that finds it unfinished. On
// success writes "\nCompleted successfully!\n" and returns the result; a
// failed task gives "task failed: MESSAGE", a failed poll "failed to check
// status: %w". Without a `limit` nothing limits the number of polls; with
// one, the last pause is shortened to end at the limit and a task still
// unfinished at the poll made then fails the wait with "task ID has not
// ended within LIMIT_TEXT; see how it goes with: skyvane status --task-id ID".
base::Result<taskWaitResult> waitForTaskDetailed(
    client::Client& client, const std::string& task_id, std::ostream& out,
    std::chrono::milliseconds interval = kTaskPollInterval,
    std::optional<std::chrono::nanoseconds> limit = std::nullopt,
    const std::string& limit_text = "");

// The environment variable that limits every wait for a task.
inline constexpr char kWaitTimeoutVariable[] = "SKYVANE_WAIT_TIMEOUT";

// The limit SKYVANE_WAIT_TIMEOUT sets on waits ("90s", "10m", "1h30m"; see
// base::ParseDuration), or none when it is unset or blank. Anything else,
// zero included, fails with "invalid SKYVANE_WAIT_TIMEOUT \"VALUE\": ...".
base::Result<std::optional<std::chrono::nanoseconds>> waitTimeoutFromEnvironment();

// The wait of a command run with --wait, limited as SKYVANE_WAIT_TIMEOUT says.
base::Result<taskWaitResult> waitForTaskLimited(client::Client& client, const std::string& task_id,
                                                std::ostream& out);

}  // namespace skyvane::cmd

#endif  // SKYVANE_CMD_STATUS_H_
