// What every child the emulator starts has in common, whatever it is for (code runs, shells,
// sshd, database servers): finding the program, an argv and environment built before the fork,
// and the clean slate the child gets between fork and exec.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::emulator {

// The absolute path of `name` searched in the colon-separated `path` (relative entries are
// skipped); a name with a "/" is taken as it is when executable.
std::optional<std::string> findProgram(std::string_view name, std::string_view path);

// The first executable named `name` in `dirs`, then in the emulator's own PATH.
std::optional<std::string> findProgram(std::string_view name,
                                       const std::vector<std::string>& dirs = {});

// argv (the program, then `args`) and envp for execve. Built before fork, since nothing may be
// allocated after it. Movable (the strings stay where they are), not copyable.
class ExecArgs {
  public:
    ExecArgs(const std::string& program, const std::vector<std::string>& args,
             std::vector<std::string> env);
    ExecArgs(ExecArgs&&) = default;
    ExecArgs& operator=(ExecArgs&&) = default;
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;

    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

  private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// In the child, between fork and exec (async-signal-safe): every signal back to its default
// disposition and none blocked. The emulator blocks its stop signals and ignores SIGPIPE, and
// a program expects neither.
void resetSignalsForExec();

// In the child, between fork and exec: descriptors from `first` on close at exec, so nothing of
// the emulator's (sockets, the state file) reaches the program, while a descriptor the child
// still writes to before the exec (an error report) stays usable until then.
void closeOnExecFrom(int first);

}  // namespace vesk::emulator
