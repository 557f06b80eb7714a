// skyvane-gendocs: writes the manual pages and the completion scripts that
// are installed with the programs. Build-time only, never installed.
//
//   skyvane-gendocs man DIR            skyvane.1 and one page per command
//   skyvane-gendocs emulator-man DIR   skyvane-emulator.1
//   skyvane-gendocs completion SHELL FILE   what `skyvane completion SHELL` prints
//
// The client's pages walk the command tree the program itself builds (the
// same texts, flags, types and defaults that --help shows), and the scripts
// are what the program prints, so neither can drift from the program. The
// emulator's page is made from the table of its options (emulator/options.h),
// which its parser, usage line and --help are made from too.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/root.h"
#include "commandline/command.h"
#include "commandline/completion.h"
#include "options.h"

namespace {

using skyvane::commandline::Command;
using skyvane::commandline::Flag;
using skyvane::commandline::FlagType;

// ---------------------------------------------------------------------------
// roff

// Text for a roff text line: backslashes and dashes escaped, other than
// ASCII written as a named Unicode character, and a leading control
// character made inert.
std::string Roff(std::string_view text) {
  // Works on one line at a time: only the first character of the result is checked for a control
  // character, so Paragraphs splits a help text into lines before calling this.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; as unsigned, the bytes of a UTF-8 sequence compare as 0x80 and up
    // and miss the ASCII branch.
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      // A bare backslash would start a roff escape; \e prints one.
      out += "\\e";
    } else if (c == '-') {
      // \- prints a real minus sign, where a plain dash may be typeset as a hyphen and then not
      // match a search for an option or survive being pasted.
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A UTF-8 sequence; the texts are valid UTF-8.
      int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
      // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
      // bytes to follow. The bullet E2 80 A2 has extra 2: E2 gives 0x2, then 80 makes it 0x80 and
      // A2 makes it 0x2022.
      char32_t cp = c & (0x3F >> extra);
      // Advances i over the continuation bytes, so the outer loop resumes at the next character;
      // the bound stops a sequence cut short at the end of the text from being read past it.
      for (int k = 0; k < extra && i + 1 < text.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F);
      }
      char buf[16];
      // Four digits at least, as groff's Unicode names need: C3 A9 becomes \[u00E9]. Four bytes
      // carry 21 bits, so six digits are the most, and the whole name fits the buffer.
      std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  // A text line that starts with a dot or an apostrophe is taken for a roff request and would
  // vanish from the page. \& has no width, so the reader sees no difference.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Both take plain text and escape it before adding the font escapes; text that is roff already
// would be escaped twice. \fR goes back to roman and not to the font before, so the two do not
// nest.
std::string Bold(std::string_view text) { return "\\fB" + Roff(text) + "\\fR"; }
std::string Italic(std::string_view text) { return "\\fI" + Roff(text) + "\\fR"; }

// A help text as paragraphs: an empty line starts a new one; an indented
// line that begins with a bullet starts a list item, and the indented lines
// after it continue the item.
std::string Paragraphs(std::string_view text) {
  // The opening .PP counts as a break, which is why `fresh` starts true: empty lines at the top
  // add no second one.
  std::string out = ".PP\n";
  std::istringstream lines{std::string(text)};
  std::string line;
  bool fresh = true;  // nothing written since the last paragraph break
  bool in_item = false;
  constexpr std::string_view kBullet = "\u2022 ";
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) {
      // A run of empty lines gives a single break. The break also ends a list item, so an indented
      // line after it is plain text unless it has a bullet of its own.
      if (!fresh) out += ".PP\n";
      fresh = true;
      in_item = false;
      continue;
    }
    // Never npos: the line is not empty and its last character is not a space after the trimming
    // above.
    std::size_t lead = line.find_first_not_of(' ');
    std::string_view body = std::string_view(line).substr(lead);
    if (lead > 0 && body.starts_with(kBullet)) {
      out += ".IP \\[u2022] 4\n" + Roff(body.substr(kBullet.size())) + "\n";
      in_item = true;
    } else if (lead == 0 && in_item) {
      // Text back at column zero has left the list. Without this .PP it would be set with the
      // indent of the last item.
      out += ".PP\n" + Roff(body) + "\n";
      in_item = false;
    } else {
      // Covers plain lines and the continuation of an item. The indent is dropped because roff
      // breaks the line at a leading space, while lines without one are filled into a paragraph.
      out += Roff(body) + "\n";
    }
    fresh = false;
  }
  return out;
}

std::string Header(std::string_view page_name) {
  // Only ASCII letters are raised, whatever the locale. The arguments of .TH are title, section,
  // date, source and manual; the date is empty, so a page does not change with the day it is made.
  std::string upper(page_name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return ".TH " + Roff(upper) + " 1 \"\" \"skyvane " + skyvane::cmd::kBuildVersion +
         "\" \"User Commands\"\n"
         // Left-aligned and unhyphenated, so that names stay whole.
         ".ad l\n.nh\n";
}

bool WriteFile(const std::string& path, const std::string& text) {
  // Binary mode keeps line ends as they are. The directory must exist already, since opening a
  // file does not create it.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closed before the test because buffered text may reach the disk only now, and the destructor
  // would swallow that error. A failed open or write leaves the stream failed too, so the one test
  // below covers all three.
  f.close();
  if (!f) {
    std::cerr << "skyvane-gendocs: cannot write " << path << "\n";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The client's pages

// The page name of a command: its path with hyphens ("skyvane-completion-bash").
std::string PageName(const Command& cmd) {
  std::string path = cmd.CommandPath();
  for (char& c : path) {
    if (c == ' ') c = '-';
  }
  return path;
}

// The pointers are borrowed from `cmd` and last as long as its children do. `help` is let in by
// name, even when it does not count as available. WritePages uses the same condition; the two must
// stay alike, or a page would refer to one that was not written.
std::vector<const Command*> AvailableChildren(const Command& cmd) {
  std::vector<const Command*> children;
  for (const auto& child : cmd.children()) {
    if (child->IsAvailable() || child->name() == "help") children.push_back(child.get());
  }
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return children;
}

std::string FlagTypeName(FlagType type) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when FlagType gains a value.
  switch (type) {
    case FlagType::kString:
      return "string";
    case FlagType::kBool:
      return "boolean";
    case FlagType::kInt64:
      return "64-bit integer";
    case FlagType::kStringList:
      return "list of strings, comma-separated; may be given more than once";
  }
  return "";
}

std::string FlagEntry(const Flag& flag) {
  std::string head = flag.shorthand != '\0'
                         ? Bold(std::string("-") + flag.shorthand) + ", " + Bold("--" + flag.name)
                         : Bold("--" + flag.name);
  // The value word follows only for a flag that takes one, so a switch shows its names alone.
  if (flag.TakesValue()) head += " " + Italic(flag.ValueWord());
  std::string facts = "Type: " + FlagTypeName(flag.type) + ".";
  // The help's " (default X)", or the zero value it leaves out.
  std::string suffix = flag.DefaultSuffix();
  if (!suffix.empty()) {
    // Cuts X out of " (default X)": 10 characters in front and the closing parenthesis, 11 in all.
    // " (default 30)" has 13, so 2 are taken from offset 10: "30". This depends on the exact form
    // DefaultSuffix returns, and the two must change together.
    facts += " Default: " + suffix.substr(10, suffix.size() - 11) + ".";
  } else {
    // No suffix means the default is the zero value of the type; strings and lists share "empty".
    facts += flag.type == FlagType::kBool    ? " Default: false."
             : flag.type == FlagType::kInt64 ? " Default: 0."
                                             : " Default: empty.";
  }
  if (flag.required) facts += " Required.";
  // After .TP the first line is the tag and the rest its indented text, so `head` must stay on one
  // line. The .br puts the facts on a line of their own within the same entry.
  return ".TP\n" + head + "\n" + Roff(flag.help) + "\n.br\n" + Roff(facts) + "\n";
}

// One entry of ENVIRONMENT or FILES. Both strings go into the page unescaped, so they must hold
// valid roff. The entries of `commands` are names directly below the root, such as "completion",
// and not full paths.
struct Note {
  const char* name;
  const char* text;
  // The commands whose pages list it; empty: every page. The root's page
  // lists every note.
  std::vector<std::string_view> commands;
};

// Matched against the ancestor just below the root, so "completion" also covers the pages of its
// subcommands.
const std::vector<std::string_view> kPlatformCommands = {
    "build-image",  "delete-app", "deploy-backend", "deploy-frontend",
    "get-database", "login",      "status",         "completion"};
const std::vector<std::string_view> kArchiveCommands = {"build-image", "deploy-frontend"};
// The commands that read SKYVANE_RETRIES.
const std::vector<std::string_view> kRetryCommands = {
    "build-image",  "delete-app", "deploy-backend", "deploy-frontend",
    "get-database", "login",      "status"};

// Built on the first call and then shared by all pages; the order here is the order on the page.
// HOME has an empty list and so appears on each page, including that of `help`, which none of the
// lists names.
const std::vector<Note>& Environment() {
  static const std::vector<Note> notes = {
      {"HOME", "The directory that holds ~/.skyvane, unless SKYVANE_CONFIG_DIR is set.", {}},
      {"SKYVANE_CONFIG_DIR",
       "Keep config.yaml and credential.json in this directory instead of ~/.skyvane, with the "
       "same names, modes and rules (the directory is made with mode 0700 when missing). Empty "
       "counts as unset; HOME is then not needed.",
       kPlatformCommands},
      {"SKYVANE_DEBUG",
       "1: trace on standard error what the run does, one line per event, each starting with "
       "\\(lqskyvane debug: \\(rq: the configuration file and endpoint used, where the key "
       "came from, each request's proxy rule, status, bytes and timings, redirects, the "
       "archive, the upload, retries and polls. api: also the request and reply headers and "
       "the JSON bodies of platform calls. Keys, passwords, tokens, database passwords, proxy "
       "credentials and the query values of upload URLs show as xxxxx. Unset, empty or 0: "
       "off; any other value: as 1. Standard output is the same either way.",
       kPlatformCommands},
      {"SKYVANE_API_ENDPOINT",
       "The platform's API endpoint; it overrides the configuration file's, but only when that "
       "file was read.",
       kPlatformCommands},
      {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
       "Proxies for platform calls (the lower-case forms too). NO_PROXY takes host names, domain "
       "suffixes, *, IP addresses and CIDR ranges. Requests to localhost and loopback addresses "
       "never use a proxy.",
       kPlatformCommands},
      {"SSL_CERT_FILE, SSL_CERT_DIR",
       "Trust this CA bundle or directory instead of the system store; certificates are always "
       "verified.",
       kPlatformCommands},
      {"SKYVANE_RETRIES",
       "How many times a failed call may be sent again, 0 to 10; unset, empty or 0: each call "
       "once. Reads and the archive upload (from a fresh upload URL) are sent again after a "
       "failed or broken connection and after the replies 408, 429, 500, 502, 503 and 504; "
       "calls that start or change something only when they never left the machine. The "
       "pause starts near 1 s and doubles up to 30 s; a Retry\\-After on 429 or 503 is "
       "honoured up to 60 s. Each retry writes one line on standard error. Any other value "
       "stops the command before any request.",
       kRetryCommands},
      {"SKYVANE_DELETE_PASSWORD, SKYVANE_DELETE_PASSWORD_CONFIRM",
       "The account password and its confirmation for delete\\-app.",
       {"delete-app"}},
      {"TMPDIR", "Where archives and staging directories are made (default /tmp).",
       kArchiveCommands},
  };
  return notes;
}

// Each entry names its commands, so a page such as that of `help` matches none and gets no FILES
// section.
const std::vector<Note>& Files() {
  static const std::vector<Note> notes = {
      {"~/.skyvane/config.yaml",
       "The API endpoint, one line \"api_endpoint: URL\". Optional; a missing or unreadable file "
       "leaves the built\\-in endpoint.",
       kPlatformCommands},
      {"~/.skyvane/credential.json", "The stored API key (mode 0600, directory 0700).",
       kPlatformCommands},
      {"$TMPDIR/skyvane\\-*.zip",
       "The archive of the project that is uploaded; it stays after the run.", kArchiveCommands},
  };
  return notes;
}

// Notes are written as roff already (their dashes escaped).
std::string NoteSection(const char* title, const std::vector<Note>& notes, const Command& cmd) {
  // Climbs to the command just below the root: for "skyvane completion bash" that is `completion`.
  // On the root the loop does not run, and `root` below lists every note instead.
  const Command* top = &cmd;
  while (top->parent() != nullptr && top->parent()->parent() != nullptr) top = top->parent();
  bool root = cmd.parent() == nullptr;
  std::string body;
  for (const Note& note : notes) {
    bool listed = root || note.commands.empty();
    for (std::string_view name : note.commands) listed = listed || name == top->name();
    if (listed) body += ".TP\n\\fB" + std::string(note.name) + "\\fR\n" + note.text + "\n";
  }
  // A heading with nothing under it is left out.
  return body.empty() ? "" : ".SH " + std::string(title) + "\n" + body;
}

// Puts one page together from the command as it stands. The help flag must have been added before,
// as WritePages does, or OPTIONS would lack it.
std::string CommandPage(const Command& cmd) {
  std::string page = Header(PageName(cmd));
  // The form "name \- summary" on one line is what whatis and apropos index.
  page += ".SH NAME\n" + Roff(PageName(cmd)) + " \\- " + Roff(cmd.short_help()) + "\n";

  page += ".SH SYNOPSIS\n";
  auto children = AvailableChildren(cmd);
  if (cmd.runnable()) {
    std::string use = cmd.UseLine();  // "skyvane status [flags]"
    // Splits the usage line at the first " [": the words to type are bold, the placeholders roman.
    // "skyvane status [flags]" gives bold "skyvane status" and then " [flags]"; without a bracket
    // the whole line is bold.
    page += Bold(use.substr(0, use.find(" [") == std::string::npos ? use.size() : use.find(" [")));
    std::size_t rest = use.find(" [");
    if (rest != std::string::npos) page += Roff(use.substr(rest));
    page += "\n";
  }
  if (!children.empty()) {
    // Keeps the two forms on separate lines when the command both runs by itself and has
    // subcommands.
    if (cmd.runnable()) page += ".br\n";
    page += Bold(cmd.CommandPath()) + " [command]\n";
  }

  page += ".SH DESCRIPTION\n";
  page += Paragraphs(cmd.long_help().empty() ? cmd.short_help() : cmd.long_help());
  if (cmd.parent() != nullptr) {
    page += ".PP\nThe same text is shown by " + Bold(cmd.CommandPath() + " --help") + ".\n";
  }

  if (!children.empty()) {
    page += ".SH COMMANDS\n";
    for (const Command* child : children) {
      // The tag is the bare name as typed after the parent, the reference the full page name:
      // "bash" points to skyvane-completion-bash(1).
      page += ".TP\n" + Bold(child->name()) + "\n" + Roff(child->short_help()) + "\n.br\nSee " +
              Bold(PageName(*child)) + "(1).\n";
    }
  }

  page += ".SH OPTIONS\n";
  for (const auto& [name, flag] : cmd.flags().flags()) page += FlagEntry(flag);

  page += ".SH EXIT STATUS\n";
  page += ".TP\n.B 0\nSuccess, and every help output.\n";
  page +=
      ".TP\n.B 1\nFailure. The report on standard error is \"Error: \" and the message, the "
      "usage of the command, and the message once more.\n";

  page += NoteSection("ENVIRONMENT", Environment(), cmd);
  page += NoteSection("FILES", Files(), cmd);

  page += ".SH SEE ALSO\n";
  // Never empty: a subcommand has its parent here, and the root has the emulator's page.
  std::vector<std::string> see;
  if (cmd.parent() != nullptr) see.push_back(PageName(*cmd.parent()));
  for (const Command* child : children) see.push_back(PageName(*child));
  if (cmd.parent() == nullptr) see.push_back("skyvane-emulator");
  for (std::size_t i = 0; i < see.size(); ++i) {
    // The line break after a comma is filled as a blank, so the references run on as one sentence;
    // the last has no comma.
    page += Bold(see[i]) + "(1)" + (i + 1 < see.size() ? ",\n" : "\n");
  }
  return page;
}

// The tree as a run completes it: the registered commands, `help` and
// `completion`, and the help flag on every command. No hook: nothing here
// signs in.
std::unique_ptr<Command> FullTree() {
  auto root = skyvane::cmd::NewRootCommand();
  root->pre_run = nullptr;
  skyvane::commandline::AddHelpCommand(*root);
  skyvane::commandline::AddCompletionCommands(*root);
  return root;
}

bool WritePages(Command& cmd, const std::string& dir) {
  // Must come before CommandPage, which takes the command as const and prints the flags it finds.
  // This is why the tree is passed as non-const.
  cmd.flags().AddHelpFlag(cmd.name());
  // Parents are written before their children, and the first failure ends the walk; pages written
  // up to then stay on disk.
  if (!WriteFile(dir + "/" + PageName(cmd) + ".1", CommandPage(cmd))) return false;
  for (const auto& child : cmd.children()) {
    // A command skipped here takes its whole subtree with it.
    if (!child->IsAvailable() && child->name() != "help") continue;
    if (!WritePages(*child, dir)) return false;
  }
  return true;
}

int Completion(const std::string& shell, const std::string& path) {
  // The tree adds `help` and `completion` itself when it runs.
  auto root = skyvane::cmd::NewRootCommand();
  // As in FullTree, the hook is cleared so that running the command does not sign in.
  root->pre_run = nullptr;
  std::ostringstream out, err;
  // Runs the real command with its output caught in memory. The file is opened only after success,
  // so a failed run leaves an older script untouched and passes on the command's own error text.
  auto result = skyvane::commandline::ExecuteTree(*root, {"completion", shell}, out, err);
  if (!result) {
    std::cerr << err.str();
    return 1;
  }
  return WriteFile(path, out.str()) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The emulator's page

int EmulatorPage(const std::string& dir) {
  namespace emu = skyvane::emulator;
  // `synopsis` and `program` are views into this string, so it has to stay alive and unchanged
  // until the page is built.
  std::string usage = emu::Usage();
  std::string_view synopsis = usage;
  // Removes by length without looking, so Usage() must begin with exactly "usage: ".
  synopsis.remove_prefix(std::string_view("usage: ").size());

  std::string page = Header("skyvane-emulator");
  page += ".SH NAME\nskyvane\\-emulator \\- local stand\\-in for the Skyvane platform\n";
  // The program name ends at the first blank; the rest keeps that blank, which separates it from
  // the bold name. With no blank at all, the name is the whole line.
  std::string_view program = synopsis.substr(0, synopsis.find(' '));
  page += ".SH SYNOPSIS\n" + Bold(program) + Roff(synopsis.substr(program.size())) + "\n";
  page += ".SH DESCRIPTION\n";
  page += Paragraphs(
      "skyvane-emulator runs a small copy of the Skyvane platform on this machine, so that "
      "skyvane can do its whole job offline. It speaks the same API (the same JSON envelope "
      "and error codes), hands out pre-signed upload URLs of its own, runs tasks in the "
      "background and keeps its state in one directory. It prints its endpoint first; point "
      "the client at it with \"skyvane login --endpoint URL\".\n"
      "\n"
      "It runs no containers and builds no images. With PostgreSQL installed it runs a real "
      "cluster inside its data directory, listening on 127.0.0.1 only, and gives each app a "
      "database and a role. SIGINT or SIGTERM stops it cleanly.");
  page += ".SH OPTIONS\n";
  auto entry = [](const emu::Option& opt) {
    return ".TP\n" + Bold(opt.name) + (opt.value.empty() ? "" : " " + Italic(opt.value)) + "\n" +
           Roff(opt.Description()) + "\n";
  };
  // The table is walked once per section, keeping its order within each. An option in a new
  // section would appear under no heading until a loop for that section is added.
  for (const emu::Option& opt : emu::Declared()) {
    if (opt.section == emu::Section::kOptions) page += entry(opt);
  }
  page += ".SS Limits\n";
  page += Paragraphs(
      "Guards against slow, greedy and hostile clients and archives; not shown in the usage "
      "line.");
  for (const emu::Option& opt : emu::Declared()) {
    if (opt.section == emu::Section::kLimits) page += entry(opt);
  }
  page += ".SS Faults\n";
  page += Paragraphs(
      "Faults injected into the replies, for rehearsing a client's retries against a failing "
      "platform; none by default. Each call draws its fault from the seed, its kind and how "
      "many calls of that kind came before it, so the same seed and the same calls give the "
      "same faults. The seed in use is printed on standard error at start.");
  for (const emu::Option& opt : emu::Declared()) {
    if (opt.section == emu::Section::kFaults) page += entry(opt);
  }
  page += ".SH EXIT STATUS\n";
  page += ".TP\n.B 0\nStopped by SIGINT or SIGTERM, or the help was printed.\n";
  page += ".TP\n.B 1\nIt could not start or failed while running.\n";
  page +=
      ".TP\n.B 2\nThe command line is not valid; the message and the usage line are "
      "written to standard error.\n";
  page += ".SH ENVIRONMENT\n";
  // Cuts across the sections: any option with a variable is listed, whichever heading it stands
  // under above.
  for (const emu::Option& opt : emu::Declared()) {
    if (opt.env.empty()) continue;
    page += ".TP\n" + Bold(opt.env) + "\n" + Roff(opt.value) + " for " + Bold(opt.name) +
            ", when it is not given.\n";
  }
  page += ".SH SEE ALSO\n\\fBskyvane\\fR(1)\n";
  return WriteFile(dir + "/skyvane-emulator.1", page) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops the program name. The size is tested before any element is read, and a known word with
  // the wrong number of arguments falls through to the usage line.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "man") {
    auto root = FullTree();
    return WritePages(*root, args[1]) ? 0 : 1;
  }
  if (args.size() == 2 && args[0] == "emulator-man") return EmulatorPage(args[1]);
  if (args.size() == 3 && args[0] == "completion") return Completion(args[1], args[2]);
  std::cerr << "usage: skyvane-gendocs man DIR | emulator-man DIR | completion SHELL FILE\n";
  // Exit status 2 is for a bad command line only; 1 means that making or writing the output
  // failed.
  return 2;
}
