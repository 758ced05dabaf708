/*
 * Starts, stops and waits for the emulator's children. startOnPty and startOnSocket both build
 * ExecArgs before fork. They make the child the leader of a new session after resetting its
 * signals, connect its standard streams to a pseudo-terminal or a socket, and return a Child
 * holding the pid and the emulator's end. Child::stop tears this down by process group.
 * runToCompletion waits for the child itself and then marks it reaped, so the destructor has
 * nothing left to signal.
 */
#include "emulator/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "emulator/child_exec.h"

namespace vesk::emulator {

namespace {

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(const ChildSpec& spec, const ExecArgs& exec) {
    // Status 126 means the directory could not be entered, and 127 that execve failed.
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) ::_exit(126);
    // Descriptors 0 to 2 were just pointed at the terminal or socket; everything from 3 on closes
    // at exec.
    closeOnExecFrom(3);
    ::execve(spec.program.c_str(), exec.argv(), exec.envp());
    ::_exit(127);
}

// A normal exit gives its own status, and death by a signal gives 128 plus the signal, so SIGKILL
// (9) gives 137; anything else gives -1.
int exitStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

}  // namespace

Child::~Child() {
    stop();
}

// The source is left with -1 for both, so its destructor neither signals nor closes anything.
Child::Child(Child&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
    other.pid_ = -1;
    other.fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Whatever child this object held is stopped first rather than left running.
        stop();
        pid_ = other.pid_;
        fd_ = other.fd_;
        other.pid_ = -1;
        other.fd_ = -1;
    }
    return *this;
}

void Child::stop() {
    // The descriptor is closed even for a child that was already reaped.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Nothing is signalled once reaped or never started; with a pid of 0, kill(-0) would reach the
    // emulator's own process group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGHUP);
    ::kill(pid_, SIGHUP);
    // Waits for the leader without reaping it: while it is unreaped, its process group cannot be
    // anyone else's.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Polls every 5 ms for at most a second; WNOWAIT leaves the leader a zombie, so its group ID
    // stays taken until the SIGKILL below.
    for (;;) {
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        // A wait error other than an interrupt, such as a child that is no longer there, ends the
        // wait.
        if (rc != 0 && errno != EINTR) break;
        if (rc == 0 && info.si_pid == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // What is left of the group goes with its leader: a sandbox's init, for one, ignores SIGHUP
    // and, stopped while it is still being set up, would wait forever for its parent.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    // Blocks until the leader is reaped and retries on interrupts; after SIGKILL the wait is
    // short.
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

Result<Child> startOnPty(const ChildSpec& spec, int cols, int rows) {
    // O_CLOEXEC keeps the master out of this and every other child at exec.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return failf("open a pseudo-terminal: {}", errnoText(errno));
    char name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        int err = errno;
        ::close(master);
        return failf("set up a pseudo-terminal: {}", errnoText(err));
    }
    // The size is set before fork, so the program finds it on the terminal from its start.
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master, TIOCSWINSZ, &ws);
    // Built before fork, because after fork the child may only make async-signal-safe calls.
    ExecArgs exec(spec.program, spec.args, spec.env);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(master);
        return failf("fork: {}", errnoText(err));
    }
    if (pid == 0) {
        resetSignalsForExec();
        ::setsid();
        int slave = ::open(name, O_RDWR);
        // A slave that cannot be opened ends the child with 126, as a failed chdir does.
        if (slave < 0) ::_exit(126);
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        execChild(spec, exec);
    }
    return Child(pid, master);
}

Result<Child> startOnSocket(const ChildSpec& spec, int stderrFd) {
    int sv[2];
    // Both ends are close-on-exec; the child's copies on 0 and 1 come from dup2, which does not
    // carry the flag over, so only those reach the program.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return failf("socketpair: {}", errnoText(errno));
    // Opened before fork, so the child only has to duplicate it.
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ExecArgs exec(spec.program, spec.args, spec.env);
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(sv[0]);
        ::close(sv[1]);
        if (devNull >= 0) ::close(devNull);
        return failf("fork: {}", errnoText(err));
    }
    if (pid == 0) {
        resetSignalsForExec();
        ::setsid();
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        ::dup2(stderrFd >= 0 ? stderrFd : devNull, 2);
        execChild(spec, exec);
    }
    ::close(sv[1]);
    if (devNull >= 0) ::close(devNull);
    return Child(pid, sv[0]);
}

Result<void> runToCompletion(const ChildSpec& spec) {
    auto child = startOnSocket(spec);
    if (!child) return std::unexpected(child.error());
    pid_t pid = child->pid();
    int wstatus = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
    }
    // Reaped here: the Child must not signal a process number that may be reused.
    if (r == pid) child->reaped();
    // r differs from pid only when waitpid failed with something other than an interrupt.
    if (r != pid) return failf("{}: wait: {}", spec.program, errnoText(errno));
    int status = exitStatus(wstatus);
    // A child that exits with 3 gives "<program> exited with status 3"; one killed by SIGTERM
    // gives status 143.
    if (status != 0) return failf("{} exited with status {}", spec.program, status);
    return {};
}

}  // namespace vesk::emulator
