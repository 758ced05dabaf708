// The WebSocket under a terminal session or an SSH tunnel: the URL rule, dialling, the JSON
// handshake, the keep-alive, and the one-shot "session over" signal their tasks share.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/cmd/terminal_message.h"
#include "internal/config/config.h"
#include "internal/net/websocket.h"
#include "internal/term/wake_pipe.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// The service's base URL with http:// and https:// turned into ws:// and wss:// (every
// occurrence), followed by the path with the ID; "invalid websocket URL: %w" when it does not
// parse.
Result<std::string> webSocketURL(const config::Config& cfg, const std::string& service,
                                 const std::string& pathFormat, const std::string& resourceID);

// Dials the endpoint: "failed to connect (%s): %w" with the HTTP status when the server refused
// the upgrade, "failed to connect: %w" otherwise.
Result<std::unique_ptr<net::WebSocket>> dialEndpoint(const config::Config& cfg,
                                                     const std::string& service,
                                                     const std::string& pathFormat,
                                                     const std::string& resourceID);

// One message as a text frame; the next message read and decoded.
Result<void> sendMessage(net::WebSocket& conn, const TerminalMessage& m);
Result<TerminalMessage> receiveMessage(net::WebSocket& conn);

// The two handshake steps: "auth" with the stored API key (or else the access token), then the
// server's "ready".
Result<void> authenticate(net::WebSocket& conn, const config::Config& cfg);
Result<void> waitForReady(net::WebSocket& conn);

// Reads fail `wait` after the last pong (or from now, until the first one).
void keepReadDeadlineWithPongs(net::WebSocket& conn, std::chrono::milliseconds wait);

// A one-shot signal: raised once, never lowered. Threads wait on it; a poll loop watches fd().
class SessionDone {
  public:
    // Raises it; later calls do nothing.
    void raise();
    bool raised() const { return raised_.load(); }
    // Waits up to `timeout`; true when raised.
    bool waitFor(std::chrono::milliseconds timeout);
    // Readable once raised.
    int fd() const { return wake_.fd(); }
    // The errno of a descriptor that could not be made, 0 when fd() works.
    int error() const { return wake_.error(); }

  private:
    std::atomic<bool> raised_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    term::WakePipe wake_;
};

// The keep-alive task: every `interval`, under `writeMu`, a ping with a 10 s write deadline.
// A failed ping raises `done`; the task ends when `done` is raised.
void runPingTask(net::WebSocket& conn, std::mutex& writeMu, SessionDone& done,
                 std::chrono::milliseconds interval);

}  // namespace vesk::cmd
