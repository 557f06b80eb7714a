/*
 * Turns a fixed table of four shell templates into the completion scripts and loading instructions
 * for a given program name. A caller picks an entry from CompletionShells() and hands it to
 * LoadingHelp() or CompletionScript(), which both substitute placeholders in a fresh copy through
 * ReplaceAll(), so the table never changes and calls may come in any order. At completion time the
 * four scripts follow one path: gather the words up to the cursor, run the request command, take
 * its last line as the directive, and give up unless that is :files or :nofiles. A change to those
 * directives must therefore reach each template as well.
 */
#include "commandline/completion_scripts.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "commandline/completion.h"

namespace skyvane::commandline {
namespace {

// In the templates, @PROGRAM@ is the program's name, @IDENT@ the same made
// fit for a shell function name, and @REQUEST@ the request command.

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

// The (@f) flag splits the output at newlines, and ${lines:#} then drops empty elements, so a run
// that printed nothing ends at the length check. _describe separates value from description at the
// first unescaped colon, hence the escaping: a value a:b is passed as a\:b, while the description
// needs none. One value starting with a dash switches the whole list to the options tag. For
// --dir=sr, compset moves "--dir=" out of PREFIX, so _files matches only "sr". Returning 1 tells
// zsh that this function added no matches.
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

// Quoting "$current" matters: an empty word must still arrive as one empty argument, or the
// request would take the previous word for the one under completion. Candidate lines are printed
// unchanged because fish itself reads value, tab, description. The -f on the last line turns off
// fish's own file completion, so the function has to list paths for :files. Since fish replaces
// the whole token, the flag part is cut off for the lookup and put back on each result: --dir=no
// is looked up as "no", and nodir/ is offered as --dir=nodir/.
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

// A word that spans the cursor is cut there: with a word starting at offset 8 and the cursor at
// 11, only its first three characters are sent. Both output streams are read asynchronously before
// WaitForExit(), because a child that fills a pipe nobody drains would block and never exit. The
// @(...) around the split output keeps a single line an array; as a plain string, $lines[-1] would
// be its last character instead of the directive. CompletionResult rejects an empty tooltip, so
// the value stands in for an absent description.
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

// Replaces every occurrence of `from`, left to right. `from` must not be empty, since an empty
// match is found at every position and the loop would never end. `text` is taken by value, so a
// caller can pass a literal or move in its own string; `to` must not view that moved string.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again: putting "a%P" in place of "%P" ends after one step per original match.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Maps a program name to characters that each shell accepts in a function name: my-app becomes
// my_app. The length in bytes is kept, so a two-byte UTF-8 character becomes two underscores. A
// leading digit may stay because the templates put at least one underscore before @IDENT@.
std::string Identifier(std::string_view name) {
  std::string id(name);
  for (char& c : id) {
    // Explicit ranges keep the result independent of the locale and, unlike isalnum(), are well
    // defined for negative char values.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) c = '_';
  }
  return id;
}

// The order here is the order CompletionShells() promises. Loading texts mark the name with %P,
// while scripts use the @...@ markers; each goes through its own function, so the two styles must
// not be mixed.
constexpr CompletionShell kShells[] = {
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

}  // namespace

// The span views an array with static storage, so it and the entries in it stay valid for the
// whole run.
std::span<const CompletionShell> CompletionShells() { return kShells; }

// Fills in every %P, also inside paths: for skyvane, "~/.zfunc/_%P" becomes "~/.zfunc/_skyvane".
std::string LoadingHelp(const CompletionShell& shell, std::string_view program) {
  return ReplaceAll(shell.loading, "%P", program);
}

// `program` goes into the script verbatim, in places without quotes, so it has to be a word that
// all four shells read as a plain command name.
std::string CompletionScript(const CompletionShell& shell, std::string_view program,
                             bool descriptions) {
  std::string text = ReplaceAll(shell.script, "@IDENT@", Identifier(program));
  // Without descriptions the request prints no tabs, so the same templates work for both settings:
  // the bash script, for one, then finds only empty descriptions and lists bare values.
  text = ReplaceAll(std::move(text), "@REQUEST@",
                    descriptions ? kCompleteCommand : kCompleteNoDescCommand);
  // The name comes last because it is the caller's text: were it inserted earlier, a marker inside
  // it would be expanded by the later steps. The identifier and the request names contain no "@"
  // and cannot form one.
  return ReplaceAll(std::move(text), "@PROGRAM@", program);
}

}  // namespace skyvane::commandline
