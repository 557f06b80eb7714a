/*
 * Builds the version command, whose run operation writes the text from CliVersion() and a newline
 * to the invocation's output and always succeeds.
 */
#include "cmd/commands.h"
#include "cmd/root.h"

namespace skyvane::cmd {

std::unique_ptr<commandline::Command> NewVersionCommand() {
  commandline::CommandSpec spec;
  spec.name = "version";
  spec.short_help = "Print the Skyvane CLI version";
  spec.run = [](commandline::Invocation& inv) -> base::Result<void> {
    inv.out << CliVersion() << "\n";
    return {};
  };
  return std::make_unique<commandline::Command>(std::move(spec));
}

}  // namespace skyvane::cmd
