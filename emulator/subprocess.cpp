#include "emulator/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "emulator/child_exec.h"

namespace vesk::emulator {

namespace {

using Clock = std::chrono::steady_clock;

// What is left in the pipes once the program has ended is read for at most this long.
constexpr auto kDrainTime = std::chrono::milliseconds(500);

int msUntil(Clock::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void childExec(const ProcessSpec& spec, const ExecArgs& exec, pid_t parent, int in,
                            int out, int err) {
    ::setpgid(0, 0);
    // Dies with the emulator even when the emulator is killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    resetSignalsForExec();
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    closeOnExecFrom(3);
    if (::chdir(spec.cwd.c_str()) != 0) {
        static const char msg[] = "cannot enter the working directory\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::execve(spec.program.c_str(), exec.argv(), exec.envp());
    static const char msg[] = "cannot start the program\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
}

}  // namespace

// The three standard streams of a child to be: the child's ends (inR, outW, errW) go to it, the
// others stay with the supervisor.
struct ChildPipes {
    int inR = -1, inW = -1, outR = -1, outW = -1, errR = -1, errW = -1;

    static Result<ChildPipes> open() {
        int p[3][2];
        for (int i = 0; i < 3; ++i) {
            if (::pipe2(p[i], O_CLOEXEC) != 0) {
                int e = errno;
                for (int j = 0; j < i; ++j) {
                    ::close(p[j][0]);
                    ::close(p[j][1]);
                }
                return failf("pipe: {}", errnoText(e));
            }
        }
        return ChildPipes{p[0][0], p[0][1], p[1][0], p[1][1], p[2][0], p[2][1]};
    }
    void closeChildEnds() {
        closeFd(inR);
        closeFd(outW);
        closeFd(errW);
    }
    void closeAll() {
        closeChildEnds();
        closeFd(inW);
        closeFd(outR);
        closeFd(errR);
    }
};

namespace {

// Moves a started child's data: its input written as the pipe takes it, its output handed to
// the sink as it is read, until the program has exited and its pipes are drained, or the
// deadline has passed and its group was killed.
class ChildStreams {
  public:
    // Takes over the supervisor's ends of `pipes`.
    ChildStreams(pid_t pid, ChildPipes& pipes, const std::string& input, const OutputSink& sink)
        : pid_(pid),
          pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
          inW_(std::exchange(pipes.inW, -1)),
          outR_(std::exchange(pipes.outR, -1)),
          errR_(std::exchange(pipes.errR, -1)),
          input_(input),
          sink_(sink) {
        setNonBlocking(outR_);
        setNonBlocking(errR_);
        setNonBlocking(inW_);
        if (input_.empty()) closeFd(inW_);
    }
    ~ChildStreams() { (void)finish(); }
    ChildStreams(const ChildStreams&) = delete;
    ChildStreams& operator=(const ChildStreams&) = delete;

    void pump(Clock::time_point deadline) {
        while (outR_ >= 0 || errR_ >= 0 || !exited_) {
            std::vector<pollfd> fds;
            if (outR_ >= 0) fds.push_back({outR_, POLLIN, 0});
            if (errR_ >= 0) fds.push_back({errR_, POLLIN, 0});
            if (inW_ >= 0) fds.push_back({inW_, POLLOUT, 0});
            if (!exited_ && pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});
            int wait = exited_ ? msUntil(drainUntil_) : (timedOut_ ? 100 : msUntil(deadline));
            if (!exited_ && pidfd_ < 0) wait = std::min(wait, 100);  // no pidfd: look now and then
            int rc = ::poll(fds.data(), fds.size(), wait);
            if (rc < 0 && errno != EINTR) break;
            for (const auto& p : fds) {
                if (p.revents == 0) continue;
                if (p.fd == outR_) drain(outR_, OutputStream::Stdout);
                if (p.fd == errR_) drain(errR_, OutputStream::Stderr);
                if (p.fd == inW_) feed(p.revents);
            }
            if (exited_) {
                if (Clock::now() >= drainUntil_) break;
            } else {
                watch(deadline);
            }
        }
    }

    bool timedOut() const { return timedOut_; }

    // Closes the pipes and kills a program still running (never wait for one); returns why
    // the sink refused output, if it did.
    std::optional<Error> finish() {
        closeFd(outR_);
        closeFd(errR_);
        closeFd(inW_);
        closeFd(pidfd_);
        if (!exited_) killGroup();
        exited_ = true;
        return sinkError_;
    }

  private:
    void killGroup() { ::kill(-pid_, SIGKILL); }

    void drain(int& fd, OutputStream which) {
        char buf[65536];
        while (fd >= 0) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                closeFd(fd);
                return;
            }
            if (sinkError_) continue;  // the run is being killed; discard
            if (auto r = sink_(which, std::string_view(buf, static_cast<std::size_t>(n))); !r) {
                sinkError_ = r.error();
                killGroup();
            }
        }
    }

    void feed(short revents) {
        ssize_t n = ::write(inW_, input_.data() + inOff_, input_.size() - inOff_);
        if (n > 0) inOff_ += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || inOff_ == input_.size() ||
            (revents & (POLLERR | POLLHUP)))
            closeFd(inW_);
    }

    // Notices the program's exit, or the deadline passing.
    void watch(Clock::time_point deadline) {
        // Looked at without reaping, so the group's ID cannot be reused before the kill.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            exited_ = true;
            killGroup();  // whatever it left behind
            drainUntil_ = Clock::now() + kDrainTime;
        } else if (!timedOut_ && Clock::now() >= deadline) {
            timedOut_ = true;
            killGroup();
        }
    }

    pid_t pid_;
    int pidfd_;
    int inW_, outR_, errR_;
    const std::string& input_;
    std::size_t inOff_ = 0;
    const OutputSink& sink_;
    std::optional<Error> sinkError_;
    bool exited_ = false;
    bool timedOut_ = false;
    Clock::time_point drainUntil_{};
};

// Waits for the program to end for good; its exit status, or 128 + the signal that ended it.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

}  // namespace

ProcessSupervisor::~ProcessSupervisor() {
    killAll();
    // Runs still in progress notice the kill at once; wait briefly for them to let go.
    for (int i = 0; i < 250; ++i) {
        {
            std::lock_guard lock(mu_);
            if (running_.empty()) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ProcessSupervisor::killAll() {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (const auto& [tag, pid] : running_) {
        ::kill(-pid, SIGKILL);
        terminated_.push_back(pid);
    }
}

void ProcessSupervisor::terminate(const std::string& tag, std::chrono::milliseconds grace) {
    std::vector<int> pids;
    {
        std::lock_guard lock(mu_);
        auto [b, e] = running_.equal_range(tag);
        for (auto it = b; it != e; ++it) {
            pids.push_back(it->second);
            terminated_.push_back(it->second);
            ::kill(-it->second, SIGTERM);
        }
    }
    if (pids.empty()) return;
    auto anyLeft = [&] {
        std::lock_guard lock(mu_);
        for (const auto& [t, pid] : running_)
            if (std::find(pids.begin(), pids.end(), pid) != pids.end()) return true;
        return false;
    };
    auto until = Clock::now() + grace;
    while (anyLeft() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard lock(mu_);
        for (const auto& [t, pid] : running_)
            if (std::find(pids.begin(), pids.end(), pid) != pids.end()) ::kill(-pid, SIGKILL);
    }
    for (int i = 0; i < 250 && anyLeft(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void ProcessSupervisor::forget(int pid) {
    std::lock_guard lock(mu_);
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->second == pid) {
            running_.erase(it);
            break;
        }
    }
}

Result<ProcessOutcome> ProcessSupervisor::run(const ProcessSpec& spec, Clock::time_point deadline,
                                              const OutputSink& sink) {
    // Everything the child needs is built before fork: after it only raw system calls are safe.
    ExecArgs exec(spec.program, spec.args, spec.env);
    auto pipes = ChildPipes::open();
    if (!pipes) return std::unexpected(pipes.error());
    auto pid = start(spec, exec, *pipes);
    if (!pid) return std::unexpected(pid.error());

    ChildStreams streams(*pid, *pipes, spec.stdinData, sink);
    streams.pump(deadline);
    ProcessOutcome outcome;
    outcome.timedOut = streams.timedOut();
    auto sinkError = streams.finish();
    outcome.exitCode = reap(*pid);
    outcome.terminated = wasTerminated(*pid);
    forget(*pid);
    if (sinkError) return std::unexpected(*sinkError);
    return outcome;
}

Result<int> ProcessSupervisor::start(const ProcessSpec& spec, const ExecArgs& exec,
                                     ChildPipes& pipes) {
    pid_t parent = ::getpid();
    pid_t pid = -1;
    {
        // Forking under the lock means killAll() either sees this run or refuses it.
        std::lock_guard lock(mu_);
        if (!closing_) {
            pid = ::fork();
            if (pid == 0) childExec(spec, exec, parent, pipes.inR, pipes.outW, pipes.errW);
            if (pid > 0) {
                ::setpgid(pid, pid);  // also here, so the group exists before any kill
                running_.emplace(spec.tag, pid);
            }
        }
    }
    int forkErr = errno;
    pipes.closeChildEnds();
    if (pid > 0) return pid;
    pipes.closeAll();
    if (pid < 0) return failf("fork: {}", errnoText(forkErr));
    return fail("the platform is shutting down");
}

bool ProcessSupervisor::wasTerminated(int pid) {
    std::lock_guard lock(mu_);
    auto it = std::find(terminated_.begin(), terminated_.end(), pid);
    if (it == terminated_.end()) return false;
    terminated_.erase(it);
    return true;
}

}  // namespace vesk::emulator
