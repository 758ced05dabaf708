/*
 * Locates programs and prepares what a child needs across fork and exec. findProgram resolves a
 * name against a colon-separated search path, and ExecArgs owns the strings that the argv and envp
 * arrays point into. The two reset functions run in the child after fork. ExecArgs has to be built
 * before fork, and resetSignalsForExec and closeOnExecFrom are called in the child before execve.
 */
#include "emulator/child_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vesk::emulator {

namespace {

// Only a regular file that this process may execute counts; S_ISREG refuses a directory even when
// it has its execute bit set.
bool executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findProgram(std::string_view name, std::string_view path) {
    if (name.empty()) return std::nullopt;
    // A name holding a slash is never searched: "./run" or "/bin/sh" is checked where it stands.
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (executable(p)) return p;
        return std::nullopt;
    }
    // Tries one entry at a time: for "/usr/bin::bin" the empty entry and the relative "bin" are
    // skipped, so only "/usr/bin/<name>" is tried.
    while (true) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = std::string(dir) + "/" + std::string(name);
            if (executable(candidate)) return candidate;
        }
        // The last entry has no colon after it and has just been tried, so the search ends here.
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<std::string> findProgram(std::string_view name,
                                       const std::vector<std::string>& dirs) {
    // Each dir ends with ":", so the dirs are tried before PATH; with no PATH variable the
    // trailing empty entry is simply skipped.
    std::string path;
    for (const auto& dir : dirs)
        path += dir + ":";
    if (const char* env = std::getenv("PATH")) path += env;
    return findProgram(name, std::string_view(path));
}

ExecArgs::ExecArgs(const std::string& program, const std::vector<std::string>& args,
                   std::vector<std::string> env)
    : env_(std::move(env)) {
    args_.reserve(args.size() + 1);
    args_.push_back(program);
    args_.insert(args_.end(), args.begin(), args.end());
    // The pointers point into the strings held by args_ and env_, which are never changed
    // afterwards, so they stay valid.
    for (auto& a : args_)
        argv_.push_back(a.data());
    // execve needs both arrays ended by a null pointer.
    argv_.push_back(nullptr);
    for (auto& e : env_)
        envp_.push_back(e.data());
    envp_.push_back(nullptr);
}

void resetSignalsForExec() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The C library refuses its own internal signals; those calls fail harmlessly.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    // The signal mask survives exec, so an empty one undoes whatever the parent had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void closeOnExecFrom(int first) {
    // Marks descriptors close-on-exec rather than closing them, so the child can still write to
    // them until execve succeeds.
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one descriptor at a time (F_SETFD on a closed one just fails).
    for (int fd = first; fd < 65536; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace vesk::emulator
