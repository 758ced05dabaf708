#include "internal/cmd/prompt.h"

#include <sstream>

namespace vesk::cmd {

std::optional<std::string> readLine(App& app) {
    std::string line;
    if (!std::getline(app.in, line)) {
        if (line.empty()) return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Result<std::string> readAnswer(App& app) {
    std::string line;
    // getline stops at the end of input as well: eof() tells that the newline never came.
    if (!std::getline(app.in, line) || app.in.eof()) return fail("EOF");
    return line;
}

bool confirm(App& app, std::string_view prompt) {
    app.out << prompt;
    app.out.flush();
    auto line = readLine(app);
    std::string word;
    if (line) std::istringstream(*line) >> word;
    if (word == "y" || word == "Y") return true;
    app.printer->Info("Cancelled");
    return false;
}

}  // namespace vesk::cmd
