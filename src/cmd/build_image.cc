#include "cmd/commands.h"

namespace skyvane::cmd {

std::unique_ptr<commandline::Command> NewBuildImageCommand() {
  commandline::CommandSpec spec;
  spec.name = "build-image";
  spec.short_help = "Build a Docker image from your project";
  spec.run = [](commandline::Invocation&) -> base::Result<void> {
    return base::Fail("not implemented");
  };
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  flags.AddString("app-id", "", "App ID");
  flags.AddString("tag", "latest", "Image version tag");
  flags.AddString("dir", ".", "Project directory");
  flags.AddBool("wait", false, "Wait for build to complete");
  cmd->MarkRequired("app-id");
  cmd->MarkRequired("tag");
  return cmd;
}

}  // namespace skyvane::cmd
