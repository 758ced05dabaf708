/*
 * Wraps termios and signal handling for interactive sessions. RawMode saves the settings, applies
 * raw ones, and puts the saved ones back exactly once. SignalQueue installs one shared handler,
 * onSignal, which finds the subscribing queue through the global gQueues table. The handler
 * records the signal in the queue's atomic pending slot and wakes its pipe, so a poll loop can
 * call take.
 */
#include "internal/term/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace vesk::term {

Result<std::unique_ptr<RawMode>> RawMode::enable(int fd) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return fail(errnoText(errno));
    termios raw = saved;
    // With ICRNL and ISTRIP off, Enter arrives as \r and all eight bits are kept; with IXON off,
    // Ctrl+S and Ctrl+Q pass through as bytes.
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // With ISIG off, Ctrl+C arrives as a byte instead of raising SIGINT.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // VMIN 1 and VTIME 0 make read block until at least one byte arrives.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return fail(errnoText(errno));
    return std::unique_ptr<RawMode>(new RawMode(fd, saved));
}

RawMode::~RawMode() {
    restore();
}

void RawMode::restore() {
    // Both restore and the destructor run this; the flag makes the second call do nothing.
    if (restored_) return;
    restored_ = true;
    ::tcsetattr(fd_, TCSANOW, &saved_);
}

std::optional<WindowSize> windowSize(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
    // ws_col and ws_row are unsigned short, so both fit in int.
    return WindowSize{ws.ws_col, ws.ws_row};
}

// ---- Signals ----------------------------------------------------------------------------------

struct SignalQueue::State {
    std::vector<int> signals;
    std::vector<struct sigaction> previous;
    std::atomic<int> pending{0};  // the waiting signal, 0 for none
};

namespace {

// Which queue each signal goes to. Handlers only load from here, which is async-signal-safe.
std::atomic<SignalQueue*> gQueues[NSIG];
// Makes opening and closing queues one thread at a time, so table entries and saved dispositions
// change in step.
std::mutex gSubscribeMu;

void onSignal(int sig) {
    // errno is saved and put back because the work in deliver may change it under the interrupted
    // code.
    int saved = errno;
    if (sig > 0 && sig < NSIG) {
        if (SignalQueue* q = gQueues[sig].load()) q->deliver(sig);
    }
    errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalQueue>> SignalQueue::open(std::initializer_list<int> signals) {
    std::unique_ptr<SignalQueue> q(new SignalQueue());
    q->state_ = std::make_unique<State>();
    if (q->wake_.error() != 0) return fail(errnoText(q->wake_.error()));
    std::lock_guard lock(gSubscribeMu);
    for (int sig : signals) {
        struct sigaction act {};
        act.sa_handler = onSignal;
        act.sa_flags = SA_RESTART;
        sigemptyset(&act.sa_mask);
        // The table entry is set before the handler is installed, so a signal arriving right after
        // sigaction already finds this queue.
        gQueues[sig].store(q.get());
        struct sigaction old {};
        if (::sigaction(sig, &act, &old) != 0) {
            gQueues[sig].store(nullptr);
            // Signals subscribed before the failure are listed in state_, so the queue's
            // destructor restores them when q goes away here.
            return fail(errnoText(errno));
        }
        q->state_->signals.push_back(sig);
        q->state_->previous.push_back(old);
    }
    return q;
}

SignalQueue::~SignalQueue() {
    {
        std::lock_guard lock(gSubscribeMu);
        for (std::size_t i = 0; i < state_->signals.size(); ++i) {
            int sig = state_->signals[i];
            ::sigaction(sig, &state_->previous[i], nullptr);
            // The entry is cleared only if it still points to this queue, so a later queue
            // subscribed to the same signal keeps its entry.
            if (gQueues[sig].load() == this) gQueues[sig].store(nullptr);
        }
    }
}

void SignalQueue::deliver(int sig) {
    int none = 0;
    // The compare-exchange from 0 keeps the first signal; a later one is dropped until take
    // empties the slot.
    if (!state_->pending.compare_exchange_strong(none, sig)) return;  // one is waiting already
    wake_.notify();
}

std::optional<int> SignalQueue::take() {
    // Draining first means a signal stored after the exchange leaves its notification in the pipe.
    // In the reverse order, the drain could remove that notification and leave a pending signal
    // with fd() unreadable.
    wake_.drain();
    int sig = state_->pending.exchange(0);
    if (sig == 0) return std::nullopt;
    return sig;
}

}  // namespace vesk::term
