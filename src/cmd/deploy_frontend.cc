#include "cmd/commands.h"

namespace skyvane::cmd {

std::unique_ptr<commandline::Command> NewDeployFrontendCommand() {
  commandline::CommandSpec spec;
  spec.name = "deploy-frontend";
  spec.short_help = "Deploy a frontend app";
  spec.run = [](commandline::Invocation&) -> base::Result<void> {
    return base::Fail("not implemented");
  };
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  flags.AddString("app-id", "", "App ID");
  flags.AddString("dir", ".", "Project directory");
  flags.AddString("build-cmd", "npm run build", "Build command");
  flags.AddString("output-dir", "dist", "Build output directory");
  flags.AddBool("wait", false, "Wait for deployment to complete");
  cmd->MarkRequired("app-id");
  return cmd;
}

}  // namespace skyvane::cmd
