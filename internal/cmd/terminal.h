// Interactive terminal sessions over WebSocket (workspace ssh, container shell, vm console), and
// the pieces they share with the SSH tunnel: the URL rule, dialling, the JSON handshake, the
// keep-alive and the one-shot "session over" signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/cmd/app.h"
#include "internal/config/config.h"
#include "internal/net/websocket.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// The protocol's one message record, both ways.
struct terminalMessage {
    std::string Type;
    std::string Data;
    std::string Token;
    std::string APIKey;
    int Cols = 0;
    int Rows = 0;
    std::string Message;
    std::string UserID;
};

// One JSON object and a line feed; empty keys are left out; bytes that are not UTF-8 become
// U+FFFD.
std::string encodeTerminalMessage(const terminalMessage& m);
// A received message; JSON null reads as an empty message.
Result<terminalMessage> decodeTerminalMessage(std::string_view text);

// Where a kind of resource has its terminal: the service whose base URL is used and the path,
// with one %s for the resource's ID.
struct TerminalTarget {
    std::string Service;
    std::string PathFormat;
};

extern const TerminalTarget TerminalTargetWorkspace;
extern const TerminalTarget TerminalTargetContainer;
extern const TerminalTarget TerminalTargetVM;

// What tests change; the defaults are what the program uses.
struct TerminalSessionOptions {
    int inFd = 0;
    int outFd = 1;
    int errFd = 2;
    // Read deadline after the handshake, renewed by every pong.
    std::chrono::milliseconds pongWait{60000};
    std::chrono::milliseconds pingInterval{30000};
};

// Runs one whole session: dial, handshake, raw mode, relay until the user detaches (Ctrl+]),
// SIGINT/SIGTERM, or the server ends it. No error for a detach, a signal, a normal close by the
// server, or a failed input or ping write.
Result<void> runGenericTerminalSession(App& app, const TerminalTarget& target,
                                       const std::string& resourceID,
                                       const TerminalSessionOptions& options = {});
// The same for a workspace.
Result<void> runTerminalSession(App& app, const std::string& workspaceID);

// ---- Shared with the SSH tunnel -------------------------------------------------------------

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

// The two handshake steps: "auth" with the stored API key (or else the access token), then the
// server's "ready".
Result<void> authenticate(net::WebSocket& conn, const config::Config& cfg);
Result<void> waitForReady(net::WebSocket& conn);

// Reads fail `wait` after the last pong (or from now, until the first one).
void keepReadDeadlineWithPongs(net::WebSocket& conn, std::chrono::milliseconds wait);

// A one-shot signal: raised once, never lowered. Threads wait on it; a poll loop watches fd().
class SessionDone {
  public:
    SessionDone();
    ~SessionDone();
    SessionDone(const SessionDone&) = delete;
    SessionDone& operator=(const SessionDone&) = delete;

    // Raises it; later calls do nothing.
    void raise();
    bool raised() const { return raised_.load(); }
    // Waits up to `timeout`; true when raised.
    bool waitFor(std::chrono::milliseconds timeout);
    // Readable once raised.
    int fd() const { return pipe_[0]; }

  private:
    std::atomic<bool> raised_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    int pipe_[2] = {-1, -1};
};

// The keep-alive task: every `interval`, under `writeMu`, a ping with a 10 s write deadline.
// A failed ping raises `done`; the task ends when `done` is raised.
void runPingTask(net::WebSocket& conn, std::mutex& writeMu, SessionDone& done,
                 std::chrono::milliseconds interval);

}  // namespace vesk::cmd
