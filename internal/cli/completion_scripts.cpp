#include "internal/cli/completion_scripts.h"

namespace vesk::cli {

std::string bashCompletionScript(const std::string& program) { return "# bash " + program + "\n"; }
std::string zshCompletionScript(const std::string& program) { return "# zsh " + program + "\n"; }
std::string fishCompletionScript(const std::string& program) { return "# fish " + program + "\n"; }
std::string powershellCompletionScript(const std::string& program) {
    return "# powershell " + program + "\n";
}

}  // namespace vesk::cli
