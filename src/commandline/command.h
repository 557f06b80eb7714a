// A generic command tree: nodes with typed flags, resolution of the command
// words, the fixed run order, help and usage texts and the tree's own error
// messages. Nothing here knows which commands a program has.
#ifndef SKYVANE_COMMANDLINE_COMMAND_H_
#define SKYVANE_COMMANDLINE_COMMAND_H_

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commandline/flags.h"

namespace skyvane::commandline {

class Command;

// What a run operation or the pre-run hook is given.
struct Invocation {
  Command& command;
  std::vector<std::string> args;  // positional words
  std::ostream& out;              // results and help
  std::ostream& err;              // prompts, banners, error reports
};

using RunFunc = std::function<base::Result<void>(Invocation&)>;
// Checks the positional words before the hook runs.
using ArgsFunc = std::function<base::Result<void>(const Command&, const std::vector<std::string>&)>;

// Everything a command is declared with.
struct CommandSpec {
  std::string name{};
  std::string use{};  // empty means the bare name; "help [command]" adds placeholders
  std::string short_help{};
  std::string long_help{};
  RunFunc run{};  // empty: the command cannot run and shows its help
  ArgsFunc args_check{};
};

class Command {
 public:
  explicit Command(CommandSpec spec);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a child and returns it; children keep their registration order.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command& AddCommand(CommandSpec spec);
  // Removes the child `child` (used for commands that exist for one run).
  void RemoveCommand(const Command* child);
  // Sets the run operation; a command declares its flags first and then the
  // operation that holds their handles.
  void SetRun(RunFunc run);
  // Marks a declared flag as required; an undeclared name is a programming
  // error and stops the program.
  void MarkRequired(std::string_view flag_name);

  const std::string& name() const { return spec_.name; }
  const std::string& short_help() const { return spec_.short_help; }
  const std::string& long_help() const { return spec_.long_help; }
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  FlagSet& flags() { return flags_; }
  const FlagSet& flags() const { return flags_; }
  bool runnable() const { return static_cast<bool>(spec_.run); }

  // Hidden commands are never listed, suggested or offered for completion.
  bool hidden = false;
  // Every word after the command is positional (the completion request).
  bool disable_flag_parsing = false;
  // Other names the command answers to.
  std::vector<std::string> aliases;
  // The word that selected this command in this run (its name or an alias);
  // empty when it was not reached by a word.
  const std::string& called_as() const { return called_as_; }
  // Only meaningful on the root: runs after the flags were parsed and before
  // the required-flag check, for every command that runs.
  RunFunc pre_run;

  Command& Root();
  std::string CommandPath() const;
  // Path, the use text's placeholders and " [flags]".
  std::string UseLine() const;
  // Visible children: not hidden and able to run or with visible children.
  bool IsAvailable() const;
  bool HasAvailableChildren() const;
  // The child with this name (or alias), or nullptr.
  Command* FindChild(std::string_view word) const;

  // The usage block, ending with a newline.
  std::string UsageString() const;
  // Long help (or short) without trailing white space, an empty line, usage.
  std::string HelpString() const;

  // Resolves `words` from this command down. Returns the command reached and
  // the words left for it (flags included); fails with "unknown command ..."
  // when words remain at the root.
  base::Result<std::pair<Command*, std::vector<std::string>>> Find(
      const std::vector<std::string>& words);

  // Runs this command on its words in the fixed order (help flag, parse,
  // help, not runnable, positional check, pre-run hook, required flags,
  // operation). Help output is success.
  base::Result<void> Execute(const std::vector<std::string>& words, std::ostream& out,
                             std::ostream& err);

  base::Result<void> Run(Invocation& inv) { return spec_.run(inv); }

 private:
  bool TakesNextWord(const std::string& word) const;
  std::vector<std::string> StripFlags(const std::vector<std::string>& words) const;
  std::vector<std::string> WithoutFirst(const std::vector<std::string>& words,
                                        std::string_view word) const;
  std::string Suggestions(std::string_view word) const;
  base::Result<void> CheckRequiredFlags() const;

  CommandSpec spec_;
  std::string called_as_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
};

// Runs the tree under `root` on the process's argument words and writes the
// tree's own failure report to `err`: "Error: MESSAGE" and either "Run
// 'PATH --help' for usage." (the words did not resolve) or the usage block
// of the command that was run and an empty line. Returns the failure, if
// any; help output is success.
base::Result<void> ExecuteTree(Command& root, const std::vector<std::string>& words,
                               std::ostream& out, std::ostream& err);

// Adds the `help` command to `root`: "help [command]" prints the help of the
// command its words name, or "Unknown help topic [...]" and the root's usage
// block on `err` (still a success).
void AddHelpCommand(Command& root);

}  // namespace skyvane::commandline

#endif  // SKYVANE_COMMANDLINE_COMMAND_H_
