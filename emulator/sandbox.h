// The confinement of everything a platform user gets to run (code runs, terminal shells, SSH
// sessions): a bubblewrap sandbox with its own user, PID, IPC and mount namespaces, an
// unprivileged user inside, the system read-only, the resource's directory as its only writable
// home, and no view of other resources, the state or the emulator's own files. What is not bound
// in is not there: that, not the file modes, is what keeps users apart, since an emulator that
// runs as root stays root outside the sandbox's user namespace.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/error.h"

namespace vesk::emulator {

struct SandboxOptions {
    // bubblewrap: a name looked up in PATH, or a path.
    std::string bwrap = "bwrap";
    // Run everything directly, as the emulator's own account (--unsandboxed).
    bool off = false;
    // Where the sandbox keeps its own /etc/passwd and /etc/group (made when first needed).
    std::string filesDir;
};

// A host directory seen at `inside` in the sandbox, writable.
struct Bind {
    std::string host, inside;
};

// What one sandboxed program may see and do.
struct Confinement {
    std::string home;            // the resource's directory: writable, HOME, at its own path
    std::string workDir;         // where it starts; empty: home
    std::vector<Bind> writable;  // more directories, such as a code run's scratch directory
    bool internet = true;        // false: only a loopback interface of its own
    // Its own session, with no controlling terminal. Off for shells that need their terminal.
    bool ownSession = true;
};

struct Command {
    std::string program;  // absolute path
    std::vector<std::string> args;
};

class Sandbox {
  public:
    explicit Sandbox(SandboxOptions options);
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool off() const { return options_.off; }

    // Whether programs can be sandboxed here: bwrap is there and sets up its namespaces (tried
    // once). Always fine when off. A failed_precondition error explains a refusal.
    Result<void> ready();

    // The command that runs `command` confined as `how` says; `command` itself when off.
    // Fails like ready().
    Result<Command> wrap(const Command& command, const Confinement& how);

  private:
    std::vector<std::string> arguments(const Confinement& how) const;
    Result<void> probe();
    Result<void> writeAccounts();

    SandboxOptions options_;
    std::vector<std::string> toolchainDirs_;  // bound read-only besides the system
    std::vector<std::pair<std::string, std::string>> toolchainEnv_;
    std::mutex mu_;
    std::optional<Result<void>> readiness_;
    std::string bwrapPath_;
};

// The uid and gid programs have inside the sandbox.
constexpr unsigned kSandboxUid = 1000;
constexpr unsigned kSandboxGid = 1000;

}  // namespace vesk::emulator
