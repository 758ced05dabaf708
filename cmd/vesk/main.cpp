// Process entry: run the command tree, report a failure once more, set the exit status.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <google/protobuf/stubs/logging.h>

#include "internal/cli/command.h"
#include "internal/cmd/root.h"
#include "internal/util/utf8.h"

int main(int argc, char** argv) {
    // Past a file size limit, a write should fail with EFBIG, which every file writer reports and
    // cleans up after, instead of the signal killing the process half-way through a file.
    ::signal(SIGXFSZ, SIG_IGN);
    // The protobuf library would log to standard error on its own, for instance about a text field
    // that is not UTF-8; the platform refuses such a request, and that error is the one to show.
    google::protobuf::SetLogHandler(nullptr);
    // Buffered output; std::cin stays tied to std::cout, so prompts appear before reads.
    std::ios::sync_with_stdio(false);
    vesk::cmd::App app(std::cout, std::cerr, std::cin, vesk::systemGetenv());
    vesk::cli::Args args(argv + 1, argv + argc);
    auto root = vesk::cmd::newRootCmdFor(app, args);
    auto result = vesk::cli::execute(*root, args, {std::cout, std::cerr});
    int status = 0;
    if (!result) {
        std::cout.flush();
        // Errors quote the platform's own texts; the terminal must not act on them.
        std::cerr << "Error: " << vesk::visibleText(result.error().message()) << "\n";
        status = 1;
    }
    // Everything is written and every file is closed by now; what remains is tearing down the
    // command tree and the libraries' static objects, which the process's end does faster.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}
