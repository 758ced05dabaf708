#include "buildinfo.h"
#include "internal/cli/args.h"
#include "internal/cmd/root.h"

namespace vesk::cmd {

namespace {

std::string toolchain() {
#if defined(__clang__)
    return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    return "unknown";
#endif
}

// Operating-system and architecture names as release files spell them.
constexpr const char* kOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

}  // namespace

std::string versionText() {
    return fmt::format(
        "vesk version {}\n"
        "  commit:     {}\n"
        "  built:      {}\n"
        "  compiler:   {}\n"
        "  platform:   {}/{}\n",
        buildinfo::kVersion, buildinfo::kCommit, buildinfo::kBuildDate, toolchain(), kOS, kArch);
}

std::unique_ptr<cli::Command> newVersionCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("version", "Print version information");
    cmd->longHelp = "Print the version, commit hash, and build date of vesk.";
    cmd->run = [&app](cli::Command&, const cli::Args&) -> Result<void> {
        app.out << versionText();
        return {};
    };
    return cmd;
}

}  // namespace vesk::cmd
