// A bash script that completes a command line the way an interactive bash with bash-completion
// does on Tab: the command's script is loaded on demand from the completion directories, then
// its function is called; the candidates are printed one per line.
#pragma once

#include <string>

namespace vesk::test {

// `words`: the command line up to the cursor, the last word being completed, such as
// "vesk workspace cre"; no quotes in it.
inline std::string bashCompletionProbe(const std::string& words) {
    return "exec bash -c '. /usr/share/bash-completion/bash_completion\n"
           "COMP_WORDS=(" +
           words +
           ")\n"
           "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"" +
           words +
           "\"; COMP_POINT=${#COMP_LINE}\n"
           "_completion_loader ${COMP_WORDS[0]}\n"
           "fn=$(complete -p ${COMP_WORDS[0]} | sed -n \"s/.* -F \\([^ ]*\\) .*/\\1/p\")\n"
           "prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "$fn ${COMP_WORDS[0]} ${COMP_WORDS[COMP_CWORD]} $prev\n"
           "printf \"%s\\n\" \"${COMPREPLY[@]}\"'";
}

}  // namespace vesk::test
