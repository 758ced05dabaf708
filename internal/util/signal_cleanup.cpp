#include "internal/util/signal_cleanup.h"

#include <unistd.h>
#include <climits>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vesk {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSlots = 16;

struct Slot {
    std::atomic<bool> used{false};
    char path[PATH_MAX];
};

// Constant-initialised: a constructor running at start would write to every slot, and so bring
// in all of the table's pages (64 KiB) for every run, which nearly never uses one.
constinit Slot gSlots[kSlots];
std::mutex gMu;
int gWatched = 0;
bool gInstalled[std::size(kSignals)] = {};

extern "C" void removeAndDie(int sig) {
    int saved = errno;
    for (auto& s : gSlots)
        if (s.used.load(std::memory_order_acquire)) ::unlink(s.path);
    // The signal stays blocked until the handler returns; with the default action back in
    // place it is then delivered again and ends the process as it would have.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved;
}

void installHandlers() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction old {};
        if (::sigaction(kSignals[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO))
            continue;
        struct sigaction sa {};
        sa.sa_handler = removeAndDie;
        sigemptyset(&sa.sa_mask);
        for (int s : kSignals)
            sigaddset(&sa.sa_mask, s);
        gInstalled[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
    }
}

void restoreHandlers() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (!gInstalled[i]) continue;
        gInstalled[i] = false;
        // Someone who took the signal over meanwhile keeps it.
        struct sigaction current {};
        if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != removeAndDie)
            continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(kSignals[i], &dfl, nullptr);
    }
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) : slot_(-1) {
    if (path.size() >= PATH_MAX) return;
    std::lock_guard lock(gMu);
    for (int i = 0; i < kSlots; ++i) {
        if (gSlots[i].used.load(std::memory_order_relaxed)) continue;
        std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
        gSlots[i].used.store(true, std::memory_order_release);
        slot_ = i;
        if (gWatched++ == 0) installHandlers();
        return;
    }
}

RemoveOnSignal::~RemoveOnSignal() {
    if (slot_ < 0) return;
    std::lock_guard lock(gMu);
    gSlots[slot_].used.store(false, std::memory_order_release);
    if (--gWatched == 0) restoreHandlers();
}

}  // namespace vesk
