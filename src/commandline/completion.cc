#include "commandline/completion.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.h"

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

// ---------------------------------------------------------------------------
// The scripts. In the templates, @PROGRAM@ is the program's name, @IDENT@
// the same made fit for a shell function name, and @REQUEST@ the request
// command.

constexpr const char* kBashScript = R"script(# bash completion for @PROGRAM@
#
# Load it with: source <(@PROGRAM@ completion bash)

__@IDENT@_complete() {
    local request=@REQUEST@
    # bash splits words at the characters of COMP_WORDBREAKS: "--dir=src"
    # arrives as "--dir", "=", "src". Join the pieces again from the line
    # itself (pieces with no blank between them are one word). The last word
    # ends at the cursor; `part` is its piece after the last word break,
    # which is the text bash replaces.
    local line=${COMP_LINE:0:COMP_POINT} piece blanks part= i
    local -a words=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        piece=${COMP_WORDS[i]}
        blanks=${line%%[![:space:]]*}
        line=${line:${#blanks}}
        if ((i == COMP_CWORD)); then
            piece=$line
            part=$piece
        elif [[ $line != "$piece"* ]]; then
            # The line does not hold bash's words (an alias was expanded):
            # take the words as bash split them.
            words=("${COMP_WORDS[@]:0:COMP_CWORD+1}")
            part=${COMP_WORDS[COMP_CWORD]}
            break
        fi
        if ((i > 0)) && [[ -z $blanks ]]; then
            words[${#words[@]}-1]+=$piece
        else
            words+=("$piece")
        fi
        line=${line:${#piece}}
    done
    [[ -z ${part//[$COMP_WORDBREAKS]/} ]] && part=
    local current=${words[${#words[@]}-1]}
    local lead=${current%"$part"}

    local -a lines=()
    local l
    while IFS= read -r l; do
        lines+=("$l")
    done < <(command @PROGRAM@ "$request" "${words[@]:1}" </dev/null 2>/dev/null)

    COMPREPLY=()
    local n=${#lines[@]}
    ((n > 0)) || return 0
    local directive=${lines[n-1]}
    unset 'lines[n-1]'
    case $directive in
        :files | :nofiles) ;;
        *) return 0 ;;
    esac
    if ((n == 1)); then
        if [[ $directive == :files ]]; then
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$part"))
        fi
        return 0
    fi

    local -a values=() descriptions=()
    local width=0 value
    for l in "${lines[@]}"; do
        value=${l%%$'\t'*}
        value=${value#"$lead"}
        values+=("$value")
        if [[ $l == *$'\t'* ]]; then
            descriptions+=("${l#*$'\t'}")
        else
            descriptions+=("")
        fi
        ((${#value} > width)) && width=${#value}
    done
    # Descriptions are shown by listing "value  (description)" entries; a
    # single match, and menu completion (which inserts entries as they are),
    # get the bare values.
    if ((${#values[@]} == 1)) || [[ ${COMP_TYPE-} == 37 ]]; then
        COMPREPLY=("${values[@]}")
        return 0
    fi
    for ((i = 0; i < ${#values[@]}; i++)); do
        l=${values[i]}
        if [[ -n ${descriptions[i]} ]]; then
            printf -v l '%-*s  (%s)' "$width" "${values[i]}" "${descriptions[i]}"
            if [[ -n ${COLUMNS-} ]] && ((${#l} >= COLUMNS)); then
                l="${l:0:COLUMNS-4}..."
            fi
        fi
        COMPREPLY+=("$l")
    done
}

complete -F __@IDENT@_complete @PROGRAM@
)script";

constexpr const char* kZshScript = R"script(#compdef @PROGRAM@
# zsh completion for @PROGRAM@
#
# Load it with: source <(@PROGRAM@ completion zsh)
# or save it as _@PROGRAM@ in a directory of $fpath.

_@IDENT@() {
    local -a lines candidates
    local line value directive tag=commands
    # The words after the program name, unquoted, and the word under
    # completion up to the cursor.
    lines=("${(@f)$(command @PROGRAM@ @REQUEST@ "${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}" </dev/null 2>/dev/null)}")
    lines=(${lines:#})
    (( ${#lines} )) || return 1
    directive=${lines[-1]}
    lines[-1]=()
    [[ $directive == :files || $directive == :nofiles ]] || return 1

    for line in $lines; do
        value=${line%%$'\t'*}
        [[ $value == -* ]] && tag=options
        if [[ $line == *$'\t'* ]]; then
            candidates+=("${value//:/\\:}:${line#*$'\t'}")
        else
            candidates+=("${value//:/\\:}")
        fi
    done
    if (( ${#candidates} )); then
        _describe -t $tag '@PROGRAM@ '$tag candidates
        return
    fi
    if [[ $directive == :files ]]; then
        # The value of --flag=VALUE is the file name.
        [[ $PREFIX == -*=* ]] && compset -P 1 '*='
        _files
        return
    fi
    return 1
}

# Autoloaded from $fpath, this file is the body of _@IDENT@: complete now.
# Sourced, it registers the function.
if [[ ${funcstack[1]-} == _@IDENT@ ]]; then
    _@IDENT@ "$@"
elif (( $+functions[compdef] )); then
    compdef _@IDENT@ @PROGRAM@
else
    print -u2 "@PROGRAM@: completion is not enabled; run 'autoload -U compinit && compinit' first"
fi
)script";

constexpr const char* kFishScript = R"script(# fish completion for @PROGRAM@
#
# Load it with: @PROGRAM@ completion fish | source

function __@IDENT@_complete
    # The words after the program name, and the word under completion.
    set -l words (commandline -opc)
    set -e words[1]
    set -l current (commandline -ct)
    set -l lines (command @PROGRAM@ @REQUEST@ $words "$current" </dev/null 2>/dev/null)
    test (count $lines) -gt 0; or return
    set -l directive $lines[-1]
    set -e lines[-1]
    switch $directive
        case :files :nofiles
        case '*'
            return
    end
    if test (count $lines) -gt 0
        printf '%s\n' $lines
    else if test $directive = :files
        # The value of --flag=VALUE is the file name.
        set -l prefix (string match -r -- '^-[^=]*=' "$current")
        set -l path (string replace -r -- '^-[^=]*=' '' "$current")
        __fish_complete_path "$path" | string replace -r -- '^' "$prefix"
    end
end

complete -c @PROGRAM@ -f -a '(__@IDENT@_complete)'
)script";

constexpr const char* kPowerShellScript = R"script(# PowerShell completion for @PROGRAM@
#
# Load it with: @PROGRAM@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '@PROGRAM@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    # The words after the program name up to the cursor; the last one is the
    # word under completion, empty when the cursor follows a blank.
    $words = [System.Collections.Generic.List[string]]::new()
    $elements = @($commandAst.CommandElements)
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $extent = $elements[$i].Extent
        if ($extent.StartOffset -ge $cursorPosition) { break }
        $text = $extent.Text
        if ($extent.EndOffset -gt $cursorPosition) {
            $text = $text.Substring(0, $cursorPosition - $extent.StartOffset)
        }
        $words.Add($text)
    }
    if ($wordToComplete -eq '') { $words.Add('') }

    # Standard input closed at once and standard error read and dropped: the
    # same as </dev/null 2>/dev/null, so a prompt never waits for an answer.
    # The argument list passes every word as it is, empty ones included.
    $start = [System.Diagnostics.ProcessStartInfo]::new('@PROGRAM@')
    $start.ArgumentList.Add('@REQUEST@')
    foreach ($word in $words) { $start.ArgumentList.Add($word) }
    $start.UseShellExecute = $false
    $start.RedirectStandardInput = $true
    $start.RedirectStandardOutput = $true
    $start.RedirectStandardError = $true
    try {
        $process = [System.Diagnostics.Process]::Start($start)
    } catch {
        return
    }
    $process.StandardInput.Close()
    $output = $process.StandardOutput.ReadToEndAsync()
    $errors = $process.StandardError.ReadToEndAsync()
    $process.WaitForExit()
    $null = $errors.Result
    $lines = @($output.Result -split "`r?`n" | Where-Object { $_ -ne '' })
    if ($lines.Count -eq 0) { return }
    $directive = $lines[-1]
    if ($directive -ne ':files' -and $directive -ne ':nofiles') { return }

    # Given no result, PowerShell completes file names itself: that is what
    # ':files' asks for.
    foreach ($line in ($lines | Select-Object -SkipLast 1)) {
        $value, $description = $line -split "`t", 2
        if (-not $description) { $description = $value }
        $type = if ($value.StartsWith('-')) { 'ParameterName' } else { 'ParameterValue' }
        [System.Management.Automation.CompletionResult]::new($value, $value, $type, $description)
    }
}
)script";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Identifier(std::string_view name) {
  std::string id(name);
  for (char& c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) c = '_';
  }
  return id;
}

struct Shell {
  const char* name;
  const char* script;
  // How to load the script; %P stands for the program's name.
  const char* loading;
};

constexpr Shell kShells[] = {
    {"bash", kBashScript,
     "To load completions in the current shell session:\n"
     "\n"
     "\tsource <(%P completion bash)\n"
     "\n"
     "To load them in every new session, add that line to ~/.bashrc. If the\n"
     "bash-completion package is installed, you can instead save the script\n"
     "where it loads completions on demand:\n"
     "\n"
     "\tmkdir -p ~/.local/share/bash-completion/completions\n"
     "\t%P completion bash > ~/.local/share/bash-completion/completions/%P\n"},
    {"zsh", kZshScript,
     "Completion must be enabled in zsh; if it is not, add this to ~/.zshrc:\n"
     "\n"
     "\tautoload -U compinit && compinit\n"
     "\n"
     "To load completions in the current shell session:\n"
     "\n"
     "\tsource <(%P completion zsh)\n"
     "\n"
     "To load them in every new session, save the script as _%P in a\n"
     "directory of $fpath, for example:\n"
     "\n"
     "\tmkdir -p ~/.zfunc\n"
     "\t%P completion zsh > ~/.zfunc/_%P\n"
     "\n"
     "and add fpath=(~/.zfunc $fpath) to ~/.zshrc before compinit runs. The\n"
     "change takes effect in new shells.\n"},
    {"fish", kFishScript,
     "To load completions in the current shell session:\n"
     "\n"
     "\t%P completion fish | source\n"
     "\n"
     "To load them in every new session:\n"
     "\n"
     "\t%P completion fish > ~/.config/fish/completions/%P.fish\n"},
    {"powershell", kPowerShellScript,
     "The script needs PowerShell 7 or later.\n"
     "\n"
     "To load completions in the current shell session:\n"
     "\n"
     "\t%P completion powershell | Out-String | Invoke-Expression\n"
     "\n"
     "To load them in every new session, add that line to your PowerShell\n"
     "profile (the file $PROFILE names).\n"},
};

std::string Script(const Shell& shell, std::string_view program, bool descriptions) {
  std::string text = ReplaceAll(shell.script, "@IDENT@", Identifier(program));
  text = ReplaceAll(std::move(text), "@REQUEST@",
                    descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  return ReplaceAll(std::move(text), "@PROGRAM@", program);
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
  for (const Shell& shell : kShells) {
    CommandSpec child;
    child.name = shell.name;
    child.short_help = std::string("Generate the autocompletion script for ") + shell.name;
    child.long_help = "Generate the autocompletion script for " + std::string(shell.name) +
                      ".\n\n" + ReplaceAll(shell.loading, "%P", root.name());
    child.run = [&shell](Invocation& inv) -> Result<void> {
      inv.out << Script(shell, inv.command.Root().name(),
                        !inv.command.flags().GetBool("no-descriptions"));
      return {};
    };
    if (std::string_view(shell.name) == "bash") {
      child.args_check = [](const Command& cmd,
                            const std::vector<std::string>& args) -> Result<void> {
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
  auto cmd = std::make_unique<Command>(RequestSpec());
  cmd->hidden = true;
  cmd->disable_flag_parsing = true;
  cmd->aliases = {kCompleteNoDescCommand};
  return cmd;
}

}  // namespace skyvane::commandline
