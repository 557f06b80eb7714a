#include "commandline/completion.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "commandline/completion_scripts.h"

namespace skyvane::commandline {
namespace {

using base::Fail;
using base::Result;

// ---------------------------------------------------------------------------
// The candidates for one request.

struct Candidate {
  std::string value;
  std::string description;
};

struct Completion {
  std::vector<Candidate> candidates;
  bool files = false;  // no candidates: the shell completes file names
};

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The first line of a help text, control characters turned into blanks and
// trailing blanks removed, so that it fits on the protocol's line.
std::string OneLine(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  for (char& c : line) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// What the words left for the resolved command say about the flags.
struct FlagScan {
  std::vector<std::string> given;  // names of the flags set
  bool awaiting_value = false;     // the last word is a flag that takes the next one
  bool after_dashes = false;       // "--" was given: every word after it is positional
  bool positional = false;         // some word is neither a flag nor a flag's value
};

// Reads `words` as FlagSet::Parse would, without setting anything. Unknown
// flags take no value here; the run would reject them anyway.
FlagScan ScanFlags(FlagSet& flags, const std::vector<std::string>& words) {
  FlagScan scan;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      scan.after_dashes = true;
      scan.positional = scan.positional || i + 1 < words.size();
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      scan.positional = true;
      continue;
    }
    bool takes_next = false;
    if (w[1] == '-') {
      std::string_view body = w.substr(2);
      std::size_t eq = body.find('=');
      const Flag* flag = flags.Find(body.substr(0, eq));
      if (flag == nullptr) continue;
      scan.given.push_back(flag->name);
      takes_next = eq == std::string_view::npos && flag->TakesValue();
    } else {
      // Letters of short flags; the first that takes a value ends the word.
      for (std::size_t j = 1; j < w.size(); ++j) {
        const Flag* flag = flags.FindShorthand(w[j]);
        if (flag == nullptr) break;
        scan.given.push_back(flag->name);
        if (j + 1 < w.size() && w[j + 1] == '=') break;
        if (flag->TakesValue()) {
          takes_next = j + 1 == w.size();
          break;
        }
      }
    }
    if (takes_next) {
      if (i + 1 == words.size()) scan.awaiting_value = true;
      ++i;
    }
  }
  return scan;
}

Completion CompleteFlags(const FlagSet& flags, const FlagScan& scan, std::string_view current) {
  Completion result;
  if (current.starts_with("--")) {
    std::size_t eq = current.find('=');
    if (eq != std::string_view::npos) {
      const Flag* flag = flags.Find(current.substr(2, eq - 2));
      result.files = flag != nullptr && flag->TakesValue();
      return result;
    }
  }
  for (const auto& [name, flag] : flags.flags()) {
    bool given = std::find(scan.given.begin(), scan.given.end(), name) != scan.given.end();
    if (given && flag.type != FlagType::kStringList) continue;
    std::string value = "--" + name;
    if (!value.starts_with(current) || HasControl(value)) continue;
    result.candidates.push_back({std::move(value), OneLine(flag.help)});
  }
  return result;
}

Completion CompleteChildren(const Command& cmd, std::string_view current) {
  Completion result;
  for (const auto& child : cmd.children()) {
    if (child->hidden || !(child->IsAvailable() || child->name() == "help")) continue;
    if (!child->name().starts_with(current) || HasControl(child->name())) continue;
    result.candidates.push_back({child->name(), OneLine(child->short_help())});
  }
  std::sort(result.candidates.begin(), result.candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.value < b.value; });
  return result;
}

// `words` are the request's words: those typed so far, the last one being
// the word under completion.
Completion Complete(Command& root, const std::vector<std::string>& words) {
  std::string current = words.empty() ? "" : words.back();
  std::vector<std::string> before(words.begin(), words.end() - (words.empty() ? 0 : 1));
  auto found = root.Find(before);
  if (!found) return {};
  auto& [cmd, rest] = *found;
  if (cmd->hidden) return {};
  cmd->flags().AddHelpFlag(cmd->name());

  FlagScan scan;
  if (cmd->disable_flag_parsing) {
    scan.after_dashes = true;
    scan.positional = !rest.empty();
  } else {
    scan = ScanFlags(cmd->flags(), rest);
  }
  Completion files;
  files.files = true;
  if (scan.awaiting_value) return files;
  if (!scan.after_dashes && current.starts_with("-")) {
    return CompleteFlags(cmd->flags(), scan, current);
  }
  if (!cmd->HasAvailableChildren()) return files;
  if (scan.after_dashes || scan.positional) return {};
  return CompleteChildren(*cmd, current);
}

Result<void> RunRequest(Invocation& inv, bool descriptions) {
  Completion result = Complete(inv.command.Root(), inv.args);
  for (const Candidate& c : result.candidates) {
    inv.out << c.value;
    if (descriptions && !c.description.empty()) inv.out << '\t' << c.description;
    inv.out << '\n';
  }
  inv.out << (result.files ? kDirectiveFiles : kDirectiveNoFiles) << '\n';
  return {};
}

CommandSpec RequestSpec() {
  CommandSpec spec;
  spec.name = kCompleteCommand;
  spec.short_help = "Request shell completion choices for the specified command-line";
  // Called by its alias, the command leaves the descriptions out.
  spec.run = [](Invocation& inv) {
    return RunRequest(inv, inv.command.called_as() != kCompleteNoDescCommand);
  };
  return spec;
}

}  // namespace

void AddCompletionCommands(Command& root) {
  CommandSpec spec;
  spec.name = "completion";
  spec.short_help = "Generate the autocompletion script for the specified shell";
  spec.long_help = "Generate the autocompletion script for " + root.name() +
                   " for the specified shell.\n"
                   "See each sub-command's help for details on how to use the generated script.";
  Command& completion = root.AddCommand(std::move(spec));
  for (const CompletionShell& shell : CompletionShells()) {
    CommandSpec child;
    child.name = shell.name;
    child.short_help = std::string("Generate the autocompletion script for ") + shell.name;
    child.long_help = "Generate the autocompletion script for " + std::string(shell.name) +
                      ".\n\n" + LoadingHelp(shell, root.name());
    if (std::string_view(shell.name) == "bash") {
      child.args_check = [](const Command& cmd,
                            const std::vector<std::string>& args) -> Result<void> {
        if (args.empty()) return {};
        return Fail("unknown command " + base::Quote(args[0]) + " for " +
                    base::Quote(cmd.CommandPath()));
      };
    }
    Command& c = completion.AddCommand(std::move(child));
    auto no_descriptions =
        c.flags().Bool("no-descriptions", false, "disable completion descriptions");
    c.SetRun([&shell, no_descriptions](Invocation& inv) -> Result<void> {
      inv.out << CompletionScript(shell, inv.command.Root().name(),
                                  !inv.command.flags().Get(no_descriptions));
      return {};
    });
  }
}

std::unique_ptr<Command> NewCompletionRequestCommand() {
  auto cmd = std::make_unique<Command>(RequestSpec());
  cmd->hidden = true;
  cmd->disable_flag_parsing = true;
  cmd->aliases = {kCompleteNoDescCommand};
  return cmd;
}

}  // namespace skyvane::commandline
