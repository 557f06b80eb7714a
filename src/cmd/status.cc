#include "cmd/commands.h"

namespace skyvane::cmd {

std::unique_ptr<commandline::Command> NewStatusCommand() {
  commandline::CommandSpec spec;
  spec.name = "status";
  spec.short_help = "Check the status of a task";
  spec.run = [](commandline::Invocation&) -> base::Result<void> {
    return base::Fail("not implemented");
  };
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  cmd->flags().AddString("task-id", "", "Task ID to check");
  cmd->MarkRequired("task-id");
  return cmd;
}

}  // namespace skyvane::cmd
