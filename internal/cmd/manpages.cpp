// The hidden `__man <directory>`: the build writes the manual pages with it, from the very tree
// that prints help, so the installed pages cannot fall behind `--help`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "buildinfo.h"
#include "internal/cli/args.h"
#include "internal/cli/manpage.h"
#include "internal/cmd/manpages.h"
#include "internal/util/file_io.h"

namespace vesk::cmd {

namespace {

Result<void> writePage(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(osError("open", path, errno));
    auto written = writeAll(fd, text, path);
    if (::close(fd) != 0 && written) return std::unexpected(osError("close", path, errno));
    return written;
}

Result<void> writeManPages(cli::Command& root, const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(osError("mkdir", dir, errno));
    // The date of the build, which releases take from their commit.
    const std::string date = std::string(buildinfo::kBuildDate).substr(0, 10);
    cli::ManHeader header{root.name() + " " + buildinfo::kVersion, date};
    for (const auto& page : cli::manPages(root, header))
        if (auto w = writePage(dir + "/" + page.fileName, page.text); !w) return w;
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> newManCmd() {
    auto cmd = std::make_unique<cli::Command>("__man <directory>",
                                              "Write a manual page for every command");
    cmd->hidden = true;
    cmd->argsRule = cli::exactArgs(1);
    cmd->run = [](cli::Command& self, const cli::Args& args) -> Result<void> {
        return writeManPages(self.root(), args[0]);
    };
    return cmd;
}

}  // namespace vesk::cmd
