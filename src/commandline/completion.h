// Shell completion: the `completion` command that prints a script for bash,
// zsh, fish or PowerShell, and the hidden request command those scripts call
// to learn the candidates for the words typed so far.
#ifndef SKYVANE_COMMANDLINE_COMPLETION_H_
#define SKYVANE_COMMANDLINE_COMPLETION_H_

#include <memory>

#include "commandline/command.h"

namespace skyvane::commandline {

// The protocol between the scripts and the request command.
//
// A script runs, with standard input from /dev/null and standard error
// discarded (a command-line hook may prompt, and a shell must never wait for
// an answer):
//
//   PROGRAM __complete WORD... CURRENT
//
// WORD... are the words typed after the program name and before the word
// under completion; CURRENT is that word up to the cursor, possibly empty.
// The words are resolved as a run would resolve them (Command::Find); no
// operation runs. Standard output is one candidate a line, then one
// directive line:
//
//   deploy-backend<TAB>Deploy a backend service
//   deploy-frontend<TAB>Deploy a frontend app
//   :nofiles
//
// A candidate is the whole word that replaces CURRENT; its description
// follows a tab and is left out (with the tab) when it is empty or when the
// request command is called as __completeNoDesc. Candidates and
// descriptions never hold control characters. The directive is always the
// last line and is one of
//
//   :nofiles  complete only the candidates above, if any;
//   :files    there are no candidates: complete file names instead. When
//             CURRENT has the form --flag=VALUE, the file name is VALUE.
//
// Output without a directive line (the program failed) means: nothing to
// complete. The exit status carries no meaning for the scripts.
//
// Candidates: when CURRENT starts with "-", the long flags of the resolved
// command (--help included) that start with it, less those already given
// that do not take a list; after a flag that takes a value (written without
// "="), and after --flag= of such a flag, none and :files; otherwise the
// available children of the resolved command and `help`, when no other
// positional word was given, else none, and :files for a command without
// children. Hidden commands are never offered, nor completed after.
inline constexpr const char* kCompleteCommand = "__complete";
inline constexpr const char* kCompleteNoDescCommand = "__completeNoDesc";
inline constexpr const char* kDirectiveNoFiles = ":nofiles";
inline constexpr const char* kDirectiveFiles = ":files";

// Adds `completion` and its children bash, zsh, fish and powershell (in that
// order) to `root`. Each child prints its shell's script to standard output;
// `--no-descriptions` leaves help texts out of the candidates (the script
// calls __completeNoDesc). The scripts name the program by the root's name.
// Also adds the hidden __completeNoDesc command (see completion.cc).
void AddCompletionCommands(Command& root);

// The hidden request command. It takes every word after it as positional:
// the words typed so far, the last one being the word under completion, and
// prints the candidates.
std::unique_ptr<Command> NewCompletionRequestCommand();

}  // namespace skyvane::commandline

#endif  // SKYVANE_COMMANDLINE_COMPLETION_H_
