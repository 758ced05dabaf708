/*
 * Builds a WebSocket URL from a service endpoint, dials it, and runs the two-step JSON handshake
 * (auth, then ready), each reply read under a 30 s deadline. After the handshake,
 * keepReadDeadlineWithPongs pushes the read deadline forward on every pong, while runPingTask
 * sends pings under the caller's write mutex so they never interleave with other frames.
 * SessionDone ties the tasks together: the first raise wakes both condition-variable waiters and
 * the wake pipe, and a failed ping raises it.
 */
#include "internal/cmd/session_dial.h"

#include <fmt/format.h>

namespace vesk::cmd {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The dial and each handshake reply are bounded, so a silent server cannot hang the command.
constexpr milliseconds kHandshakeReplyWait{30000};
constexpr std::chrono::seconds kPingWriteWait{10};

}  // namespace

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
    // Only the first "%s" is replaced: "/ws/vms/%s/ssh-proxy" with "abc" gives
    // "/ws/vms/abc/ssh-proxy"; a format without "%s" is used unchanged.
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
        // A non-empty status means the server answered the upgrade request with an HTTP status,
        // which is then shown in the message.
        if (!conn.error().status.empty())
            return failWrap(fmt::format("failed to connect ({})", conn.error().status),
                            conn.error().cause);
        return failWrap("failed to connect", conn.error().cause);
    }
    return std::move(*conn);
}

Result<void> sendMessage(net::WebSocket& conn, const TerminalMessage& m) {
    return conn.write(net::WsMessageType::Text, encodeTerminalMessage(m));
}

Result<TerminalMessage> receiveMessage(net::WebSocket& conn) {
    auto message = conn.read();
    if (!message) return std::unexpected(message.error());
    return decodeTerminalMessage(message->data);
}

Result<void> authenticate(net::WebSocket& conn, const config::Config& cfg) {
    TerminalMessage auth;
    auth.Type = "auth";
    // The API key wins when both are set; with neither, the message carries an empty token.
    if (!cfg.Auth.APIKey.empty())
        auth.APIKey = cfg.Auth.APIKey;
    else
        auth.Token = cfg.Auth.AccessToken;
    if (auto sent = sendMessage(conn, auth); !sent)
        return failWrap("failed to send auth", sent.error());
    // The deadline is set after the send, so only the wait for the reply is bounded.
    conn.setReadDeadline(Clock::now() + kHandshakeReplyWait);
    auto reply = receiveMessage(conn);
    if (!reply) return failWrap("failed to read auth response", reply.error());
    if (reply->Type == "auth_success") return {};
    if (reply->Type == "auth_error") return failf("authentication failed: {}", reply->Message);
    return failf("unexpected auth response: {}", reply->Type);
}

Result<void> waitForReady(net::WebSocket& conn) {
    conn.setReadDeadline(Clock::now() + kHandshakeReplyWait);
    auto reply = receiveMessage(conn);
    if (!reply) return failWrap("failed to read ready message", reply.error());
    if (reply->Type == "ready") return {};
    if (reply->Type == "error") return failf("server error: {}", reply->Message);
    return failf("unexpected message type={}: {}", reply->Type, reply->Message);
}

// The pong handler holds a reference to conn, so the connection must outlive any pong it can still
// receive.
void keepReadDeadlineWithPongs(net::WebSocket& conn, milliseconds wait) {
    conn.setReadDeadline(Clock::now() + wait);
    conn.setPongHandler(
        [&conn, wait](std::string_view) { conn.setReadDeadline(Clock::now() + wait); });
}

void SessionDone::raise() {
    std::lock_guard lock(mu_);
    // The exchange under the mutex lets only the first call notify; holding the lock keeps a
    // waiter from checking the flag and then missing the wakeup.
    if (raised_.exchange(true)) return;
    wake_.notify();
    cv_.notify_all();
}

bool SessionDone::waitFor(milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Returns at once when already raised; the predicate also absorbs spurious wakeups.
    return cv_.wait_for(lock, timeout, [this] { return raised_.load(); });
}

void runPingTask(net::WebSocket& conn, std::mutex& writeMu, SessionDone& done,
                 milliseconds interval) {
    // Deadlines advance by a fixed interval from the start, so time spent pinging does not add
    // drift: with a 30 s interval, pings fall due at 30 s, 60 s, 90 s.
    auto next = Clock::now() + interval;
    for (;;) {
        auto left = std::chrono::duration_cast<milliseconds>(next - Clock::now());
        if (left.count() > 0 && done.waitFor(left)) return;
        // Covers a deadline already past, where the wait above is skipped.
        if (done.raised()) return;
        next += interval;
        std::lock_guard lock(writeMu);
        if (!conn.ping("", Clock::now() + kPingWriteWait)) {
            done.raise();
            return;
        }
    }
}

}  // namespace vesk::cmd
