#include "internal/term/password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::term {

namespace {

// What a signal handler needs to give the terminal its echo back before the process ends.
int gFd = -1;
termios gSaved{};

constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreAndDie(int sig) {
    ::tcsetattr(gFd, TCSANOW, &gSaved);
    // SA_RESETHAND has put the default action back: the raised signal ends the process.
    ::raise(sig);
}

// Echo off for its lifetime. Signals that would end the process while echo is off restore the
// terminal first, or the user's shell would stay blind.
class EchoOff {
  public:
    EchoOff(int fd, const termios& saved) : fd_(fd), saved_(saved) {
        gFd = fd;
        gSaved = saved;
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
            struct sigaction old {};
            ::sigaction(kFatalSignals[i], nullptr, &old);
            // An ignored or handled signal does not end the process: leave it alone.
            if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
            struct sigaction act {};
            act.sa_handler = restoreAndDie;
            act.sa_flags = SA_RESETHAND;
            sigemptyset(&act.sa_mask);
            installed_[i] = ::sigaction(kFatalSignals[i], &act, &previous_[i]) == 0;
        }
    }
    ~EchoOff() {
        ::tcsetattr(fd_, TCSANOW, &saved_);
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
            if (installed_[i]) ::sigaction(kFatalSignals[i], &previous_[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    int fd_;
    termios saved_;
    struct sigaction previous_[std::size(kFatalSignals)]{};
    bool installed_[std::size(kFatalSignals)] = {};
};

}  // namespace

Result<std::string> readPassword(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return fail(errnoText(errno));
    termios quiet = saved;
    // Line editing and Ctrl+C keep working; only the echo goes.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;

    EchoOff guard(fd, saved);
    // TCSANOW keeps what the user typed ahead of the prompt.
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return fail(errnoText(errno));

    std::string password;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoText(errno));
        }
        if (n == 0) {
            if (password.empty()) return fail("EOF");
            return password;
        }
        if (c == '\n') return password;
        password += c;
    }
}

}  // namespace vesk::term
