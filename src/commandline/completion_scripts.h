// The scripts the `completion` command prints, one a shell, and how each is
// loaded. The scripts call the hidden request command (completion.h).
#ifndef SKYVANE_COMMANDLINE_COMPLETION_SCRIPTS_H_
#define SKYVANE_COMMANDLINE_COMPLETION_SCRIPTS_H_

#include <span>
#include <string>
#include <string_view>

namespace skyvane::commandline {

struct CompletionShell {
  const char* name;    // bash, zsh, fish or powershell
  const char* script;  // the template CompletionScript() fills in
  // How to load the script; %P stands for the program's name.
  const char* loading;
};

// bash, zsh, fish and powershell, in that order.
std::span<const CompletionShell> CompletionShells();

// The shell's loading instructions for `program`.
std::string LoadingHelp(const CompletionShell& shell, std::string_view program);

// The shell's script for `program`; it asks for candidates with descriptions
// (__complete) or without (__completeNoDesc).
std::string CompletionScript(const CompletionShell& shell, std::string_view program,
                             bool descriptions);

}  // namespace skyvane::commandline

#endif  // SKYVANE_COMMANDLINE_COMPLETION_SCRIPTS_H_
