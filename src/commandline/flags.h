// Typed flags of one command and the parser of the words that set them.
#ifndef SKYVANE_COMMANDLINE_FLAGS_H_
#define SKYVANE_COMMANDLINE_FLAGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace skyvane::commandline {

enum class FlagType { kString, kBool, kInt64, kStringList };

using FlagValue = std::variant<std::string, bool, std::int64_t, std::vector<std::string>>;

struct Flag {
  std::string name;       // long form, without "--"
  char shorthand = '\0';  // one letter, or '\0' for none
  FlagType type = FlagType::kString;
  std::string help;
  FlagValue default_value;
  FlagValue value;
  bool changed = false;  // given on the command line
  bool required = false;

  bool TakesValue() const { return type != FlagType::kBool; }
  // "string", "int", "strings", or "" for booleans.
  std::string_view ValueWord() const;
  // The default as the help shows it: "" when it is the zero value, else
  // ` (default "latest")` for strings and ` (default 8080)` for the others.
  std::string DefaultSuffix() const;
  // Sets the value from its text; the first value of a list replaces the
  // default, later ones append. The error is the parser's reason.
  base::Result<void> Set(std::string_view text);
};

// Whether a flag must be given for the command to run.
enum class Need { kOptional, kRequired };

// A handle on one declared flag, handed out by the FlagSet that declared it
// and read back through FlagSet::Get; its value type is fixed at declaration,
// so a run operation cannot read an undeclared flag or one of another type.
template <typename T>
class FlagRef {
 public:
  const std::string& name() const { return name_; }

 private:
  friend class FlagSet;
  explicit FlagRef(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The flags of one command, kept sorted by name.
class FlagSet {
 public:
  // Declares a flag and returns the handle that reads it.
  FlagRef<std::string> String(std::string name, std::string default_value, std::string help,
                              Need need = Need::kOptional);
  FlagRef<bool> Bool(std::string name, bool default_value, std::string help,
                     Need need = Need::kOptional);
  FlagRef<std::int64_t> Int64(std::string name, std::int64_t default_value, std::string help,
                              Need need = Need::kOptional);
  FlagRef<std::vector<std::string>> StringList(std::string name,
                                               std::vector<std::string> default_value,
                                               std::string help, Need need = Need::kOptional);
  // The value of a flag declared on this set.
  template <typename T>
  const T& Get(const FlagRef<T>& flag) const {
    const Flag& declared = Declared(flag.name());
    if (!std::holds_alternative<T>(declared.value)) WrongType(declared);
    return std::get<T>(declared.value);
  }

  // Adds the help flag (-h, --help) unless a flag named "help" exists.
  void AddHelpFlag(std::string_view command_name);

  Flag* Find(std::string_view name);
  const Flag* Find(std::string_view name) const;
  Flag* FindShorthand(char c);

  // True when `name` (without dashes) is declared and takes no value.
  bool IsBool(std::string_view name) const;
  // True when `name` is declared, takes no value, and is on: how code that
  // serves every command (help, the root's hook) asks about a flag that
  // only some commands declare.
  bool IsOn(std::string_view name) const;
  bool ShorthandIsBool(char c) const;

  // The flag named `name`; a name that was never declared is a programming
  // error and stops the program.
  Flag& Declared(std::string_view name);
  const Flag& Declared(std::string_view name) const;
  // Stops the program: `flag` was read as another type than it was declared.
  [[noreturn]] static void WrongType(const Flag& flag);

  // Parses `words`: flags anywhere, "--" ends flags. On success returns the
  // positional words in order. Errors carry the user-facing message
  // ("unknown flag: --x", "flag needs an argument: --x", ...).
  base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& words);

  // The "Flags:" lines of a usage block, each ending in "\n".
  std::string Usages() const;

  const std::map<std::string, Flag, std::less<>>& flags() const { return flags_; }
  std::map<std::string, Flag, std::less<>>& flags() { return flags_; }

 private:
  Flag& Add(std::string name, FlagType type, FlagValue default_value, std::string help);
  base::Result<void> SetFlag(Flag& flag, std::string_view text);
  base::Result<std::size_t> ParseShorts(std::string_view word,
                                        const std::vector<std::string>& words, std::size_t next);

  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace skyvane::commandline

#endif  // SKYVANE_COMMANDLINE_FLAGS_H_
