#include "emulator/sshd.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "emulator/child_exec.h"
#include "internal/util/file_io.h"
#include "internal/util/shell_quote.h"

namespace vesk::emulator {

namespace {

namespace fs = std::filesystem;

Result<void> writeText(const std::string& path, std::string_view text, int mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(osError("open", path, errno));
    auto written = writeAll(fd, text, path);
    ::close(fd);
    return written;
}

// Inside the sandbox: the client's command (an sftp subsystem included), or a login shell.
constexpr const char* kEnterSession =
    "if [ -n \"${SSH_ORIGINAL_COMMAND-}\" ]; then exec /bin/bash -c \"$SSH_ORIGINAL_COMMAND\"; "
    "fi; exec /bin/bash -l";

std::string accountName(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
    return found->pw_name;
}

}  // namespace

Result<std::unique_ptr<Sshd>> Sshd::open(const std::string& dataDir, SshdOptions options) {
    if (dataDir.empty()) return fail("sshd: no data directory");
    std::unique_ptr<Sshd> d(new Sshd());
    d->options_ = options;
    d->dir_ = (fs::path(dataDir) / "sshd").string();
    d->user_ = options.user.empty() ? accountName(::geteuid()) : options.user;
    if (d->user_.empty()) return fail("sshd: cannot tell the login account; use --ssh-user");
    return d;
}

// The host key and the configuration, made when the first tunnel needs them.
Result<void> Sshd::prepare() {
    std::lock_guard lock(mu_);
    if (prepared_) return {};
    Sshd* d = this;
    const SshdOptions& options = options_;
    if (auto r = makeDirs(d->dir_ + "/keys"); !r) return std::unexpected(r.error());

    // As root, sshd wants its privilege-separation directory, which only a running system
    // service would otherwise have made.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

    const std::string hostKey = d->dir_ + "/ssh_host_ed25519_key";
    if (::access(hostKey.c_str(), R_OK) != 0) {
        ChildSpec keygen{options.keygenProgram,
                         {"-q", "-t", "ed25519", "-N", "", "-C", "corlane-emulator", "-f", hostKey},
                         {"PATH=/usr/bin:/bin"},
                         ""};
        if (auto r = runToCompletion(keygen); !r) return failWrap("sshd host key", r.error());
    }

    // Keys only, one account, no forwarding beyond what a development host allows; the
    // authorized keys of each session are named on its command line.
    d->config_ = d->dir_ + "/sshd_config";
    // sftp inside the sandbox is the sftp-server program: sshd's built-in one would serve the
    // sshd's own view of the files.
    auto sftpServer = [&]() -> std::string {
        if (!sandboxed()) return "internal-sftp";
        return findProgram("sftp-server", "/usr/lib/openssh:/usr/libexec/openssh:/usr/libexec")
            .value_or("internal-sftp");
    };
    std::string config = fmt::format(
        "HostKey {}\n"
        "PidFile none\n"
        "UsePAM no\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "PubkeyAuthentication yes\n"
        "AuthorizedKeysFile none\n"
        "PermitRootLogin prohibit-password\n"
        "StrictModes no\n"
        "AllowUsers {}\n"
        "PermitUserEnvironment no\n"
        "Subsystem sftp {}\n"
        "PrintMotd no\n"
        "LogLevel ERROR\n",
        hostKey, d->user_, sftpServer());
    if (auto r = writeText(d->config_, config, 0600); !r) return std::unexpected(r.error());
    prepared_ = true;
    return {};
}

Sshd::Session::~Session() {
    child_.stop();
    if (!keysFile_.empty()) ::unlink(keysFile_.c_str());
}

Result<std::vector<std::string>> Sshd::confinement(const std::string& home, bool internet) {
    if (!sandboxed()) return std::vector<std::string>{};
    auto entry = options_.sandbox->wrap({"/bin/bash", {"-c", kEnterSession}},
                                        Confinement{home, "", {}, internet, false});
    if (!entry) return std::unexpected(entry.error());
    std::string command = shellQuote(entry->program);
    for (const auto& a : entry->args)
        command += " " + shellQuote(a);
    // Forwarding happens in sshd itself, outside the sandbox: no Unix sockets of the host, and
    // no TCP when the resource has no network.
    std::vector<std::string> options = {"-o", "ForceCommand " + command, "-o",
                                        "AllowStreamLocalForwarding no"};
    if (!internet) options.insert(options.end(), {"-o", "AllowTcpForwarding no"});
    return options;
}

Result<std::unique_ptr<Sshd::Session>> Sshd::startSession(const std::vector<std::string>& keys,
                                                          const std::string& home, bool internet) {
    if (auto r = prepare(); !r) return std::unexpected(r.error());
    auto confined = confinement(home, internet);
    if (!confined) return std::unexpected(confined.error());
    static std::atomic<unsigned> counter{0};
    std::string keysFile =
        fmt::format("{}/keys/session-{}-{}", dir_, ::getpid(), counter.fetch_add(1));
    std::string text;
    for (const auto& k : keys) {
        // One key per line: a key with a line break in it could smuggle in options.
        if (k.find_first_of("\r\n") != std::string::npos) continue;
        text += k + "\n";
    }
    if (!options_.authorizedKeysFile.empty()) {
        auto extra = readFile(options_.authorizedKeysFile);
        if (!extra) return failWrap("read authorized keys", extra.error());
        text += *extra;
        if (!text.empty() && text.back() != '\n') text += '\n';
    }
    if (auto r = writeText(keysFile, text, 0600); !r) return std::unexpected(r.error());

    // sshd wants an absolute path for the command.
    std::string cat = findProgram("cat", "/usr/bin:/bin").value_or("/bin/cat");
    ChildSpec spec{options_.sshdProgram,
                   {"-i", "-f", config_, "-o", "AuthorizedKeysCommand " + cat + " " + keysFile,
                    // The emulator's own account reads the keys file it wrote.
                    "-o", "AuthorizedKeysCommandUser " + accountName(::geteuid())},
                   {"PATH=/usr/local/bin:/usr/bin:/bin"},
                   ""};
    spec.args.insert(spec.args.end(), confined->begin(), confined->end());
    auto child = startOnSocket(spec);
    if (!child) {
        ::unlink(keysFile.c_str());
        return failWrap("start sshd", child.error());
    }
    return std::make_unique<Session>(std::move(*child), std::move(keysFile));
}

}  // namespace vesk::emulator
