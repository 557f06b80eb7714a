#include "cmd/commands.h"

#include <string>

namespace skyvane::cmd {

// Where the platform keeps the images it builds.
inline constexpr const char* kImageRepositoryPrefix = "registry.skyvane.dev/apps";

std::unique_ptr<commandline::Command> NewDeployBackendCommand() {
  commandline::CommandSpec spec;
  spec.name = "deploy-backend";
  spec.short_help = "Deploy a backend service";
  spec.run = [](commandline::Invocation&) -> base::Result<void> {
    return base::Fail("not implemented");
  };
  auto cmd = std::make_unique<commandline::Command>(std::move(spec));
  auto& flags = cmd->flags();
  flags.AddString("app-id", "", "App ID");
  flags.AddString("image-url", "",
                  std::string("Docker image URL (e.g. ") + kImageRepositoryPrefix +
                      "/skyvane-<appId>:<tag>)");
  flags.AddInt64("port", 8080, "Application port");
  flags.AddStringList("env", {}, "Environment variables (KEY=VAL)");
  flags.AddBool("wait", false, "Wait for deployment to complete");
  cmd->MarkRequired("app-id");
  cmd->MarkRequired("image-url");
  return cmd;
}

}  // namespace skyvane::cmd
