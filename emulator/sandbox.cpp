#include "emulator/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "emulator/child_exec.h"
#include "emulator/child_process.h"
#include "emulator/daemon.h"
#include "emulator/rpc_util.h"
#include "internal/connect/protocol.h"
#include "internal/util/env.h"
#include "internal/util/file_io.h"

namespace vesk::emulator {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUser = "user";

// The system, read-only. On merged-/usr systems the top-level ones are symbolic links, and
// stay links inside.
constexpr std::string_view kSystemDirs[] = {"/usr",   "/bin",   "/sbin",  "/lib",
                                            "/lib32", "/lib64", "/libx32"};

// The parts of /etc that programs need to start, resolve names and verify certificates. Never
// all of it: inside, the files of the emulator's own account are the sandbox user's, so
// /etc/shadow or host keys would be readable.
constexpr std::string_view kEtcFiles[] = {
    "alternatives",   "bash.bashrc",  "ca-certificates", "ca-certificates.conf",
    "debian_version", "environment",  "gai.conf",        "host.conf",
    "hosts",          "inputrc",      "ld.so.cache",     "ld.so.conf",
    "ld.so.conf.d",   "locale.alias", "localtime",       "magic",
    "magic.mime",     "mime.types",   "nsswitch.conf",   "os-release",
    "profile",        "profile.d",    "protocols",       "resolv.conf",
    "services",       "shells",       "ssl/certs",       "ssl/openssl.cnf",
    "terminfo",       "timezone",
};
// Runtime configuration that toolchains keep under /etc (/etc/java-17-openjdk, /etc/python3).
constexpr std::string_view kEtcPrefixes[] = {"java", "python"};

// Variables that name where a toolchain lives; what they name is bound read-only. CARGO_HOME is
// left out: it holds registry credentials, and its bin directory is reached through PATH.
constexpr std::string_view kToolchainVars[] = {"PYENV_ROOT", "RUSTUP_HOME", "GOROOT", "JAVA_HOME"};

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `path` is `dir` or lies below it.
bool within(std::string_view path, std::string_view dir) {
    if (dir == "/") return true;
    return path == dir ||
           (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

std::unexpected<Error> refusal(std::string_view why) {
    return rpcFail(connect::kFailedPrecondition,
                   fmt::format("refusing to run code without a sandbox: {} (install bubblewrap, or "
                               "start the emulator with --unsandboxed)",
                               why));
}

}  // namespace

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {
    // Toolchains outside the system directories (pyenv, rustup, a Go tree) stay usable: their
    // PATH entries and the roots their variables name are bound read-only, unless one would
    // show the emulator's data.
    std::string dataDir = fs::path(options_.filesDir).parent_path().string();
    auto envOr = [getenv = systemGetenv()](std::string_view name) {
        return nonEmpty(getenv, std::string(name)).value_or("");
    };
    std::vector<std::string> candidates;
    for (auto var : kToolchainVars)
        if (auto v = envOr(var); !v.empty()) candidates.push_back(v);
    std::string home = envOr("HOME");
    // rustup finds its toolchains through HOME, which inside is the resource's directory.
    if (envOr("RUSTUP_HOME").empty() && !home.empty() && isDir(home + "/.rustup")) {
        candidates.push_back(home + "/.rustup");
        toolchainEnv_.emplace_back("RUSTUP_HOME", home + "/.rustup");
    }
    std::string path = envOr("PATH");
    for (std::size_t start = 0; start <= path.size();) {
        auto colon = path.find(':', start);
        if (colon == std::string::npos) colon = path.size();
        candidates.push_back(path.substr(start, colon - start));
        start = colon + 1;
    }
    for (const auto& dir : candidates) {
        if (dir.empty() || dir.front() != '/' || dir == "/" || !isDir(dir)) continue;
        if (!dataDir.empty() && within(dataDir, dir)) continue;
        bool covered = false;
        for (auto sys : kSystemDirs)
            covered = covered || within(dir, sys);
        for (const auto& known : toolchainDirs_)
            covered = covered || within(dir, known);
        if (covered) continue;
        std::erase_if(toolchainDirs_, [&](const std::string& known) { return within(known, dir); });
        toolchainDirs_.push_back(dir);
    }
}

std::vector<std::string> Sandbox::arguments(const Confinement& how) const {
    std::vector<std::string> a = {"--unshare-user",
                                  "--uid",
                                  std::to_string(kSandboxUid),
                                  "--gid",
                                  std::to_string(kSandboxGid),
                                  "--unshare-pid",
                                  "--unshare-ipc",
                                  "--disable-userns",
                                  "--die-with-parent"};
    if (!how.internet) a.push_back("--unshare-net");
    if (how.ownSession) a.push_back("--new-session");
    for (auto dir : kSystemDirs) {
        std::string d(dir);
        std::error_code ec;
        if (fs::is_symlink(d, ec))
            a.insert(a.end(), {"--symlink", fs::read_symlink(d, ec).string(), d});
        else if (isDir(d))
            a.insert(a.end(), {"--ro-bind", d, d});
    }
    std::vector<std::string> etc;
    for (auto f : kEtcFiles)
        etc.push_back("/etc/" + std::string(f));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/etc", ec)) {
        std::string name = entry.path().filename().string();
        for (auto prefix : kEtcPrefixes)
            if (name.starts_with(prefix)) etc.push_back(entry.path().string());
    }
    for (const auto& f : etc)
        a.insert(a.end(), {"--ro-bind-try", f, f});
    a.insert(a.end(), {"--ro-bind", options_.filesDir + "/passwd", "/etc/passwd", "--ro-bind",
                       options_.filesDir + "/group", "/etc/group"});
    a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    for (const auto& d : toolchainDirs_)
        a.insert(a.end(), {"--ro-bind-try", d, d});
    for (const auto& b : how.writable)
        a.insert(a.end(), {"--bind", b.host, b.inside});
    a.insert(a.end(), {"--bind", how.home, how.home, "--chdir",
                       how.workDir.empty() ? how.home : how.workDir});
    a.insert(a.end(), {"--setenv", "HOME", how.home, "--setenv", "USER", std::string(kUser),
                       "--setenv", "LOGNAME", std::string(kUser)});
    for (const auto& [name, value] : toolchainEnv_)
        a.insert(a.end(), {"--setenv", name, value});
    return a;
}

Result<void> Sandbox::writeAccounts() {
    if (auto r = makeDirs(options_.filesDir); !r) return r;
    std::string passwd = fmt::format(
        "root:x:0:0:root:/root:/bin/bash\n"
        "{0}:x:{1}:{2}:{0}:/home/{0}:/bin/bash\n"
        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
        kUser, kSandboxUid, kSandboxGid);
    std::string group =
        fmt::format("root:x:0:\n{0}:x:{1}:\nnogroup:x:65534:\n", kUser, kSandboxGid);
    if (auto r = writeOwnedFile(options_.filesDir + "/passwd", passwd, std::nullopt); !r) return r;
    return writeOwnedFile(options_.filesDir + "/group", group, std::nullopt);
}

// Tried once: a missing bwrap, or a kernel that refuses it the namespaces, refuses every run.
Result<void> Sandbox::probe() {
    auto found = findProgram(options_.bwrap);
    if (!found) return refusal(fmt::format("{} not found", options_.bwrap));
    bwrapPath_ = *found;
    if (options_.filesDir.empty()) return refusal("it has no directory for its files");
    if (auto r = writeAccounts(); !r) return refusal(r.error().message());
    Confinement trial{options_.filesDir, "", {}, false, true};
    std::vector<std::string> args = arguments(trial);
    args.insert(args.end(), {"--", "/bin/true"});
    auto r = runToCompletion(ChildSpec{bwrapPath_, args, {"PATH=/usr/bin:/bin"}, ""});
    if (!r)
        return refusal("bubblewrap cannot set up its namespaces here (" + r.error().message() +
                       ")");
    return {};
}

Result<void> Sandbox::ready() {
    if (options_.off) return {};
    std::lock_guard lock(mu_);
    if (!readiness_) readiness_ = probe();
    return *readiness_;
}

Result<Command> Sandbox::wrap(const Command& command, const Confinement& how) {
    if (options_.off) return command;
    if (auto r = ready(); !r) return std::unexpected(r.error());
    Command wrapped{bwrapPath_, arguments(how)};
    wrapped.args.push_back("--");
    wrapped.args.push_back(command.program);
    wrapped.args.insert(wrapped.args.end(), command.args.begin(), command.args.end());
    return wrapped;
}

}  // namespace vesk::emulator
