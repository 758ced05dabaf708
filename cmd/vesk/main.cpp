// Process entry: run the command tree, report a failure once more, set the exit status.
#include <signal.h>

#include <iostream>

#include "internal/cli/command.h"
#include "internal/cmd/root.h"

int main(int argc, char** argv) {
    // Past a file size limit, a write should fail with EFBIG, which every file writer reports and
    // cleans up after, instead of the signal killing the process half-way through a file.
    ::signal(SIGXFSZ, SIG_IGN);
    // Buffered output; std::cin stays tied to std::cout, so prompts appear before reads.
    std::ios::sync_with_stdio(false);
    vesk::cmd::App app(std::cout, std::cerr, std::cin, vesk::systemGetenv());
    auto root = vesk::cmd::newRootCmd(app);
    vesk::cli::Args args(argv + 1, argv + argc);
    auto result = vesk::cli::execute(*root, args, {std::cout, std::cerr});
    std::cout.flush();
    if (!result) {
        std::cerr << "Error: " << result.error().message() << "\n";
        return 1;
    }
    return 0;
}
