/*
 * Drives real bash, zsh and fish against completion scripts for the tests declared in
 * shell_completion.h. Every run goes through shell(), which wraps the command in timeout, with
 * HOME, environment and working directory taken from the constructor's options, and scripts
 * written into the scratch directory. bashReply calls a completion function directly with COMP_*
 * variables set by hand. typeTab runs an interactive shell under a zsh zpty driver and waits for
 * the "<<line>>" marker that a Ctrl-T binding in its setup prints. bashTypeTab and zshTypeTab only
 * supply that setup, and fishComplete asks fish's own complete -C.
 */
#include "shell_completion.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

namespace vesk::test {

const char* const kBashCompletionHelpers = "/usr/share/bash-completion/bash_completion";

bool bashHelpersInstalled() {
    return std::filesystem::exists(kBashCompletionHelpers);
}

// Each single quote becomes '\'' (close the quote, an escaped quote, reopen), so it's turns into
// 'it'\''s' and an empty string into ''; the result stays one word whatever it holds.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// getline yields no element after a final newline, so "a\nb\n" gives {"a", "b"}, "" gives {} and
// "\n" gives {""}.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

namespace {

// COMP_WORDS as bash fills them: '=' and ':' break words and stand as words of their own.
std::vector<std::string> bashCompWords(const std::string& line) {
    std::vector<std::string> words;
    std::string cur;
    auto isBreak = [](char c) { return c == '=' || c == ':'; };
    auto flush = [&] {
        if (!cur.empty()) words.push_back(cur);
        cur.clear();
    };
    for (char c : line) {
        if (c == ' ') {
            flush();
        } else {
            // A word breaks where it changes between break and non-break characters, so runs of
            // breaks stay together: "--opt=val" gives "--opt", "=", "val", and "a==b" gives "a",
            // "==", "b".
            if (!cur.empty() && isBreak(cur.back()) != isBreak(c)) flush();
            cur += c;
        }
    }
    flush();
    // A trailing space means the cursor starts a new word, so an empty last word is added for
    // COMP_CWORD to point at.
    if (line.ends_with(' ')) words.push_back("");
    return words;
}

}  // namespace

Shells::Shells(std::string home, RunOptions opts, std::string scratch)
    : home_(std::move(home)), opts_(std::move(opts)), scratch_(std::move(scratch)) {}

std::string Shells::saveScript(const std::string& name, const std::string& text) const {
    std::string path = scratch_ + "/" + name;
    writeFile(path, text);
    return path;
}

RunResult Shells::shell(const std::vector<std::string>& argv) const {
    // timeout sends SIGTERM after 300 s and SIGKILL 10 s after that, so a completion that hangs
    // ends the run with a failing status instead of stalling the suite.
    std::vector<std::string> args = {"-k", "10", "300"};
    args.insert(args.end(), argv.begin(), argv.end());
    return run("timeout", args, home_, opts_);
}

std::vector<std::string> Shells::bashReply(const std::string& script, const std::string& function,
                                           const std::string& line, bool helpers) const {
    std::string words;
    for (const auto& w : bashCompWords(line))
        words += shellQuote(w) + " ";
    std::string cmd = helpers ? std::string("source ") + kBashCompletionHelpers + "; " : "";
    // The cursor is taken to be at the end of the line: COMP_CWORD is the index of the last word
    // and COMP_POINT the line's length; COMPREPLY is printed one candidate per line.
    cmd += "source " + shellQuote(script) + "; COMP_WORDS=(" + words +
           "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=" + shellQuote(line) +
           "; COMP_POINT=${#COMP_LINE}; " + function + "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    auto r = shell({"bash", "--norc", "--noprofile", "-c", cmd});
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = splitLines(r.out);
    // printf with an empty COMPREPLY still prints one bare newline, which splitLines turns into
    // {""}; that is read as no candidates.
    if (out == std::vector<std::string>{""}) out.clear();
    return out;
}

Typed Shells::typeTab(const std::string& shellCmd, const std::string& setup,
                      const std::string& text) const {
    // The setup script ends by changing into opts_.cwd, so completions of paths in the interactive
    // shell are relative to that directory.
    std::string setupFile = saveScript("setup.sh", setup + "\ncd " + shellQuote(opts_.cwd) + "\n");
    // The driver sources the setup, presses Ctrl-T and waits up to 60 s for an empty "<<>>" as
    // proof that setup is done (exiting 1 if it never comes), then types the text, Tab and Ctrl-T
    // and waits for "<<" followed by the text (quoted as a literal by ${(b)2}) and ">>". The
    // screen is printed either way, and the exit status is read_until's.
    std::string driver = R"(zmodload zsh/zpty || exit 3
zpty t )" + shellCmd + R"(
# Reads the terminal into REPLY until it shows $1 (a pattern); fails after $2 (or 20) seconds.
read_until() {
    local chunk deadline=$((SECONDS + ${2:-20}))
    while (( SECONDS < deadline )); do
        [[ $REPLY == $~1 ]] && return 0
        if zpty -r -t t chunk; then REPLY+=$chunk; else sleep 0.02; fi
    done
    return 1
}
REPLY=
zpty -w t "source $1"
zpty -w -n t $'\C-t'
read_until '*<<>>*' 60 || { print -r -- "setup failed: $REPLY"; zpty -d t; exit 1; }
REPLY=
zpty -w -n t "$2"$'\t\C-t'
read_until "*<<${(b)2}*>>*"
rc=$?
print -r -- "$REPLY"
zpty -d t
exit $rc
)";
    auto r = shell({"zsh", "-f", saveScript("driver.zsh", driver), setupFile, text});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Typed typed{"", r.out};
    // The last "<<" is taken because the screen also holds the setup's "<<>>"; if no marker is
    // found the line stays empty and the whole screen is kept in typed.screen.
    auto open = r.out.rfind("<<");
    auto close = open == std::string::npos ? open : r.out.find(">>", open);
    if (close != std::string::npos) typed.line = r.out.substr(open + 2, close - open - 2);
    return typed;
}

Typed Shells::bashTypeTab(const std::string& script, const std::string& text) const {
    // bind -x makes Ctrl-T print readline's current line between the markers; the bell is turned
    // off so an ambiguous Tab writes no bell to the screen.
    return typeTab("bash --norc --noprofile -i",
                   "PS1='$ '\nbind 'set bell-style none'\nsource " + shellQuote(script) +
                       "\nbind -x '\"\\C-t\": printf \"<<%s>>\\n\" \"$READLINE_LINE\"'",
                   text);
}

Typed Shells::zshTypeTab(const std::string& load, const std::string& text) const {
    // The zle widget prints $BUFFER between the markers; zle -I makes room so the print appears on
    // its own line before the prompt is redrawn.
    return typeTab("zsh -f -i",
                   load +
                       "\n__show_line() { zle -I; print -r -- \"<<$BUFFER>>\" }"
                       "\nzle -N __show_line\nbindkey '^T' __show_line",
                   text);
}

std::vector<std::string> Shells::fishComplete(const std::string& script,
                                              const std::string& line) const {
    // complete -C prints the candidates fish would offer for the line as typed, one per line.
    auto r = shell({"fish", "--no-config", "-c",
                    "source " + shellQuote(script) + "; complete -C " + shellQuote(line)});
    EXPECT_EQ(r.status, 0) << r.err;
    return splitLines(r.out);
}

}  // namespace vesk::test
