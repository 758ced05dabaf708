// `vesk __complete <words...>` as a shell's completion script calls it with whatever is on the
// command line: words separated by NUL bytes. It must answer, never crash or touch the network.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "internal/cli/command.h"
#include "internal/cmd/root.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> args = {"__complete"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    args.push_back(word);
    if (args.size() > 64) return 0;
    std::ostringstream out, err;
    std::istringstream in;
    // No HOME: nothing is read from or written to the user's files.
    cmd::App app(out, err, in, [](const std::string&) { return std::string(); });
    auto root = cmd::newRootCmd(app);
    (void)cli::execute(*root, cli::Args(args.begin(), args.end()), {out, err});
    return 0;
}
