/*
 * Resolves a command line against a tree of commands and runs the command it reaches. ExecuteTree
 * adds the built-in commands, lets Find walk down from the root, and hands the remaining words to
 * Execute, which parses the flags and then prints help or goes through the checks, the root's hook
 * and the run operation. Find works before any flag is parsed, so it tells flag values from
 * command words by the flags of the command reached so far. A parent owns its children, and each
 * child keeps a plain pointer back that paths and the hook lookup follow upwards.
 */
#include "commandline/command.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "commandline/completion.h"

namespace skyvane::commandline {
namespace {

using base::Fail;
using base::Result;

// Children of a usage block are at least this wide.
constexpr std::size_t kMinNamePadding = 11;

std::string TrimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

Command::Command(CommandSpec spec) : spec_(std::move(spec)) {
  if (spec_.use.empty()) spec_.use = spec_.name;
}

// Takes ownership of the child, which must not be null. The returned reference stays valid as more
// children are added, since the vector holds pointers.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddCommand(CommandSpec spec) {
  return AddCommand(std::make_unique<Command>(std::move(spec)));
}

// Destroys the child, so references to it end here. Direct children are compared by address, and a
// pointer that matches none changes nothing.
void Command::RemoveCommand(const Command* child) {
  std::erase_if(children_, [child](const auto& c) { return c.get() == child; });
}

void Command::SetRun(RunFunc run) { spec_.run = std::move(run); }

void Command::MarkRequired(std::string_view flag_name) {
  flags_.Declared(flag_name).required = true;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return name();
  return parent_->CommandPath() + " " + name();
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? spec_.use : parent_->CommandPath() + " " + spec_.use;
  return line + " [flags]";
}

// Recurses through the subtree: a group without a run operation counts when some visible
// descendant can run, and a hidden command takes its subtree with it.
bool Command::IsAvailable() const {
  if (hidden) return false;
  return runnable() || HasAvailableChildren();
}

bool Command::HasAvailableChildren() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

Command* Command::FindChild(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->name() == word) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (runnable()) out += "\n  " + UseLine();
  bool has_children = HasAvailableChildren();
  if (has_children) {
    out += "\n  " + CommandPath() + " [command]";
    std::vector<const Command*> listed;
    std::size_t width = kMinNamePadding;
    for (const auto& c : children_) {
      // Measured over unlisted children too, so a long hidden name widens the column. This also
      // keeps the padding subtraction below from going under zero.
      width = std::max(width, c->name().size());
      if (c->IsAvailable() || c->name() == "help") listed.push_back(c.get());
    }
    std::sort(listed.begin(), listed.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    out += "\n\nAvailable Commands:";
    for (const Command* c : listed) {
      out +=
          "\n  " + c->name() + std::string(width - c->name().size(), ' ') + " " + c->short_help();
    }
  }
  if (!flags_.flags().empty()) {
    out += "\n\nFlags:\n" + TrimTrailingSpace(flags_.Usages());
  }
  if (has_children) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string Command::HelpString() const {
  const std::string& text = spec_.long_help.empty() ? spec_.short_help : spec_.long_help;
  std::string out;
  std::string trimmed = TrimTrailingSpace(text);
  if (!trimmed.empty()) out = trimmed + "\n\n";
  if (runnable() || HasAvailableChildren()) out += UsageString();
  return out;
}

// True for a flag word written without "=" that is not a boolean flag of
// this command (unknown flags included): the next word is its value.
bool Command::TakesNextWord(const std::string& w) const {
  if (w.find('=') != std::string::npos) return false;
  if (w.starts_with("--")) return !flags_.IsBool(w.substr(2));
  // Exactly one letter: a cluster such as "-ab" does not take the next word here, and a lone "-"
  // is too short.
  return w.size() == 2 && w[0] == '-' && !flags_.ShorthandIsBool(w[1]);
}

// The candidate command words of `words`: flags and their values removed,
// nothing after "--". A flag written without "=" that is not a boolean flag
// of this command (unknown ones included) takes the next word as its value.
std::vector<std::string> Command::StripFlags(const std::vector<std::string>& words) const {
  std::vector<std::string> commands;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Tested before TakesNextWord, which would look "--" up as a long flag with an empty name.
    if (w == "--") break;
    if (TakesNextWord(w)) {
      ++i;  // its value
    } else if (!w.empty() && w[0] != '-') {
      commands.push_back(w);
    }
  }
  return commands;
}

// `words` without the first occurrence of the command word `word`, skipping
// flag values as StripFlags does.
std::vector<std::string> Command::WithoutFirst(const std::vector<std::string>& words,
                                               std::string_view word) const {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (TakesNextWord(w)) {
      ++i;
    } else if (!w.starts_with("-") && w == word) {
      // Flags before the command word are kept and passed down: "--name a go x" becomes "--name a
      // x" once go is taken out.
      std::vector<std::string> rest(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
      rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      return rest;
    }
  }
  return words;
}

std::string Command::Suggestions(std::string_view word) const {
  std::string lower = base::AsciiLower(word);
  std::string text;
  for (const auto& c : children_) {
    if (c->hidden || c->name() == "help") continue;
    std::string name = base::AsciiLower(c->name());
    // For "gr", go is listed at distance 1 and group for its prefix, while gone is at distance 3
    // and left out.
    if (base::Levenshtein(lower, name) <= 2 || name.starts_with(lower)) {
      text += "\t" + c->name() + "\n";
    }
  }
  return text.empty() ? "" : "\n\nDid you mean this?\n" + text;
}

Result<std::pair<Command*, std::vector<std::string>>> Command::Find(
    const std::vector<std::string>& words) {
  Command* cmd = this;
  std::vector<std::string> rest = words;
  while (true) {
    // Scanned again at each level, because whether a flag takes the next word depends on the flags
    // of the command reached so far.
    std::vector<std::string> candidates = cmd->StripFlags(rest);
    if (candidates.empty()) break;
    Command* next = cmd->FindChild(candidates[0]);
    if (next == nullptr) break;
    rest = cmd->WithoutFirst(rest, candidates[0]);
    next->called_as_ = candidates[0];
    cmd = next;
  }
  // Only a root with children rejects leftover words; a deeper command receives them as positional
  // words, and its args_check may refuse them.
  if (cmd->parent_ == nullptr && !cmd->children_.empty()) {
    std::vector<std::string> left = cmd->StripFlags(rest);
    if (!left.empty()) {
      return Fail("unknown command " + base::Quote(left[0]) + " for " +
                  base::Quote(cmd->CommandPath()) + cmd->Suggestions(left[0]));
    }
  }
  return std::pair{cmd, std::move(rest)};
}

Result<void> Command::CheckRequiredFlags() const {
  std::string missing;
  for (const auto& [name, flag] : flags_.flags()) {
    // Looks at whether the flag was given, not at its value: a default alone does not count, but
    // passing the default value does.
    if (!flag.required || flag.changed) continue;
    if (!missing.empty()) missing += "\", \"";
    missing += name;
  }
  if (missing.empty()) return {};
  return Fail("required flag(s) \"" + missing + "\" not set");
}

Result<void> Command::Execute(const std::vector<std::string>& words, std::ostream& out,
                              std::ostream& err) {
  flags_.AddHelpFlag(name());
  std::vector<std::string> args;
  if (disable_flag_parsing) {
    // Words stay as they are, "--help" included, and the runnable test below is skipped, so such a
    // command needs a run operation.
    args = words;
  } else {
    auto parsed = flags_.Parse(words);
    if (!parsed) return Fail(std::move(parsed.error()));
    args = std::move(*parsed);
    if ((flags_.IsOn("help")) || !runnable()) {
      out << HelpString();
      return {};
    }
  }
  if (spec_.args_check) {
    if (auto ok = spec_.args_check(*this, args); !ok) return ok;
  }
  Invocation inv{*this, std::move(args), out, err};
  // The hook is taken from the root alone; a pre_run set on another command is not called.
  if (Command& root = Root(); root.pre_run) {
    if (auto ok = root.pre_run(inv); !ok) return ok;
  }
  if (auto ok = CheckRequiredFlags(); !ok) return ok;
  return spec_.run(inv);
}

Result<void> ExecuteTree(Command& root, const std::vector<std::string>& words, std::ostream& out,
                         std::ostream& err) {
  // Has to come before Find: with -h unknown at the root, "-h go" would treat go as the value of
  // -h and miss the command.
  root.flags().AddHelpFlag(root.name());
  AddHelpCommand(root);
  AddCompletionCommands(root);
  // The completion request command exists only for the runs that ask for it.
  Command& request = root.AddCommand(NewCompletionRequestCommand());
  auto found = root.Find(words);
  // Removed before anything runs, so help texts and their column width do not count it. When it is
  // the command asked for it stays, as cmd points to it below.
  if (!found || found->first != &request) root.RemoveCommand(&request);
  if (!found) {
    err << "Error: " << found.error().message() << "\n"
        << "Run '" << root.CommandPath() << " --help' for usage.\n";
    return Fail(std::move(found.error()));
  }
  auto [cmd, rest] = std::move(*found);
  auto result = cmd->Execute(rest, out, err);
  if (!result) {
    err << "Error: " << result.error().message() << "\n" << cmd->UsageString() << "\n";
  }
  return result;
}

void AddHelpCommand(Command& root) {
  CommandSpec spec;
  spec.name = "help";
  spec.use = "help [command]";
  spec.short_help = "Help about any command";
  spec.long_help = "Help provides help for any command in the application.\nSimply type " +
                   root.name() + " help [path to command] for full details.";
  spec.run = [](Invocation& inv) -> Result<void> {
    Command& root = inv.command.Root();
    auto found = root.Find(inv.args);
    if (!found) {
      inv.err << "Unknown help topic " << base::QuoteList(inv.args) << "\n" << root.UsageString();
      return {};
    }
    // Words left over below the root are ignored: "help group nosuch" prints the help of group.
    // Without words the topic is the root.
    Command* topic = found->first;
    // The topic itself is not executed, so this is what puts the help flag into its flag list.
    topic->flags().AddHelpFlag(topic->name());
    inv.out << topic->HelpString();
    return {};
  };
  root.AddCommand(std::move(spec));
}

}  // namespace skyvane::commandline
