#include "internal/cmd/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/term/terminal.h"

namespace vesk::cmd {

std::string encodeTerminalMessage(const terminalMessage& m) {
    nlohmann::ordered_json j;
    j["type"] = m.Type;
    if (!m.Data.empty()) j["data"] = m.Data;
    if (!m.Token.empty()) j["token"] = m.Token;
    if (!m.APIKey.empty()) j["api_key"] = m.APIKey;
    if (m.Cols != 0) j["cols"] = m.Cols;
    if (m.Rows != 0) j["rows"] = m.Rows;
    if (!m.Message.empty()) j["message"] = m.Message;
    if (!m.UserID.empty()) j["user_id"] = m.UserID;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<terminalMessage> decodeTerminalMessage(std::string_view text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("invalid terminal message: not JSON");
    terminalMessage m;
    if (j.is_null()) return m;
    if (!j.is_object())
        return failf("invalid terminal message: {} instead of an object", j.type_name());
    auto text_ = [&](const char* key, std::string& out) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_string())
            return failf("invalid terminal message: \"{}\" is a {}, not a string", key,
                         it->type_name());
        out = it->get<std::string>();
        return {};
    };
    auto number = [&](const char* key, int& out) -> Result<void> {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return {};
        if (!it->is_number_integer())
            return failf("invalid terminal message: \"{}\" is not an integer", key);
        out = it->get<int>();
        return {};
    };
    for (auto r : {text_("type", m.Type), text_("data", m.Data), text_("token", m.Token),
                   text_("api_key", m.APIKey), number("cols", m.Cols), number("rows", m.Rows),
                   text_("message", m.Message), text_("user_id", m.UserID)}) {
        if (!r) return std::unexpected(r.error());
    }
    return m;
}

const TerminalTarget TerminalTargetWorkspace{"workspace", "/ws/workspaces/%s/terminal"};
const TerminalTarget TerminalTargetContainer{"container", "/ws/containers/%s/terminal"};
const TerminalTarget TerminalTargetVM{"vm", "/ws/vms/%s/terminal"};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The dial and each handshake reply are bounded, so a silent server cannot hang the command.
constexpr milliseconds kHandshakeReplyWait{30000};
constexpr std::chrono::seconds kPingWriteWait{10};
constexpr milliseconds kStdinPoll{50};
constexpr std::size_t kStdinChunk = 1024;
constexpr std::size_t kStdinQueue = 10;
constexpr char kDetachKey = 0x1d;  // Ctrl+]

Result<void> send(net::WebSocket& conn, const terminalMessage& m) {
    return conn.write(net::WsMessageType::Text, encodeTerminalMessage(m));
}

Result<terminalMessage> receive(net::WebSocket& conn) {
    auto message = conn.read();
    if (!message) return std::unexpected(message.error());
    return decodeTerminalMessage(message->data);
}

// Everything, or as much as the descriptor takes; failures are ignored like the protocol says.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void sendTerminalSize(net::WebSocket& conn, int fd) {
    auto size = term::windowSize(fd);
    if (!size) return;
    terminalMessage m;
    m.Type = "resize";
    m.Cols = size->cols;
    m.Rows = size->rows;
    (void)send(conn, m);
}

bool looksLikeShellPrompt(const std::string& data) {
    // A "$" or "#" followed by nothing but white space up to the end of the text.
    auto end = data.find_last_not_of(" \t\r\n\f");
    return end != std::string::npos && (data[end] == '$' || data[end] == '#');
}

// A pipe that wakes a poll loop: readable once notified, until drained.
class WakePipe {
  public:
    WakePipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    }
    ~WakePipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    int fd() const { return fds_[0]; }
    void notify() {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
    }
    void drain() {
        char buf[64];
        while (::read(fds_[0], buf, sizeof buf) > 0) {
        }
    }

  private:
    int fds_[2] = {-1, -1};
};

// Keystrokes from the stdin task to the main loop: at most kStdinQueue chunks, then the writer
// waits. The main loop polls fd(), which is readable while chunks wait or once it is closed.
class ChunkQueue {
  public:
    int fd() const { return wake_.fd(); }

    // False when `done` was raised before there was room.
    bool push(std::string chunk, SessionDone& done) {
        std::unique_lock lock(mu_);
        while (chunks_.size() >= kStdinQueue) {
            if (done.raised()) return false;
            room_.wait_for(lock, kStdinPoll);
        }
        chunks_.push_back(std::move(chunk));
        wake_.notify();
        return true;
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        wake_.notify();
    }

    // The next chunk; nothing when the queue is empty (closed() then tells whether it ended).
    std::optional<std::string> pop() {
        std::lock_guard lock(mu_);
        wake_.drain();
        if (chunks_.empty()) return std::nullopt;
        std::string chunk = std::move(chunks_.front());
        chunks_.pop_front();
        room_.notify_one();
        if (!chunks_.empty() || closed_) wake_.notify();
        return chunk;
    }

    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_ && chunks_.empty();
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable room_;
    std::deque<std::string> chunks_;
    bool closed_ = false;
    WakePipe wake_;
};

// The queue of empty signals with room for one through which the output task reports the first
// prompt: a WakePipe, notified at most once.
using PromptSignal = WakePipe;

// The first error recorded wins.
class SessionError {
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

void readStdin(int fd, SessionDone& done, ChunkQueue& stdinCh) {
    char buffer[kStdinChunk];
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
        if (!chunk.empty() && !stdinCh.push(std::move(chunk), done)) return;
        if (detach) {
            stdinCh.close();
            return;
        }
    }
}

void readWebSocketOutput(net::WebSocket& conn, SessionDone& done, SessionError& sessionErr,
                         PromptSignal* shellDetectedCh, int outFd, int errFd) {
    bool promptSeen = shellDetectedCh == nullptr;
    while (!done.raised()) {
        auto message = receive(conn);
        if (!message) {
            auto code = conn.closeCode();
            if (!(code && (*code == net::kCloseNormal || *code == net::kCloseGoingAway)))
                sessionErr.set(wrap("connection closed", message.error()));
            done.raise();
            return;
        }
        if (message->Type == "error") {
            writeAll(errFd, fmt::format("\r\nError: {}\r\n", message->Message));
            sessionErr.set(Error("server error: " + message->Message));
            done.raise();
            return;
        }
        if (message->Type != "output") continue;
        writeAll(outFd, message->Data);
        if (!promptSeen && looksLikeShellPrompt(message->Data)) {
            shellDetectedCh->notify();
            promptSeen = true;
        }
    }
}

// Threads of a session, joined on every way out.
class Tasks {
  public:
    ~Tasks() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    template <class F>
    void start(F f) {
        threads_.emplace_back(std::move(f));
    }

  private:
    std::vector<std::thread> threads_;
};

}  // namespace

// ---- Shared pieces ------------------------------------------------------------------------------

SessionDone::SessionDone() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

SessionDone::~SessionDone() {
    for (int fd : pipe_)
        if (fd >= 0) ::close(fd);
}

void SessionDone::raise() {
    std::lock_guard lock(mu_);
    if (raised_.exchange(true)) return;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &byte, 1);
    cv_.notify_all();
}

bool SessionDone::waitFor(milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return raised_.load(); });
}

void runPingTask(net::WebSocket& conn, std::mutex& writeMu, SessionDone& done,
                 milliseconds interval) {
    auto next = Clock::now() + interval;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(next - Clock::now());
        if (left.count() > 0 && done.waitFor(left)) return;
        if (done.raised()) return;
        next += interval;
        std::lock_guard lock(writeMu);
        if (!conn.ping("", Clock::now() + kPingWriteWait)) {
            done.raise();
            return;
        }
    }
}

Result<std::string> webSocketURL(const config::Config& cfg, const std::string& service,
                                 const std::string& pathFormat, const std::string& resourceID) {
    std::string base = cfg.GetServiceEndpoint(service);
    std::string converted;
    for (std::size_t i = 0; i < base.size();) {
        if (base.compare(i, 7, "http://") == 0) {
            converted += "ws://";
            i += 7;
        } else if (base.compare(i, 8, "https://") == 0) {
            converted += "wss://";
            i += 8;
        } else {
            converted += base[i++];
        }
    }
    std::string path = pathFormat;
    if (auto at = path.find("%s"); at != std::string::npos) path.replace(at, 2, resourceID);
    std::string url = converted + path;
    if (auto ok = net::checkWebSocketURL(url); !ok)
        return failWrap("invalid websocket URL", ok.error());
    return url;
}

Result<std::unique_ptr<net::WebSocket>> dialEndpoint(const config::Config& cfg,
                                                     const std::string& service,
                                                     const std::string& pathFormat,
                                                     const std::string& resourceID) {
    auto url = webSocketURL(cfg, service, pathFormat, resourceID);
    if (!url) return std::unexpected(url.error());
    auto conn = net::dialWebSocket(*url);
    if (!conn) {
        if (!conn.error().status.empty())
            return failWrap(fmt::format("failed to connect ({})", conn.error().status),
                            conn.error().cause);
        return failWrap("failed to connect", conn.error().cause);
    }
    return std::move(*conn);
}

Result<void> authenticate(net::WebSocket& conn, const config::Config& cfg) {
    terminalMessage auth;
    auth.Type = "auth";
    if (!cfg.Auth.APIKey.empty())
        auth.APIKey = cfg.Auth.APIKey;
    else
        auth.Token = cfg.Auth.AccessToken;
    if (auto sent = send(conn, auth); !sent) return failWrap("failed to send auth", sent.error());
    conn.setReadDeadline(Clock::now() + kHandshakeReplyWait);
    auto reply = receive(conn);
    if (!reply) return failWrap("failed to read auth response", reply.error());
    if (reply->Type == "auth_success") return {};
    if (reply->Type == "auth_error") return failf("authentication failed: {}", reply->Message);
    return failf("unexpected auth response: {}", reply->Type);
}

Result<void> waitForReady(net::WebSocket& conn) {
    conn.setReadDeadline(Clock::now() + kHandshakeReplyWait);
    auto reply = receive(conn);
    if (!reply) return failWrap("failed to read ready message", reply.error());
    if (reply->Type == "ready") return {};
    if (reply->Type == "error") return failf("server error: {}", reply->Message);
    return failf("unexpected message type={}: {}", reply->Type, reply->Message);
}

void keepReadDeadlineWithPongs(net::WebSocket& conn, milliseconds wait) {
    conn.setReadDeadline(Clock::now() + wait);
    conn.setPongHandler(
        [&conn, wait](std::string_view) { conn.setReadDeadline(Clock::now() + wait); });
}

// ---- The session --------------------------------------------------------------------------------

Result<void> runTerminalSession(App& app, const std::string& workspaceID) {
    return runGenericTerminalSession(app, TerminalTargetWorkspace, workspaceID);
}

Result<void> runGenericTerminalSession(App& app, const TerminalTarget& target,
                                       const std::string& resourceID,
                                       const TerminalSessionOptions& options) {
    config::Config* cfg = GetConfig(app);
    if (!cfg) return fail("config not loaded");
    // Lines the caller printed must be out before raw output follows on the same descriptor.
    app.out.flush();
    app.err.flush();

    auto dialed = dialEndpoint(*cfg, target.Service, target.PathFormat, resourceID);
    if (!dialed) return std::unexpected(dialed.error());
    std::unique_ptr<net::WebSocket> conn = std::move(*dialed);
    // Declared after the connection, so it goes first: the connection is closed on every way
    // out, and the tasks (joined by `tasks`) have stopped before it is destroyed.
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

    const bool vmConsole = target.Service == "vm";
    std::optional<PromptSignal> shellDetectedCh;
    bool shellReady = true;
    if (vmConsole) {
        shellDetectedCh.emplace();
        shellReady = false;
    } else {
        sendTerminalSize(*conn, options.inFd);
    }

    SessionDone done;
    SessionError sessionErr;
    std::mutex writeMu;
    ChunkQueue stdinCh;

    // Cleanup order on the way out: the terminal, the signal subscriptions, the connection, and
    // then the tasks, which stop once the connection's end has raised `done`.
    Tasks tasks;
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

    tasks.start([&] { runPingTask(*conn, writeMu, done, options.pingInterval); });
    tasks.start([&] { readStdin(options.inFd, done, stdinCh); });
    PromptSignal* prompt = shellDetectedCh ? &*shellDetectedCh : nullptr;
    tasks.start([&, prompt] {
        readWebSocketOutput(*conn, done, sessionErr, prompt, options.outFd, options.errFd);
    });

    auto sendLocked = [&](const terminalMessage& m) {
        std::lock_guard lock(writeMu);
        return send(*conn, m);
    };
    terminalMessage closeMessage;
    closeMessage.Type = "close";

    for (;;) {
        std::vector<pollfd> fds = {{stdinCh.fd(), POLLIN, 0},
                                   {(*winch)->fd(), POLLIN, 0},
                                   {(*stop)->fd(), POLLIN, 0},
                                   {done.fd(), POLLIN, 0}};
        if (prompt) fds.push_back({prompt->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return failf("wait for the session: {}", errnoText(errno));
        }
        if (fds[0].revents) {
            while (auto chunk = stdinCh.pop()) {
                terminalMessage input;
                input.Type = "input";
                input.Data = std::move(*chunk);
                if (!sendLocked(input)) return {};
            }
            if (stdinCh.closed()) {
                (void)sendLocked(closeMessage);
                writeAll(options.outFd, "\r\nDisconnected.\r\n");
                return {};
            }
        }
        if (prompt && fds.size() > 4 && fds[4].revents) {
            prompt->drain();
            {
                std::lock_guard lock(writeMu);
                sendTerminalSize(*conn, options.inFd);
            }
            prompt = nullptr;
            shellReady = true;
        }
        if (fds[1].revents && (*winch)->take() && shellReady) {
            std::lock_guard lock(writeMu);
            sendTerminalSize(*conn, options.inFd);
        }
        if (fds[2].revents && (*stop)->take()) {
            (void)sendLocked(closeMessage);
            return {};
        }
        if (fds[3].revents) {
            if (auto err = sessionErr.get()) return std::unexpected(*err);
            return {};
        }
    }
}

}  // namespace vesk::cmd
