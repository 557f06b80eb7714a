#include "commandline/completion.h"

#include <utility>

#include "base/text.h"

namespace skyvane::commandline {
namespace {

using base::Fail;
using base::Result;

struct Shell {
  const char* name;
  const char* long_help;
};

constexpr Shell kShells[] = {
    {"bash", ""},
    {"zsh", ""},
    {"fish", ""},
    {"powershell", ""},
};

}  // namespace

void AddCompletionCommands(Command& root) {
  CommandSpec spec;
  spec.name = "completion";
  spec.short_help = "Generate the autocompletion script for the specified shell";
  spec.long_help = "Generate the autocompletion script for " + root.name() +
                   " for the specified shell.\n"
                   "See each sub-command's help for details on how to use the generated script.";
  Command& completion = root.AddCommand(std::move(spec));
  for (const Shell& shell : kShells) {
    CommandSpec child;
    child.name = shell.name;
    child.short_help = std::string("Generate the autocompletion script for ") + shell.name;
    child.long_help = shell.long_help;
    child.run = [](Invocation&) -> Result<void> { return Fail("not implemented"); };
    if (std::string_view(shell.name) == "bash") {
      child.args_check = [](const Command& cmd, const std::vector<std::string>& args) -> Result<void> {
        if (args.empty()) return {};
        return Fail("unknown command " + base::Quote(args[0]) + " for " +
                    base::Quote(cmd.CommandPath()));
      };
    }
    Command& c = completion.AddCommand(std::move(child));
    c.flags().AddBool("no-descriptions", false, "disable completion descriptions");
  }
}

std::unique_ptr<Command> NewCompletionRequestCommand() {
  CommandSpec spec;
  spec.name = kCompleteCommand;
  spec.short_help = "Request shell completion choices for the specified command-line";
  spec.run = [](Invocation&) -> Result<void> { return Fail("not implemented"); };
  auto cmd = std::make_unique<Command>(std::move(spec));
  cmd->hidden = true;
  cmd->disable_flag_parsing = true;
  cmd->aliases = {kCompleteNoDescCommand};
  return cmd;
}

}  // namespace skyvane::commandline
