// Shell completion: the `completion` command that prints a script for bash,
// zsh, fish or PowerShell, and the hidden request command those scripts call
// to learn the candidates for the words typed so far.
#ifndef SKYVANE_COMMANDLINE_COMPLETION_H_
#define SKYVANE_COMMANDLINE_COMPLETION_H_

#include <memory>

#include "commandline/command.h"

namespace skyvane::commandline {

// The hidden request command's name and its alias without descriptions.
inline constexpr const char* kCompleteCommand = "__complete";
inline constexpr const char* kCompleteNoDescCommand = "__completeNoDesc";

// Adds `completion` and its children bash, zsh, fish and powershell (in that
// order) to `root`. Each child prints its shell's script to standard output;
// `--no-descriptions` leaves help texts out of the candidates.
void AddCompletionCommands(Command& root);

// The hidden request command. It takes every word after it as positional:
// the words typed so far, the last one being the word under completion, and
// prints the candidates.
std::unique_ptr<Command> NewCompletionRequestCommand();

}  // namespace skyvane::commandline

#endif  // SKYVANE_COMMANDLINE_COMPLETION_H_
