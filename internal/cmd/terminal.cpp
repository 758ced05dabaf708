#include "internal/cmd/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/cmd/session_dial.h"
#include "internal/term/chunk_queue.h"
#include "internal/term/terminal.h"
#include "internal/util/file_io.h"

namespace vesk::cmd {

const TerminalTarget TerminalTargetWorkspace{"workspace", "/ws/workspaces/%s/terminal", false};
const TerminalTarget TerminalTargetContainer{"container", "/ws/containers/%s/terminal", false};
const TerminalTarget TerminalTargetVM{"vm", "/ws/vms/%s/terminal", true};

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kStdinPoll{50};
constexpr std::size_t kStdinChunk = 1024;
constexpr std::size_t kStdinQueue = 10;
constexpr char kDetachKey = 0x1d;  // Ctrl+]

// Terminal output is best effort, like the protocol says: a failed write is not an error.
void writeOut(int fd, std::string_view data) {
    (void)writeAll(fd, data, "terminal");
}

bool looksLikeShellPrompt(const std::string& data) {
    // A "$" or "#" followed by nothing but white space up to the end of the text.
    auto end = data.find_last_not_of(" \t\r\n\f");
    return end != std::string::npos && (data[end] == '$' || data[end] == '#');
}

// The first error recorded wins.
class FirstError {
  public:
    void set(Error e) {
        std::lock_guard lock(mu_);
        if (!err_) err_ = std::move(e);
    }
    std::optional<Error> get() const {
        std::lock_guard lock(mu_);
        return err_;
    }

  private:
    mutable std::mutex mu_;
    std::optional<Error> err_;
};

bool waitForStdinData(int fd, SessionDone& done) {
    for (;;) {
        if (done.raised()) return false;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval timeout{0, static_cast<suseconds_t>(kStdinPoll.count() * 1000)};
        int r = ::select(fd + 1, &set, nullptr, nullptr, &timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r > 0) return true;
    }
}

// Keystrokes into `keystrokes`, without the detach key; the queue closes at the detach key.
void readStdin(int fd, SessionDone& done, term::ChunkQueue& keystrokes) {
    char buffer[kStdinChunk];
    auto giveUp = [&done] { return done.raised(); };
    for (;;) {
        if (!waitForStdinData(fd, done)) return;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        std::string chunk;
        chunk.reserve(static_cast<std::size_t>(n));
        bool detach = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == kDetachKey)
                detach = true;
            else
                chunk += buffer[i];
        }
        if (!chunk.empty() && !keystrokes.push(std::move(chunk), giveUp)) return;
        if (detach) {
            keystrokes.close();
            return;
        }
    }
}

// Output messages to `outFd` until the connection ends or the server reports an error; the
// first prompt seen notifies `firstPrompt` (when given).
void readWebSocketOutput(net::WebSocket& conn, SessionDone& done, FirstError& sessionErr,
                         term::WakePipe* firstPrompt, int outFd, int errFd) {
    bool promptSeen = firstPrompt == nullptr;
    while (!done.raised()) {
        auto message = receiveMessage(conn);
        if (!message) {
            auto code = conn.closeCode();
            if (!(code && (*code == net::kCloseNormal || *code == net::kCloseGoingAway)))
                sessionErr.set(wrap("connection closed", message.error()));
            done.raise();
            return;
        }
        if (message->Type == "error") {
            writeOut(errFd, fmt::format("\r\nError: {}\r\n", message->Message));
            sessionErr.set(Error("server error: " + message->Message));
            done.raise();
            return;
        }
        if (message->Type != "output") continue;
        writeOut(outFd, message->Data);
        if (!promptSeen && looksLikeShellPrompt(message->Data)) {
            firstPrompt->notify();
            promptSeen = true;
        }
    }
}

TerminalMessage closeMessage() {
    TerminalMessage m;
    m.Type = "close";
    return m;
}

// The relay between the local terminal and the connection once the handshake is done: three
// tasks (keep-alive, keystrokes, output) and a poll loop that forwards keystrokes, window sizes
// and the end of the session. A VM console gets its size only after its first shell prompt.
class TerminalRelay {
  public:
    TerminalRelay(net::WebSocket& conn, const TerminalSessionOptions& options, bool waitForPrompt)
        : conn_(conn), options_(options) {
        if (waitForPrompt) firstPrompt_.emplace();
    }

    // Returns when the user detaches, a stop signal arrives or the session ends; the caller
    // then drops the connection, which ends the tasks, and the relay joins them when it goes.
    Result<void> run(term::SignalQueue& winch, term::SignalQueue& stop);

  private:
    enum Source { kKeystrokes, kWinch, kStop, kDone, kFirstPrompt };

    bool sendLocked(const TerminalMessage& m) {
        std::lock_guard lock(writeMu_);
        return sendMessage(conn_, m).has_value();
    }
    void sendTerminalSize();
    void startTasks();
    // The session's end when the keystrokes say so (a failed send, a detach); else nothing.
    std::optional<Result<void>> forwardKeystrokes();

    net::WebSocket& conn_;
    const TerminalSessionOptions& options_;
    SessionDone done_;
    FirstError sessionErr_;
    std::mutex writeMu_;
    term::ChunkQueue keystrokes_{kStdinQueue, kStdinPoll};
    std::optional<term::WakePipe> firstPrompt_;
    bool waitingForPrompt_ = false;
    // Last, so that the tasks are joined before anything they use goes away.
    std::vector<std::jthread> tasks_;
};

void TerminalRelay::sendTerminalSize() {
    auto size = term::windowSize(options_.inFd);
    if (!size) return;
    TerminalMessage m;
    m.Type = "resize";
    m.Cols = size->cols;
    m.Rows = size->rows;
    (void)sendLocked(m);
}

void TerminalRelay::startTasks() {
    tasks_.emplace_back([this] { runPingTask(conn_, writeMu_, done_, options_.pingInterval); });
    tasks_.emplace_back([this] { readStdin(options_.inFd, done_, keystrokes_); });
    term::WakePipe* prompt = firstPrompt_ ? &*firstPrompt_ : nullptr;
    tasks_.emplace_back([this, prompt] {
        readWebSocketOutput(conn_, done_, sessionErr_, prompt, options_.outFd, options_.errFd);
    });
}

std::optional<Result<void>> TerminalRelay::forwardKeystrokes() {
    while (auto chunk = keystrokes_.pop()) {
        TerminalMessage input;
        input.Type = "input";
        input.Data = std::move(*chunk);
        if (!sendLocked(input)) return Result<void>{};
    }
    if (!keystrokes_.closed()) return std::nullopt;
    (void)sendLocked(closeMessage());
    writeOut(options_.outFd, "\r\nDisconnected.\r\n");
    return Result<void>{};
}

Result<void> TerminalRelay::run(term::SignalQueue& winch, term::SignalQueue& stop) {
    for (int err : {done_.error(), keystrokes_.error(), firstPrompt_ ? firstPrompt_->error() : 0})
        if (err != 0) return failf("wait for the session: {}", errnoText(err));
    waitingForPrompt_ = firstPrompt_.has_value();
    if (!waitingForPrompt_) sendTerminalSize();
    startTasks();

    for (;;) {
        std::vector<pollfd> fds = {{keystrokes_.fd(), POLLIN, 0},
                                   {winch.fd(), POLLIN, 0},
                                   {stop.fd(), POLLIN, 0},
                                   {done_.fd(), POLLIN, 0}};
        if (waitingForPrompt_) fds.push_back({firstPrompt_->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return failf("wait for the session: {}", errnoText(errno));
        }
        if (fds[kKeystrokes].revents)
            if (auto end = forwardKeystrokes()) return *end;
        if (waitingForPrompt_ && fds[kFirstPrompt].revents) {
            firstPrompt_->drain();
            sendTerminalSize();
            waitingForPrompt_ = false;
        }
        if (fds[kWinch].revents && winch.take() && !waitingForPrompt_) sendTerminalSize();
        if (fds[kStop].revents && stop.take()) {
            (void)sendLocked(closeMessage());
            return {};
        }
        if (fds[kDone].revents) {
            if (auto err = sessionErr_.get()) return std::unexpected(*err);
            return {};
        }
    }
}

}  // namespace

Result<void> runTerminalSession(App& app, const std::string& workspaceID) {
    return runGenericTerminalSession(app, TerminalTargetWorkspace, workspaceID);
}

Result<void> runGenericTerminalSession(App& app, const TerminalTarget& target,
                                       const std::string& resourceID,
                                       const TerminalSessionOptions& options) {
    auto loaded = loadedConfig(app);
    if (!loaded) return std::unexpected(loaded.error());
    config::Config* cfg = *loaded;
    // Lines the caller printed must be out before raw output follows on the same descriptor.
    app.out.flush();
    app.err.flush();

    auto dialed = dialEndpoint(*cfg, target.Service, target.PathFormat, resourceID);
    if (!dialed) return std::unexpected(dialed.error());
    std::unique_ptr<net::WebSocket> conn = std::move(*dialed);
    // Declared after the connection, so it goes first: the connection is closed on every way
    // out, and the tasks (joined by the relay) have stopped before it is destroyed.
    struct DropOnExit {
        net::WebSocket& c;
        ~DropOnExit() { c.drop(); }
    } dropOnExit{*conn};

    if (auto r = authenticate(*conn, *cfg); !r) return failWrap("authentication failed", r.error());
    if (auto r = waitForReady(*conn); !r) return failWrap("waiting for ready", r.error());
    keepReadDeadlineWithPongs(*conn, options.pongWait);

    // Subscribed before the terminal goes raw and ended after it is restored: a SIGINT or SIGTERM
    // in between would otherwise end the process with the terminal left raw.
    auto winch = term::SignalQueue::open({SIGWINCH});
    if (!winch) return std::unexpected(winch.error());
    auto stop = term::SignalQueue::open({SIGINT, SIGTERM});
    if (!stop) return std::unexpected(stop.error());
    auto raw = term::RawMode::enable(options.inFd);
    if (!raw) return failWrap("failed to set terminal to raw mode", raw.error());

    TerminalRelay relay(*conn, options, target.sizeAfterPrompt);
    // Cleanup order on the way out: the terminal, the signal subscriptions, the connection, and
    // then the relay's tasks, which stop once the connection's end has raised their signal.
    struct Finish {
        std::unique_ptr<term::SignalQueue>& stop;
        std::unique_ptr<term::SignalQueue>& winch;
        std::unique_ptr<term::RawMode>& raw;
        net::WebSocket& conn;
        ~Finish() {
            raw->restore();
            stop.reset();
            winch.reset();
            conn.drop();
        }
    } finish{*stop, *winch, *raw, *conn};
    return relay.run(**winch, **stop);
}

}  // namespace vesk::cmd
