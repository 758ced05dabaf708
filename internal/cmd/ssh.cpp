// `ssh setup`: routes "*.corlane" hosts of the SSH client through vesk's proxy commands.
#include "internal/cmd/ssh.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/cli/args.h"
#include "internal/cmd/root.h"
#include "internal/util/atomic_file.h"
#include "internal/util/file_io.h"

namespace vesk::cmd {

namespace {

constexpr std::string_view kStartMarker = "# --- Corlane SSH Configuration ---";
constexpr std::string_view kEndMarker = "# --- End Corlane SSH Configuration ---";

constexpr const char* kSetupLong =
    "Add SSH configuration to ~/.ssh/config for connecting to Corlane VMs,\n"
    "workspaces, and containers via VS Code Remote-SSH.\n"
    "\n"
    "After setup, you can connect with:\n"
    "  ssh <vm-name>.corlane\n"
    "  ssh <workspace-name>.workspace.corlane\n"
    "  ssh <container-name>.container.corlane\n"
    "\n"
    "Or use the 'Attach VS Code' button in the Corlane VS Code extension.";

std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "vesk";
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

// The file a chain of symbolic links at `path` ends at (the path itself when it is no link),
// whether or not that file exists yet.
std::string linkTarget(std::string path) {
    // As many hops as the kernel follows before it gives up with ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        std::array<char, PATH_MAX> buf{};
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
        if (n < 0) return path;
        std::filesystem::path next(std::string(buf.data(), static_cast<std::size_t>(n)));
        path = next.is_absolute() ? next.string()
                                  : (std::filesystem::path(path).parent_path() / next).string();
    }
    return path;
}

// The user's SSH configuration is replaced whole (atomic_file.h): a crash or a full disk leaves
// the old file. A symbolic link stays a link to the file that gets the new text, and that file
// keeps its permissions and owner.
Result<void> writeConfigFile(const std::string& path, std::string_view text) {
    const std::string target = linkTarget(path);
    AtomicFileOptions options;
    options.displayName = path;
    if (struct stat st{}; ::stat(target.c_str(), &st) == 0) {
        options.mode = st.st_mode & 07777;
        options.owner = std::pair{st.st_uid, st.st_gid};
    }
    auto file = AtomicFile::beside(target, std::move(options));
    if (!file) return std::unexpected(file.error());
    if (auto r = (*file)->write(text); !r) return r;
    return (*file)->replace();
}

// The config text without the first Corlane block (and the line feed after it). Without an end
// marker after the start marker nothing is removed.
std::string withoutBlock(const std::string& text) {
    auto start = text.find(kStartMarker);
    if (start == std::string::npos) return text;
    // The end marker that closes this block, not one that stands before it.
    auto end = text.find(kEndMarker, start + kStartMarker.size());
    if (end == std::string::npos) return text;
    end += kEndMarker.size();
    if (end < text.size() && text[end] == '\n') ++end;
    return text.substr(0, start) + text.substr(end);
}

}  // namespace

std::string quoteForProxyCommand(const std::string& path) {
    // The SSH client expands % tokens in the command first, then hands it to the user's shell.
    std::string escaped;
    for (char c : path) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    bool plain = !escaped.empty() && escaped.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789/._-+,:@%") == std::string::npos;
    if (plain) return escaped;
    std::string quoted = "'";
    for (char c : escaped) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string getSSHConfigBlock() {
    return sshConfigBlockFor(executablePath());
}

std::string sshConfigBlockFor(const std::string& programPath) {
    const std::string program = quoteForProxyCommand(programPath);
    auto hostSection = [&](std::string_view pattern, std::string_view proxyArgs, bool user) {
        std::string s = fmt::format("Host {}\n", pattern);
        s += fmt::format("    ProxyCommand {} {}\n", program, proxyArgs);
        s += "    StrictHostKeyChecking accept-new\n";
        s += "    LogLevel ERROR\n";
        s += "    ServerAliveInterval 15\n";
        s += "    ServerAliveCountMax 3\n";
        if (user) s += "    User developer\n";
        return s;
    };
    std::string block = std::string(kStartMarker) + "\n";
    block += "# Added by: vesk ssh setup\n";
    block += "# Allows SSH access to Corlane resources via proxy over WebSocket.\n";
    block += "# Order matters: most specific hosts must come first.\n";
    block += "\n";
    block += hostSection("*.workspace.corlane", "workspace proxy %h", true);
    block += "\n";
    block += hostSection("*.container.corlane", "container proxy %h", true);
    block += "\n";
    block += hostSection("*.corlane", "proxy %h %p", false);
    block += std::string(kEndMarker) + "\n";
    return block;
}

Result<void> setupSSHConfig(App& app, bool force) {
    auto home = nonEmpty(app.getenv, "HOME");
    if (!home) return fail("failed to get home directory: $HOME is not defined");
    const std::string sshDir = (std::filesystem::path(*home) / ".ssh").string();
    const std::string configPath = (std::filesystem::path(sshDir) / "config").string();
    if (auto r = makeDirs(sshDir); !r) return failWrap("failed to create ~/.ssh", r.error());

    auto text = readFile(configPath);
    if (!text && text.error().kind() != "enoent")
        return failWrap(fmt::format("failed to read {}", configPath), text.error());
    std::string content = text ? std::move(*text) : std::string();
    if (content.find(kStartMarker) != std::string::npos) {
        if (!force) {
            app.printer->Info("Corlane SSH configuration already exists in {}", configPath);
            app.printer->Muted("Use --force to overwrite");
            return {};
        }
        content = withoutBlock(content);
    }
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += getSSHConfigBlock();
    if (auto r = writeConfigFile(configPath, content); !r)
        return failWrap(fmt::format("failed to write {}", configPath), r.error());

    app.printer->Success("SSH configuration added to {}", configPath);
    app.out << "\n";
    app.printer->Title("You can now connect with:");
    app.printer->KeyValue("VMs", "ssh <username>@<vm-name>.corlane");
    app.printer->KeyValue("Workspaces", "ssh <workspace-name>.workspace.corlane");
    app.printer->KeyValue("Containers", "ssh <container-name>.container.corlane");
    app.out << "\n";
    app.printer->Muted("VS Code: Use 'Attach VS Code' button in Corlane extension");
    return {};
}

std::unique_ptr<cli::Command> newSSHCmd(App& app) {
    auto group = std::make_unique<cli::Command>("ssh", "SSH configuration for Corlane resources");
    auto setup = std::make_unique<cli::Command>("setup", "Configure SSH for Corlane resources");
    setup->longHelp = kSetupLong;
    auto force = std::make_shared<bool>(false);
    setup->flags().boolVar(force.get(), "force", "f", false,
                           "overwrite existing Corlane SSH config");
    setup->run = [&app, force](cli::Command&, const cli::Args&) {
        return setupSSHConfig(app, *force);
    };
    group->add(std::move(setup));
    return group;
}

}  // namespace vesk::cmd
