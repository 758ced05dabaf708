// Shell completion scripts. Each script asks the program itself for candidates through the
// hidden "__complete" (with descriptions) or "__completeNoDesc" commands.
#pragma once

#include <string>

namespace vesk::cli {

std::string bashCompletionScript(const std::string& program);
std::string zshCompletionScript(const std::string& program);
std::string fishCompletionScript(const std::string& program);
std::string powershellCompletionScript(const std::string& program);

}  // namespace vesk::cli
