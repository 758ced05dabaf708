// The scripts hold no knowledge of the command tree: every request goes back to the program
// ("__complete" / "__completeNoDesc"), so a script stays valid when commands change.
#include "internal/cli/completion_scripts.h"

#include <cctype>
#include <string_view>

namespace vesk::cli {

namespace {

// Shell function names are built from the program name; keep them to identifier characters.
std::string identifier(const std::string& program) {
    // Each byte is mapped on its own, so "my-tool" becomes "my_tool", and different names such as
    // "a-b" and "a.b" both give "a_b".
    std::string id;
    for (unsigned char c : program)
        id += std::isalnum(c) || c == '_' ? static_cast<char>(c) : '_';
    return id;
}

// Replaces {{PROG}} with the program name and {{FN}} with its identifier form.
std::string fill(std::string_view tmpl, const std::string& program) {
    // Computed once before the scan, since {{FN}} appears many times in each template.
    const std::string id = identifier(program);
    std::string out;
    // The extra room is only a guess for longer names; going past it merely reallocates.
    out.reserve(tmpl.size() + 256);
    // A single left-to-right pass: inserted text is never rescanned, so a program name that itself
    // contains "{{FN}}" is copied literally. Near the end, substr returns a shorter view, which
    // simply fails to match.
    for (std::size_t i = 0; i < tmpl.size();) {
        if (tmpl.substr(i, 8) == "{{PROG}}") {
            out += program;
            i += 8;
        } else if (tmpl.substr(i, 6) == "{{FN}}") {
            out += id;
            i += 6;
        } else {
            out += tmpl[i++];
        }
    }
    return out;
}

// Bash: words come from bash-completion's _get_comp_words_by_ref when it is loaded, keeping
// "--out=x" and "host:path" as one word; otherwise from COMP_LINE cut at the cursor. It asks
// __completeNoDesc, since bash lists plain values, and discards a reply whose last line is not
// ":N" so "-o default" offers files. Bit 1 ends with nothing; bits 8 and 16 hand over to file or
// directory completion. Otherwise values are prefix-filtered, the text up to the last '=' or ':'
// break is removed, and a lone result is quoted with %q.
constexpr std::string_view kBash =
    R"SCRIPT(# bash completion for {{PROG}}                                 -*- shell-script -*-
#
# Candidates come from "{{PROG}} __completeNoDesc <words before the cursor> <current word>",
# which prints one per line and then ":<directive>" (bit flags: 1 error, 2 no space,
# 4 no file completion, 8 filter by the listed extensions, 16 directories only, 32 keep order).
# Works in plain bash; uses the bash-completion helpers when they are loaded.
#
# Load it with:  source <({{PROG}} completion bash)

# Sets the caller's cur, words and cword, keeping "--flag=value" and "a:b" as one word.
__{{FN}}_words() {
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
        return
    fi
    local IFS=$' \t\n' line=${COMP_LINE:0:COMP_POINT}
    read -r -a words <<<"$line"
    # A cursor after a space starts a new, empty word.
    if [[ ${#words[@]} -eq 0 || $line == *[[:space:]] ]]; then
        words+=("")
    fi
    cword=$((${#words[@]} - 1))
    cur=${words[cword]}
}

# Adds standard input's lines to COMPREPLY.
__{{FN}}_reply() {
    local entry
    while IFS= read -r entry; do
        [[ -n $entry ]] && COMPREPLY+=("$entry")
    done
}

__{{FN}}_complete() {
    local cur words cword
    COMPREPLY=()
    __{{FN}}_words

    local prog=${words[0]}
    [[ $prog == '~/'* ]] && prog=$HOME/${prog:2}
    local out
    out=$("$prog" __completeNoDesc "${words[@]:1:cword-1}" "$cur" 2>/dev/null)

    local directive=0 last=${out##*$'\n'} re='^:([0-9]+)$'
    if [[ $last =~ $re ]]; then
        directive=${BASH_REMATCH[1]}
        out=${out%"$last"}
    else
        out= # no answer from the program: leave it to file completion
    fi

    local -a values=()
    local line
    while IFS= read -r line; do
        [[ -n $line ]] && values+=("$line")
    done <<<"$out"

    if ((directive & 1)); then
        compopt +o default 2>/dev/null
        return
    fi

    if ((directive & 8)); then
        # The values are the file extensions to offer.
        local exts
        exts=$(IFS='|' && printf '%s' "${values[*]}")
        compopt +o default 2>/dev/null
        if declare -F _filedir >/dev/null 2>&1; then
            _filedir "$exts"
        else
            compopt -o filenames 2>/dev/null
            local extglob_was_on=
            shopt -q extglob && extglob_was_on=1
            shopt -s extglob
            __{{FN}}_reply < <(compgen -d -- "$cur"; compgen -f -X "!*.@($exts)" -- "$cur")
            [[ -n $extglob_was_on ]] || shopt -u extglob
        fi
        return
    fi

    if ((directive & 16)); then
        # Directories only; a value names the directory to look in.
        compopt +o default 2>/dev/null
        compopt -o filenames 2>/dev/null
        if [[ -n ${values[0]-} ]]; then
            __{{FN}}_reply < <(cd -- "${values[0]}" 2>/dev/null && compgen -d -- "$cur")
        elif declare -F _filedir >/dev/null 2>&1; then
            _filedir -d
        else
            __{{FN}}_reply < <(compgen -d -- "$cur")
        fi
        return
    fi

    local -a matches=()
    for line in "${values[@]}"; do
        [[ $line == "$cur"* ]] && matches+=("$line")
    done
    if ((${#matches[@]} == 0)); then
        # Without this, "-o default" falls back to file names.
        ((directive & 4)) && compopt +o default 2>/dev/null
        return
    fi
    ((directive & 2)) && compopt -o nospace 2>/dev/null
    ((directive & 32)) && compopt -o nosort 2>/dev/null

    # Readline replaces only the text after the last word-break character of the word
    # ("--output=" and "host:" are typed, not replaced), so drop that part from each value.
    local breaks=${COMP_WORDBREAKS//[^=:]/} head=
    if [[ -n $breaks && $cur == *["$breaks"]* ]]; then
        head=${cur%"${cur##*["$breaks"]}"}
    fi
    COMPREPLY=("${matches[@]#"$head"}")
    if ((${#COMPREPLY[@]} == 1)); then
        # A lone value is inserted as is: escape what the shell would split or expand.
        printf -v 'COMPREPLY[0]' '%q' "${COMPREPLY[0]}"
    fi
}

complete -o default -F __{{FN}}_complete {{PROG}}
)SCRIPT";

// Zsh: earlier words and the typed prefix are unquoted with (Q), so the program sees them as it
// would on a real command line. Bit 1 returns failure; bit 8 builds a "*.(a|b|a)" glob for _files;
// bit 16 completes directories, under the first line's directory if one is given. Other lines
// split at the first tab into value and description, with colons in values escaped for _describe.
// -S '' serves bit 2 and -V keeps order for bit 32, and _files runs when nothing matched unless
// bit 4. The closing block runs the function when autoloaded, or registers it with compdef.
constexpr std::string_view kZsh = R"SCRIPT(#compdef {{PROG}}
# zsh completion for {{PROG}}
#
# Candidates come from "{{PROG}} __complete <words before the cursor> <current word>", which
# prints "value<TAB>description" lines and then ":<directive>" (bit flags: 1 error,
# 2 no space, 4 no file completion, 8 filter by the listed extensions, 16 directories only,
# 32 keep order).
#
# Load it with "source <({{PROG}} completion zsh)" after compinit, or save it as
# _{{PROG}} in a directory of $fpath.

_{{FN}}() {
    local -a before values lines opts
    local out last line value desc directive=0

    # The words as the program will receive them: quoting removed.
    before=("${(@Q)words[2,CURRENT-1]}")
    out=$(${(Q)words[1]} __complete "${before[@]}" "${(Q)PREFIX}" 2>/dev/null)

    lines=("${(@f)out}")
    last=${lines[-1]}
    if [[ $last == :<-> ]]; then
        directive=${last#:}
        lines[-1]=()
    else
        lines=() # no answer from the program: leave it to file completion
    fi

    (( directive & 1 )) && return 1

    if (( directive & 8 )); then
        # The lines are the file extensions to offer.
        lines=(${lines:#})
        if (( ${#lines} )); then
            # The repeated first extension keeps a '|' in the group, so zsh does not read a
            # lone "(yaml)" as glob qualifiers.
            _files -g "*.(${(j:|:)lines}|${lines[1]})"
        else
            _files
        fi
        return
    fi
    if (( directive & 16 )); then
        if [[ -n ${lines[1]-} ]]; then
            _files -W "${lines[1]}" -/
        else
            _files -/
        fi
        return
    fi

    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        value=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        # _describe splits "value:description" at the first unescaped colon.
        values+=("${value//:/\\:}${desc:+:$desc}")
    done

    if (( ${#values} == 0 )); then
        (( directive & 4 )) || _files
        return
    fi
    (( directive & 2 )) && opts+=(-S '')
    if (( directive & 32 )); then
        _describe -V -t {{FN}}-values 'completions' values "${opts[@]}"
    else
        _describe -t {{FN}}-values 'completions' values "${opts[@]}"
    fi
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    # Autoloaded from $fpath: this body is the first call of the completion function.
    _{{FN}} "$@"
elif (( ${+functions[compdef]} )); then
    compdef _{{FN}} {{PROG}}
else
    print -u2 "{{PROG}} completion: run 'autoload -U compinit; compinit' before loading this script"
fi
)SCRIPT";

// Fish: commandline -opc gives the tokens before the cursor and -ct the current one; the program
// token is removed before calling __complete. File names are borrowed by completing a line for a
// dummy command, for which fish offers its own path completion. Bit 8 keeps entries ending in '/'
// and names ending in a listed extension; bit 16 keeps directory entries, optionally inside the
// first line's directory via pushd/popd. For bit 2 with one candidate it adds that value plus '.',
// so fish inserts their common part with no space.
constexpr std::string_view kFish = R"SCRIPT(# fish completion for {{PROG}}
#
# Candidates come from "{{PROG}} __complete <words before the cursor> <current word>", which
# prints "value<TAB>description" lines and then ":<directive>" (bit flags: 1 error,
# 2 no space, 4 no file completion, 8 filter by the listed extensions, 16 directories only,
# 32 keep order).
#
# Load it with "{{PROG}} completion fish | source", or save it as
# ~/.config/fish/completions/{{PROG}}.fish

# fish's own file completion for a token, as offered for a command without completions.
function __{{FN}}_files --argument-names token
    complete -C "__{{FN}}_command_without_completions $token"
end

function __{{FN}}_perform_completion
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l prog $words[1]
    set -e words[1]
    set -l out ($prog __complete $words "$cur" 2>/dev/null)

    if not string match -qr '^:[0-9]+$' -- "$out[-1]"
        # No answer from the program: offer files.
        __{{FN}}_files "$cur"
        return
    end
    set -l directive (string sub -s 2 -- $out[-1])
    set -e out[-1]

    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    if test (math "bitand($directive, 8)") -ne 0
        # The lines are the file extensions to offer; directories stay for descending.
        for file in (__{{FN}}_files "$cur")
            set -l name (string split -f1 \t -- $file)
            if string match -q -- '*/' $name
                printf '%s\n' $file
                continue
            end
            for ext in $out
                if string match -q -- "*.$ext" $name
                    printf '%s\n' $file
                    break
                end
            end
        end
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        # Directories only; a line names the directory to look in.
        if test -n "$out[1]"
            if pushd $out[1] 2>/dev/null
                __{{FN}}_files "$cur" | string match -r '^[^\t]*/(?:\t.*)?$'
                popd
            end
        else
            __{{FN}}_files "$cur" | string match -r '^[^\t]*/(?:\t.*)?$'
        end
        return
    end

    set out (string match -v -- '' $out)
    if not set -q out[1]
        if test (math "bitand($directive, 4)") -eq 0
            __{{FN}}_files "$cur"
        end
        return
    end
    if test (math "bitand($directive, 2)") -ne 0; and test (count $out) -eq 1
        # fish appends a space after a lone candidate; a second one that differs by a
        # trailing dot leaves the common part inserted without it.
        set -l value (string split -f1 \t -- $out[1])
        printf '%s\n' $out[1] "$value."
        return
    end
    printf '%s\n' $out
end

complete -c {{PROG}} -e
complete -c {{PROG}} -f -a '(__{{FN}}_perform_completion)'
)SCRIPT";

// PowerShell: a native argument completer rebuilds the words from the command's syntax tree, using
// the unquoted value of plain string tokens and the raw text of others, and keeps only those
// ending before the cursor. An empty current word is sent as '""' where PowerShell would drop it.
// Bit 1 returns an empty string, stopping path completion; bits 8 and 16 return nothing, so every
// path is offered. Candidates are prefix-filtered by ordinal comparison, sorted unless bit 32,
// single-quoted when they hold spaces or special characters, and a lone one gets a trailing space
// unless bit 2.
constexpr std::string_view kPowerShell = R"SCRIPT(# powershell completion for {{PROG}}
#
# Candidates come from "{{PROG}} __complete <words before the cursor> <current word>", which
# prints "value<TAB>description" lines and then ":<directive>" (bit flags: 1 error,
# 2 no space, 4 no file completion, 8 filter by the listed extensions, 16 directories only,
# 32 keep order).
#
# Load it with "{{PROG}} completion powershell | Out-String | Invoke-Expression", or save it
# as {{PROG}}.ps1 and source it from your PowerShell profile.

Register-ArgumentCompleter -Native -CommandName '{{PROG}}' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $elements = @($CommandAst.CommandElements)
    $wordText = {
        param($element)
        if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $element.Value
        } else {
            $element.Extent.Text
        }
    }
    $program = & $wordText $elements[0]
    # Words that end before the cursor; the one under it is $WordToComplete.
    $before = @(foreach ($element in ($elements | Select-Object -Skip 1)) {
            if ($element.Extent.EndOffset -lt $CursorPosition) { & $wordText $element }
        })

    $current = $WordToComplete
    if ($current -eq '') {
        # Before 7.3 (and in Legacy mode) PowerShell drops empty arguments of native commands.
        $passing = Get-Variable PSNativeCommandArgumentPassing -ValueOnly -ErrorAction Ignore
        $standard = $passing -and $passing -ne 'Legacy'
        if (-not $standard) { $current = '""' }
    }

    $out = @(& $program __complete @before $current 2>$null)
    if ($out.Count -eq 0 -or -not ($out[-1] -match '^:(\d+)$')) {
        return # no answer from the program: PowerShell completes paths
    }
    $directive = [int]$Matches[1]
    $lines = if ($out.Count -gt 1) { $out[0..($out.Count - 2)] } else { @() }

    # Returning an empty string (rather than nothing) stops PowerShell's path completion.
    if ($directive -band 1) { return '' }
    # PowerShell's own path completion cannot filter; it offers every path.
    if ($directive -band (8 + 16)) { return }

    $candidates = @(foreach ($line in $lines) {
            $value, $description = $line -split "`t", 2
            if ($value -and $value.StartsWith($WordToComplete, [StringComparison]::Ordinal)) {
                [pscustomobject]@{ Value = $value; Description = $description }
            }
        })
    if ($candidates.Count -eq 0) {
        if ($directive -band 4) { return '' }
        return
    }
    if (-not ($directive -band 32)) { $candidates = @($candidates | Sort-Object Value) }

    # A lone candidate is finished with a space unless the program asked for none.
    $suffix = if (($directive -band 2) -or $candidates.Count -gt 1) { '' } else { ' ' }
    foreach ($candidate in $candidates) {
        $text = $candidate.Value
        if ($text -match '[\s''"`$(){}@;,|&<>#]') { $text = "'" + ($text -replace "'", "''") + "'" }
        $tooltip = if ($candidate.Description) { $candidate.Description } else { $candidate.Value }
        $type = if ($candidate.Value.StartsWith('-')) { 'ParameterName' } else { 'ParameterValue' }
        [System.Management.Automation.CompletionResult]::new(
            $text + $suffix, $candidate.Value, $type, $tooltip)
    }
}
)SCRIPT";

}  // namespace

std::string bashCompletionScript(const std::string& program) {
    // The program name goes into the `complete` registration, and its identifier form prefixes the
    // helper functions. Scripts of two programs can therefore be loaded side by side unless their
    // identifiers collide.
    return fill(kBash, program);
}
std::string zshCompletionScript(const std::string& program) {
    // The program name also fills the #compdef line, so for autoloading the file must be saved as
    // _ followed by that name in a directory of $fpath.
    return fill(kZsh, program);
}
std::string fishCompletionScript(const std::string& program) {
    // Loading the result first erases any completions fish already had for the program, then
    // disables fish's own file completion for it.
    return fill(kFish, program);
}
std::string powershellCompletionScript(const std::string& program) {
    // Only {{PROG}} occurs in this template, since the script block defines no named helper
    // functions.
    return fill(kPowerShell, program);
}

}  // namespace vesk::cli
