// Long-running child processes the emulator starts on loopback (database servers and the like)
// and the short-lived helper programs around them, run under an unprivileged account when the
// emulator itself runs as root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace vesk::emulator {

// A system account that children run as.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

// The account to run servers as: `name` when the emulator runs as root (servers such as
// PostgreSQL refuse root), otherwise nothing (children keep the emulator's own user).
// Running as root without that account is an error.
Result<std::optional<Account>> serviceAccount(std::string_view name);

// Creates `dir` (and missing parents, as the emulator's user) with mode 0700, owned by
// `owner` when given.
Result<void> makeOwnedDir(const std::string& dir, const std::optional<Account>& owner);

// Writes `content` to `path` with mode 0600, owned by `owner` when given.
Result<void> writeOwnedFile(const std::string& path, std::string_view content,
                            const std::optional<Account>& owner);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
Result<int> freeLoopbackPort();

struct EngineProcessSpec {
    std::string program;  // absolute path
    std::vector<std::string> args;
    std::optional<Account> runAs;
    std::string workDir;                // empty: "/"
    std::vector<std::string> extraEnv;  // "NAME=value", on top of a minimal environment
    std::string outputFile;             // stdout and stderr appended here; empty: captured
                                        // (runToEnd) or discarded (Daemon)
    int stopSignal = 15;                // what stop() sends first (SIGTERM)
};

struct EngineProcessOutcome {
    int exitCode = -1;   // 128 + signal when killed
    std::string output;  // stdout and stderr together, when not sent to a file
};

// Runs a program to its end. A program still running after `timeout` is killed.
Result<EngineProcessOutcome> runToEnd(const EngineProcessSpec& spec, std::chrono::seconds timeout);

// A server process. It dies with the emulator: stopped by stop() or the destructor, and sent
// its stop signal by the kernel should the emulator itself be killed.
class Daemon {
  public:
    static Result<std::unique_ptr<Daemon>> start(const EngineProcessSpec& spec);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it still runs (reaps it when it has ended).
    bool running();
    // Sends the stop signal without waiting; stop() or the destructor waits.
    void requestStop();
    // Sends the stop signal, waits up to `grace`, then kills it. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  private:
    Daemon(pid_t pid, int stopSignal) : pid_(pid), stopSignal_(stopSignal) {}
    pid_t pid_;
    int stopSignal_;
    bool reaped_ = false;
};

// Waits until something accepts connections on 127.0.0.1:`port`, giving up when `daemon` ends
// or `timeout` passes.
Result<void> waitForPort(Daemon& daemon, int port, std::chrono::milliseconds timeout);

// A server on a free loopback port. The port is picked just before the start, so another
// process may take it meanwhile: the start is then tried again on another port.
class LoopbackServer {
  public:
    using Spec = std::function<EngineProcessSpec(int port)>;
    // Succeeds once the server on `port` serves.
    using Ready = std::function<Result<void>(Daemon& daemon, int port)>;

    // Starts the server (a no-op while it runs) and returns its port. Errors name it as `what`
    // and quote the end of `logFile`.
    Result<int> start(std::string_view what, const Spec& spec, const Ready& ready,
                      const std::string& logFile);
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(30));
    void requestStop() {
        if (daemon_) daemon_->requestStop();
    }
    bool running() { return daemon_ && daemon_->running(); }
    int port() const { return port_; }

  private:
    std::unique_ptr<Daemon> daemon_;
    int port_ = 0;
};

// The last `maxBytes` of a log file, trimmed, for error messages.
std::string logTail(const std::string& path, std::size_t maxBytes = 600);

}  // namespace vesk::emulator
