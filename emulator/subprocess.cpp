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

    int inPipe[2], outPipe[2], errPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return failf("pipe: {}", errnoText(errno));
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return failf("pipe: {}", errnoText(e));
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        int e = errno;
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
            ::close(fd);
        return failf("pipe: {}", errnoText(e));
    }
    int inW = inPipe[1], outR = outPipe[0], errR = errPipe[0];

    pid_t parent = ::getpid();
    pid_t pid = -1;
    {
        // Forking under the lock means killAll() either sees this run or refuses it.
        std::lock_guard lock(mu_);
        if (!closing_) {
            pid = ::fork();
            if (pid == 0) childExec(spec, exec, parent, inPipe[0], outPipe[1], errPipe[1]);
            if (pid > 0) {
                ::setpgid(pid, pid);  // also here, so the group exists before any kill
                running_.emplace(spec.tag, pid);
            }
        }
    }
    int forkErr = errno;
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid <= 0) {
        ::close(inW);
        ::close(outR);
        ::close(errR);
        if (pid < 0) return failf("fork: {}", errnoText(forkErr));
        return fail("the platform is shutting down");
    }

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    setNonBlocking(outR);
    setNonBlocking(errR);
    setNonBlocking(inW);
    std::size_t inOff = 0;
    if (spec.stdinData.empty()) closeFd(inW);

    ProcessOutcome outcome;
    std::optional<Error> sinkError;
    bool exited = false;
    Clock::time_point drainUntil{};
    auto killGroup = [pid] { ::kill(-pid, SIGKILL); };

    auto drain = [&](int& fd, OutputStream which) {
        char buf[65536];
        while (fd >= 0) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                closeFd(fd);
                return;
            }
            if (sinkError) continue;  // the run is being killed; discard
            if (auto r = sink(which, std::string_view(buf, static_cast<std::size_t>(n))); !r) {
                sinkError = r.error();
                killGroup();
            }
        }
    };

    while (outR >= 0 || errR >= 0 || !exited) {
        std::vector<pollfd> fds;
        if (outR >= 0) fds.push_back({outR, POLLIN, 0});
        if (errR >= 0) fds.push_back({errR, POLLIN, 0});
        if (inW >= 0) fds.push_back({inW, POLLOUT, 0});
        if (!exited && pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
        int wait = exited ? msUntil(drainUntil) : (outcome.timedOut ? 100 : msUntil(deadline));
        if (!exited && pidfd < 0) wait = std::min(wait, 100);  // no pidfd: look now and then
        int rc = ::poll(fds.data(), fds.size(), wait);
        if (rc < 0 && errno != EINTR) break;
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == outR) drain(outR, OutputStream::Stdout);
            if (p.fd == errR) drain(errR, OutputStream::Stderr);
            if (p.fd == inW) {
                ssize_t n =
                    ::write(inW, spec.stdinData.data() + inOff, spec.stdinData.size() - inOff);
                if (n > 0) inOff += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                    inOff == spec.stdinData.size() || (p.revents & (POLLERR | POLLHUP)))
                    closeFd(inW);
            }
        }
        if (!exited) {
            // Looked at without reaping, so the group's ID cannot be reused before the kill.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                exited = true;
                killGroup();  // whatever it left behind
                drainUntil = Clock::now() + kDrainTime;
            } else if (!outcome.timedOut && Clock::now() >= deadline) {
                outcome.timedOut = true;
                killGroup();
            }
        } else if (Clock::now() >= drainUntil) {
            break;
        }
    }
    closeFd(outR);
    closeFd(errR);
    closeFd(inW);
    if (pidfd >= 0) ::close(pidfd);
    if (!exited) killGroup();  // left the loop early: never wait for a program still running

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.exitCode = 128 + WTERMSIG(status);
    {
        std::lock_guard lock(mu_);
        auto it = std::find(terminated_.begin(), terminated_.end(), pid);
        if (it != terminated_.end()) {
            outcome.terminated = true;
            terminated_.erase(it);
        }
    }
    forget(pid);
    if (sinkError) return std::unexpected(*sinkError);
    return outcome;
}

}  // namespace vesk::emulator
