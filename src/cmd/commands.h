// One constructor per command of the tree; each declares the command's
// texts, flags and required marks and binds its operation.
#ifndef SKYVANE_CMD_COMMANDS_H_
#define SKYVANE_CMD_COMMANDS_H_

#include <memory>

#include "commandline/command.h"

namespace skyvane::cmd {

// Where the platform publishes the images it builds.
inline constexpr const char* kImageRepositoryPrefix = "registry.skyvane.dev/apps";

std::unique_ptr<commandline::Command> NewBuildImageCommand();
std::unique_ptr<commandline::Command> NewDeleteAppCommand();
std::unique_ptr<commandline::Command> NewDeployBackendCommand();
std::unique_ptr<commandline::Command> NewDeployFrontendCommand();
std::unique_ptr<commandline::Command> NewGetDatabaseCommand();
std::unique_ptr<commandline::Command> NewLoginCommand();
std::unique_ptr<commandline::Command> NewStatusCommand();
std::unique_ptr<commandline::Command> NewVersionCommand();

}  // namespace skyvane::cmd

#endif  // SKYVANE_CMD_COMMANDS_H_
