#include "cmd/commands.h"

namespace skyvane::cmd {

std::unique_ptr<commandline::Command> NewLoginCommand() {
  commandline::CommandSpec spec;
  spec.name = "login";
  spec.short_help = "Authenticate with Skyvane using email and password";
  spec.run = [](commandline::Invocation&) -> base::Result<void> {
    return base::Fail("not implemented");
  };
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  cmd->flags().AddString("endpoint", "", "Custom API endpoint (optional)");
  return cmd;
}

}  // namespace skyvane::cmd
