/*
 * Parses the words of a command into typed flag values and prints the flags as help text. The
 * declaring methods go through Add, which stores a Flag in the map flags_, and hand back a handle
 * that holds just the name. Parse finds the flag for a word, works out where its value text comes
 * from and passes both to SetFlag, which lets Flag::Set convert the text by type. Flags must be
 * declared before Parse runs, as an undeclared name fails there. Parse does not look at required,
 * so it reports no missing flag.
 */
#include "commandline/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "commandline/values.h"

namespace skyvane::commandline {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// The first character of `s` (not empty); a byte that does not start a
// well-formed sequence counts as U+FFFD.
char32_t FirstRune(std::string_view s) {
  base::Decoded d = base::DecodeAt(s, 0);
  return d.size == 0 ? char32_t{0xFFFD} : d.cp;
}

std::string ListText(const std::vector<std::string>& items) {
  // The form a list default takes in help: [a,b].
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ",";
    text += items[i];
  }
  return text + "]";
}

}  // namespace

std::string_view Flag::ValueWord() const {
  switch (type) {
    case FlagType::kString:
      return "string";
    case FlagType::kInt64:
      return "int";
    case FlagType::kStringList:
      return "strings";
    case FlagType::kBool:
      break;
  }
  return "";
}

// Reads default_value and not value, so help shows the same text before and after parsing.
std::string Flag::DefaultSuffix() const {
  switch (type) {
    case FlagType::kString: {
      const auto& s = std::get<std::string>(default_value);
      return s.empty() ? "" : " (default " + base::Quote(s) + ")";
    }
    case FlagType::kBool:
      return std::get<bool>(default_value) ? " (default true)" : "";
    case FlagType::kInt64: {
      auto n = std::get<std::int64_t>(default_value);
      return n == 0 ? "" : " (default " + std::to_string(n) + ")";
    }
    case FlagType::kStringList: {
      const auto& l = std::get<std::vector<std::string>>(default_value);
      return l.empty() ? "" : " (default " + ListText(l) + ")";
    }
  }
  return "";
}

// Converts the text before touching value, so a failed parse leaves both value and changed as they
// were.
Result<void> Flag::Set(std::string_view text) {
  switch (type) {
    case FlagType::kString:
      value = std::string(text);
      break;
    case FlagType::kBool: {
      auto b = ParseBool(text);
      if (!b) return Fail(std::move(b.error()));
      value = *b;
      break;
    }
    case FlagType::kInt64: {
      auto n = ParseInt64(text);
      if (!n) return Fail(std::move(n.error()));
      value = *n;
      break;
    }
    case FlagType::kStringList: {
      auto items = ParseCSVRecord(text);
      if (!items) return Fail(std::move(items.error()));
      // With a default of [x], the words --l=a,b --l=c give [a,b] and then [a,b,c]. An empty first
      // text parses to no items and so clears the default.
      if (!changed) {
        value = std::move(*items);
      } else {
        auto& list = std::get<std::vector<std::string>>(value);
        list.insert(list.end(), items->begin(), items->end());
      }
      break;
    }
  }
  // Has to follow the switch, because the list case reads the old state to choose between
  // replacing and appending.
  changed = true;
  return {};
}

// A second declaration under the same name overwrites the whole flag, shorthand and changed mark
// included. The returned reference survives later additions, since std::map does not move its
// elements.
Flag& FlagSet::Add(std::string name, FlagType type, FlagValue default_value, std::string help) {
  Flag flag;
  flag.name = name;
  flag.type = type;
  flag.help = std::move(help);
  flag.value = default_value;
  flag.default_value = std::move(default_value);
  auto [it, inserted] = flags_.insert_or_assign(std::move(name), std::move(flag));
  return it->second;
}

FlagRef<std::string> FlagSet::String(std::string name, std::string default_value, std::string help,
                                     Need need) {
  Add(name, FlagType::kString, std::move(default_value), std::move(help)).required =
      need == Need::kRequired;
  return FlagRef<std::string>(std::move(name));
}

FlagRef<bool> FlagSet::Bool(std::string name, bool default_value, std::string help, Need need) {
  Add(name, FlagType::kBool, default_value, std::move(help)).required = need == Need::kRequired;
  return FlagRef<bool>(std::move(name));
}

FlagRef<std::int64_t> FlagSet::Int64(std::string name, std::int64_t default_value, std::string help,
                                     Need need) {
  Add(name, FlagType::kInt64, default_value, std::move(help)).required = need == Need::kRequired;
  return FlagRef<std::int64_t>(std::move(name));
}

FlagRef<std::vector<std::string>> FlagSet::StringList(std::string name,
                                                      std::vector<std::string> default_value,
                                                      std::string help, Need need) {
  Add(name, FlagType::kStringList, std::move(default_value), std::move(help)).required =
      need == Need::kRequired;
  return FlagRef<std::vector<std::string>>(std::move(name));
}

void FlagSet::AddHelpFlag(std::string_view command_name) {
  if (Find("help") != nullptr) return;
  Flag& help = Add("help", FlagType::kBool, false, "help for " + std::string(command_name));
  // Leaves just --help when another flag has the letter. A flag given 'h' later is not noticed, so
  // shorthands have to be set first.
  if (FindShorthand('h') == nullptr) help.shorthand = 'h';
}

Flag* FlagSet::Find(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Find(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

// Scans in name order, so of two flags with the same letter the one whose name sorts first is
// found. Testing for '\0' keeps a flag without shorthand from matching a '\0' argument.
Flag* FlagSet::FindShorthand(char c) {
  for (auto& [name, flag] : flags_) {
    if (flag.shorthand != '\0' && flag.shorthand == c) return &flag;
  }
  return nullptr;
}

Flag& FlagSet::Declared(std::string_view name) {
  Flag* f = Find(name);
  if (f == nullptr) {
    std::fprintf(stderr, "internal error: flag --%.*s was never declared\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *f;
}

const Flag& FlagSet::Declared(std::string_view name) const {
  return const_cast<FlagSet*>(this)->Declared(name);
}

void FlagSet::WrongType(const Flag& flag) {
  std::fprintf(stderr, "internal error: flag --%s was read as another type than declared\n",
               flag.name.c_str());
  std::abort();
}

bool FlagSet::IsBool(std::string_view name) const {
  const Flag* f = Find(name);
  return f != nullptr && !f->TakesValue();
}

bool FlagSet::IsOn(std::string_view name) const {
  const Flag* f = Find(name);
  // The type test comes first because std::get throws when the value is not a bool.
  return f != nullptr && std::holds_alternative<bool>(f->value) && std::get<bool>(f->value);
}

bool FlagSet::ShorthandIsBool(char c) const {
  for (const auto& [name, flag] : flags_) {
    if (flag.shorthand != '\0' && flag.shorthand == c) return !flag.TakesValue();
  }
  return false;
}

// For an int flag port with shorthand p and the text x, the message reads: invalid argument "x"
// for "-p, --port" flag: parsing "x": invalid syntax.
Result<void> FlagSet::SetFlag(Flag& flag, std::string_view text) {
  auto set = flag.Set(text);
  if (set) return {};
  std::string flag_name;
  if (flag.shorthand != '\0') flag_name.append("-").append(1, flag.shorthand).append(", ");
  flag_name.append("--").append(flag.name);
  return Fail("invalid argument " + base::Quote(text) + " for " + base::Quote(flag_name) +
              " flag: " + set.error().message());
}

// Parses the letters of one short-form word ("-h", "-hh", "-h=true"). `next`
// indexes the word after it; returns the index of the first word not used.
Result<std::size_t> FlagSet::ParseShorts(std::string_view word,
                                         const std::vector<std::string>& words, std::size_t next) {
  std::string_view shorts = word.substr(1);
  while (!shorts.empty()) {
    // Bytes from 0x80 up are not ASCII letters and are not looked up, so the error can name the
    // whole multi-byte character.
    Flag* flag = static_cast<unsigned char>(shorts[0]) < 0x80 ? FindShorthand(shorts[0]) : nullptr;
    if (flag == nullptr) {
      return Fail("unknown shorthand flag: " + base::QuoteRune(FirstRune(shorts)) + " in -" +
                  std::string(shorts));
    }
    std::string value;
    std::string_view rest = shorts.substr(1);
    // Needs at least one character after '=': -n=5 gives the text 5, while -n= with a value-taking
    // flag falls through to the attached form below and gives the text =.
    if (shorts.size() > 2 && shorts[1] == '=') {
      value = std::string(shorts.substr(2));
      rest = {};
    } else if (!flag->TakesValue()) {
      // rest is kept here, so letters can be chained: with a boolean v and an int n, -vn5 sets v
      // to true and then n to 5.
      value = "true";
    } else if (shorts.size() > 1) {
      value = std::string(rest);
      rest = {};
    } else if (next < words.size()) {
      // Taken whatever it looks like, so -n -5 passes -5 as the value.
      value = words[next++];
    } else {
      return Fail("flag needs an argument: " + base::QuoteRune(char32_t(shorts[0])) + " in -" +
                  std::string(shorts));
    }
    if (auto set = SetFlag(*flag, value); !set) return Fail(std::move(set.error()));
    shorts = rest;
  }
  return next;
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& word = words[i++];
    // A lone - or an empty word is positional; the size test also makes word[1] valid to read
    // below.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word[1] != '-') {
      auto next = ParseShorts(word, words, i);
      if (!next) return Fail(std::move(next.error()));
      i = *next;
      continue;
    }
    if (word.size() == 2) {  // "--": the rest is positional
      positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i),
                        words.end());
      break;
    }
    std::string_view body = std::string_view(word).substr(2);
    if (body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + word);
    std::size_t eq = body.find('=');
    // Without '=' eq is npos and substr takes the whole body. The first '=' splits, so --a=b=c
    // sets a to b=c, and --a= gives an empty text, not the next word.
    std::string_view name = body.substr(0, eq);
    Flag* flag = Find(name);
    if (flag == nullptr) return Fail("unknown flag: --" + std::string(name));
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (!flag->TakesValue()) {
      // A boolean does not take the following word: --v false turns v on and leaves false as
      // positional.
      value = "true";
    } else if (i < words.size()) {
      value = words[i++];
    } else {
      return Fail("flag needs an argument: " + word);
    }
    // Flags set by earlier words keep their new values when a later word fails.
    if (auto set = SetFlag(*flag, value); !set) return Fail(std::move(set.error()));
  }
  return positional;
}

std::string FlagSet::Usages() const {
  std::vector<std::pair<std::string, const Flag*>> lines;
  std::size_t widest = 0;
  for (const auto& [name, flag] : flags_) {
    // Six blanks are as wide as the shorthand part, as in "  -h, ", so the long names line up
    // either way.
    std::string start = flag.shorthand != '\0' ? "  -" : "      ";
    if (flag.shorthand != '\0') start.append(1, flag.shorthand).append(", ");
    start.append("--").append(name);
    if (flag.TakesValue()) start += " " + std::string(flag.ValueWord());
    widest = std::max(widest, start.size());
    lines.emplace_back(std::move(start), &flag);
  }
  std::string out;
  for (const auto& [start, flag] : lines) {
    // Help texts start three blanks after the widest entry: with widest at 20, a start of 12
    // characters is followed by 11 blanks.
    std::string line =
        start + std::string(widest - start.size() + 3, ' ') + flag->help + flag->DefaultSuffix();
    // A help text ending in blanks must not leave them at the end of the line.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace skyvane::commandline
