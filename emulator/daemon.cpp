/*
 * Starts and watches child processes for the emulator. Every fork runs on one long-lived launcher
 * thread, which builds the child from a ChildPlan prepared beforehand and learns through a
 * close-on-exec pipe whether exec succeeded. runToEnd drives a child to completion, collecting its
 * output until a deadline and then reaping it. Daemon holds a long-running child's pid and reaps
 * or kills it on request. LoopbackServer combines a freshly chosen loopback port, a Daemon and a
 * caller's readiness check, retrying on a new port, and the file and directory helpers set modes
 * and owners for children that run under another account.
 */
#include "emulator/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "emulator/child_exec.h"

namespace vesk::emulator {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes the error number as an argument so callers can save errno before a further call, such as
// close, overwrites it.
Error sysError(std::string_view what, int err) {
    return Error(fmt::format("{}: {}", what, errnoText(err)));
}

// Forks happen on this one long-lived thread: the kernel's parent-death signal follows the
// thread that forked, and connection threads come and go.
class Launcher {
  public:
    static Launcher& instance() {
        // Never destroyed: children must outlive static destruction until they are stopped.
        static Launcher* launcher = new Launcher();
        return *launcher;
    }

    // Queues the job for the launcher thread and blocks until it has run, returning its value; an
    // exception thrown by the job is rethrown here through the future. Calls from several threads
    // are served one at a time in arrival order.
    template <typename F>
    auto run(F&& job) -> decltype(job()) {
        using R = decltype(job());
        std::packaged_task<R()> task(std::forward<F>(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(mu_);
            // Capturing the task by reference holds only because run does not return until
            // result.get() has seen the task finish.
            jobs_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

  private:
    Launcher() {
        // The thread is detached and its loop never ends, so it lives as long as the process, like
        // the instance that owns it.
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                // The predicate keeps a spurious wakeup from popping an empty queue.
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs outside the lock so other callers can queue jobs while a fork is in progress.
            job();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

// Everything the child needs, prepared before the fork: after it only async-signal-safe calls
// are allowed.
struct ChildPlan {
    ExecArgs exec;
    std::string program;
    std::string workDir;
    std::optional<Account> runAs;
    // Descriptors to place on stdin and on stdout plus stderr; -1 leaves the inherited one in
    // place. The caller sets them after planFor.
    int stdinFd = -1;
    int outFd = -1;
    // Delivered to the child when the thread that forked it dies; planFor takes it from the spec's
    // stop signal.
    int deathSignal = SIGTERM;
};

// Builds the environment from scratch, not from the emulator's: PATH, HOME (the account's home,
// /tmp without an account, / when that home is empty), LANG, USER under an account, then the
// spec's extra entries after them.
ChildPlan planFor(const EngineProcessSpec& spec) {
    std::string home = spec.runAs ? spec.runAs->home : "/tmp";
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                    "HOME=" + (home.empty() ? "/" : home), "LANG=C.UTF-8"};
    if (spec.runAs) env.push_back("USER=" + spec.runAs->name);
    env.insert(env.end(), spec.extraEnv.begin(), spec.extraEnv.end());
    return ChildPlan{ExecArgs(spec.program, spec.args, std::move(env)),
                     spec.program,
                     spec.workDir.empty() ? "/" : spec.workDir,
                     spec.runAs,
                     -1,
                     -1,
                     spec.stopSignal};
}

// Passes errno to the parent through the report pipe and leaves with _exit, which skips the atexit
// handlers and stdio flushing copied from the parent.
[[noreturn]] void childFail(int reportFd, int err) {
    (void)!::write(reportFd, &err, sizeof err);
    _exit(127);
}

// Runs in the child after fork().
[[noreturn]] void execChild(const ChildPlan& p, pid_t parent, int reportFd) {
    resetSignalsForExec();
    // Its own session: a Ctrl-C meant for the emulator is not the server's to take.
    setsid();
    // stdout and stderr both go to outFd, so their output interleaves in one stream.
    if (p.stdinFd >= 0) dup2(p.stdinFd, 0);
    if (p.outFd >= 0) {
        dup2(p.outFd, 1);
        dup2(p.outFd, 2);
    }
    // Changes directory while still the emulator's user, before any change of account; every
    // failure up to exec reaches the parent through childFail.
    if (chdir(p.workDir.c_str()) != 0) childFail(reportFd, errno);
    if (p.runAs) {
        gid_t gid = p.runAs->gid;
        // Groups and gid go before uid: once uid is no longer root the process may not change its
        // groups.
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(p.runAs->uid) != 0)
            childFail(reportFd, errno);
    }
    // After the change of user, which would clear it.
    prctl(PR_SET_PDEATHSIG, p.deathSignal);
    // Compares with the pid read before fork: if the emulator died before prctl took effect, no
    // death signal would ever come, so the child gives up instead of running orphaned.
    if (getppid() != parent) _exit(1);
    // Only the three standard streams go on; the report pipe closes on exec by itself.
    closeOnExecFrom(3);
    // On success exec closes the report pipe, and the parent's read sees end of file.
    execve(p.program.c_str(), p.exec.argv(), p.exec.envp());
    childFail(reportFd, errno);
}

// Forks and execs on the launcher thread; returns the child's pid once exec has succeeded.
Result<pid_t> spawn(ChildPlan& plan) {
    // plan is captured by reference; it stays alive because run blocks until the job returns.
    return Launcher::instance().run([&plan]() -> Result<pid_t> {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            int err = errno;
            close(report[0]);
            close(report[1]);
            return std::unexpected(sysError("fork", err));
        }
        if (pid == 0) execChild(plan, parent, report[1]);
        // The parent drops its write end, or read would never see end of file after the child's
        // exec.
        close(report[1]);
        int err = 0;
        ssize_t n;
        do {
            n = read(report[0], &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        close(report[0]);
        // A whole int means the child failed before exec and exited; it is reaped so no zombie
        // remains. Zero bytes means exec closed the pipe and the program runs.
        if (n == sizeof err) {
            waitpid(pid, nullptr, 0);
            return std::unexpected(sysError("start " + plan.program, err));
        }
        return pid;
    });
}

// A normal exit gives its status, death by a signal gives 128 plus the signal, so SIGKILL (9)
// gives 137; anything else is -1.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Owns one descriptor and closes it on destruction; -1 means none. With copying deleted and no
// move, callers that decide later use std::optional<Fd>::emplace.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

Result<int> openOutput(const std::string& path) {
    // O_APPEND keeps earlier output; 0600 applies only on creation. O_CLOEXEC lets the descriptor
    // reach the child only through dup2 onto stdout and stderr, which clears that flag on the
    // copy.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(sysError("open " + path, errno));
    return fd;
}

}  // namespace

// Without root the answer is an empty optional, not an error. Any lookup error, including a record
// too big for the fixed 16 KiB buffer, reads as a missing account. The strings are copied out of
// buf before it is freed.
Result<std::optional<Account>> serviceAccount(std::string_view name) {
    if (geteuid() != 0) return std::optional<Account>();
    std::string n(name);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found)
        return failf("running as root needs the system account \"{}\" to run its servers", name);
    return Account{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir ? pw.pw_dir : ""};
}

// Parents get the process's own user and umask; only dir gets 0700 and the owner. An existing dir
// is accepted and then forced to 0700, since mkdir's mode is masked by umask and skips existing
// directories.
Result<void> makeOwnedDir(const std::string& dir, const std::optional<Account>& owner) {
    std::error_code ec;
    fs::create_directories(fs::path(dir).parent_path(), ec);
    if (ec) return failf("create {}: {}", fs::path(dir).parent_path().string(), ec.message());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(sysError("create " + dir, errno));
    if (chmod(dir.c_str(), 0700) != 0) return std::unexpected(sysError("chmod " + dir, errno));
    if (owner && chown(dir.c_str(), owner->uid, owner->gid) != 0)
        return std::unexpected(sysError("chown " + dir, errno));
    return {};
}

Result<void> writeOwnedFile(const std::string& path, std::string_view content,
                            const std::optional<Account>& owner) {
    // O_NOFOLLOW fails the open when the last component is a symbolic link; O_TRUNC drops earlier
    // content, and fchmod sets 0600 whatever the umask or old mode.
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(sysError("create " + path, errno));
    if (fchmod(fd.get(), 0600) != 0) return std::unexpected(sysError("chmod " + path, errno));
    if (owner && fchown(fd.get(), owner->uid, owner->gid) != 0)
        return std::unexpected(sysError("chown " + path, errno));
    // write may take only part of the buffer; the loop advances past what was written and retries
    // on EINTR.
    while (!content.empty()) {
        ssize_t n = write(fd.get(), content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(sysError("write " + path, errno));
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Binding port 0, left zero by addr{}, lets the kernel pick a free port, which getsockname
// reports. The socket closes on return, releasing the port.
Result<int> freeLoopbackPort() {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(sysError("socket", errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(sysError("bind", errno));
    socklen_t len = sizeof addr;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(sysError("getsockname", errno));
    return static_cast<int>(ntohs(addr.sin_port));
}

Result<EngineProcessOutcome> runToEnd(const EngineProcessSpec& spec, std::chrono::seconds timeout) {
    ChildPlan plan = planFor(spec);
    Fd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    plan.stdinFd = devnull.get();
    int pipeFds[2] = {-1, -1};
    std::optional<Fd> fileOut;
    // Without an output file, output goes into a pipe read below; with one it is appended to the
    // file, readEnd stays -1 and the read loop is skipped.
    if (spec.outputFile.empty()) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
        plan.outFd = pipeFds[1];
    } else {
        auto fd = openOutput(spec.outputFile);
        if (!fd) return std::unexpected(fd.error());
        fileOut.emplace(*fd);
        plan.outFd = *fd;
    }
    Fd readEnd(pipeFds[0]);
    std::optional<Fd> writeEnd;
    if (pipeFds[1] >= 0) writeEnd.emplace(pipeFds[1]);
    auto pid = spawn(plan);
    // Closed right after spawn, before the error check, so reading ends once the child and
    // anything holding its output exit.
    writeEnd.reset();
    if (!pid) return std::unexpected(pid.error());

    EngineProcessOutcome outcome;
    const auto deadline = Clock::now() + timeout;
    bool killed = false;
    if (readEnd.get() >= 0) {
        char buf[4096];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Past the deadline the child is killed and reading stops; a poll that times out
            // returns 0 and comes back here.
            if (left.count() <= 0) {
                kill(*pid, SIGKILL);
                killed = true;
                break;
            }
            pollfd pfd{readEnd.get(), POLLIN, 0};
            int rc = poll(&pfd, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) continue;
            ssize_t n = read(readEnd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            outcome.output.append(buf, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    for (;;) {
        // Before a kill the wait does not block, so a child that closed its output but runs on
        // still meets the deadline, checked every 20 ms; after SIGKILL it blocks. A program still
        // running at a 30 s timeout is killed and the call fails with the timeout message.
        pid_t r = waitpid(*pid, &status, killed ? 0 : WNOHANG);
        if (r == *pid) break;
        if (r < 0 && errno != EINTR) return std::unexpected(sysError("wait", errno));
        if (Clock::now() >= deadline && !killed) {
            kill(*pid, SIGKILL);
            killed = true;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.exitCode = exitCodeOf(status);
    if (killed)
        return failf("{} did not finish within {} seconds",
                     fs::path(spec.program).filename().string(), timeout.count());
    return outcome;
}

// Stdin, and stdout and stderr without an output file, go to /dev/null, opened read-write for that
// reason. The parent's descriptors close when start returns; the child keeps its copies.
Result<std::unique_ptr<Daemon>> Daemon::start(const EngineProcessSpec& spec) {
    ChildPlan plan = planFor(spec);
    Fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    plan.stdinFd = devnull.get();
    std::optional<Fd> out;
    if (!spec.outputFile.empty()) {
        auto fd = openOutput(spec.outputFile);
        if (!fd) return std::unexpected(fd.error());
        out.emplace(*fd);
        plan.outFd = *fd;
    } else {
        plan.outFd = devnull.get();
    }
    auto pid = spawn(plan);
    if (!pid) return std::unexpected(pid.error());
    return std::unique_ptr<Daemon>(new Daemon(*pid, spec.stopSignal));
}

Daemon::~Daemon() {
    stop();
}

// Once the child is reaped, or waitpid reports ECHILD, reaped_ stays true, so a pid the system may
// reuse is never signalled or waited on again.
bool Daemon::running() {
    if (reaped_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return !reaped_;
}

void Daemon::requestStop() {
    if (running()) kill(pid_, stopSignal_);
}

// Polls every 20 ms, about 500 checks for the default 10 s grace. A repeated call, or one after
// the child ended, returns at once.
void Daemon::stop(std::chrono::milliseconds grace) {
    if (!running()) return;
    kill(pid_, stopSignal_);
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        if (!running()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The whole session, so that no worker of the server outlives it.
    kill(-pid_, SIGKILL);
    // The negative pid above names the process group, which setsid in the child made equal to
    // pid_; this kill reaches the child itself, and the blocking waitpid reaps it.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

// Each attempt uses a new socket rather than retrying connect on a failed one. A successful
// connect counts before the daemon's liveness and the deadline are checked; attempts are 25 ms
// apart.
Result<void> waitForPort(Daemon& daemon, int port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {};
        if (!daemon.running()) return fail("the server exited while starting");
        if (Clock::now() >= deadline) return failf("nothing listens on port {}", port);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// While the server runs the current port is returned; otherwise an old Daemon is destroyed, which
// stops it. Only a failed readiness check leads to another port, up to three attempts; failures to
// pick a port or spawn return at once.
Result<int> LoopbackServer::start(std::string_view what, const Spec& spec, const Ready& ready,
                                  const std::string& logFile) {
    if (running()) return port_;
    daemon_.reset();
    Error last("no attempt");
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto port = freeLoopbackPort();
        if (!port) return std::unexpected(port.error());
        auto daemon = Daemon::start(spec(*port));
        if (!daemon) return std::unexpected(daemon.error());
        daemon_ = std::move(*daemon);
        port_ = *port;
        auto ok = ready(*daemon_, port_);
        if (ok) return port_;
        last = ok.error();
        // Resets daemon_ and port_, so a failed attempt leaves nothing running.
        stop(std::chrono::seconds(5));
    }
    return failf("{} did not start: {}: {}", what, last.message(), logTail(logFile));
}

void LoopbackServer::stop(std::chrono::milliseconds grace) {
    if (daemon_) daemon_->stop(grace);
    daemon_.reset();
    port_ = 0;
}

// A missing file yields an empty string. Reading starts maxBytes before the end: a 2000-byte file
// with the default 600 is read from byte 1400, a shorter one whole. Trailing newlines and spaces
// are trimmed.
std::string logTail(const std::string& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    in.seekg(0, std::ios::end);
    auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
    std::size_t from = size > maxBytes ? size - maxBytes : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace vesk::emulator
