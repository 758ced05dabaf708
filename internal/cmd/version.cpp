/*
 * Prints the build's version, commit, build date, compiler and target platform for `vesk version`.
 * The compiler text is chosen when this code is compiled, from the predefined macros of the
 * compiler in use.
 */
#include "buildinfo.h"
#include "internal/cli/args.h"
#include "internal/cmd/root.h"
#include "internal/util/build_platform.h"

namespace vesk::cmd {

namespace {

// Clang also defines __GNUC__, so the clang test has to come first or clang builds would be
// reported as g++.
std::string toolchain() {
#if defined(__clang__)
    return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
    return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
    return "unknown";
#endif
}

}  // namespace

// The first line reads "vesk version X", so X is its third word: versionFromOutput relies on that
// layout when it reads the version of a downloaded build. Changing this line changes what the
// update check sees.
std::string versionText() {
    return fmt::format(
        "vesk version {}\n"
        "  commit:     {}\n"
        "  built:      {}\n"
        "  compiler:   {}\n"
        "  platform:   {}/{}\n",
        buildinfo::kVersion, buildinfo::kCommit, buildinfo::kBuildDate, toolchain(), kBuildOS,
        kBuildArch);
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
