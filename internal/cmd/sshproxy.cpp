#include "internal/cmd/sshproxy.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/cmd/session_dial.h"

namespace vesk::cmd {

const SSHProxyTarget SSHProxyTargetWorkspace{"workspace", "/ws/workspaces/%s/ssh-proxy"};
const SSHProxyTarget SSHProxyTargetContainer{"container", "/ws/containers/%s/ssh-proxy"};
const SSHProxyTarget SSHProxyTargetVM{"vm", "/ws/vms/%s/ssh-proxy"};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kUplinkRead = 32 * 1024;
constexpr std::size_t kDownlinkPiece = 32 * 1024;
// Reads of standard input that may wait to be written while the next read goes on.
constexpr std::size_t kUplinkAhead = 4;
// How long the closing handshake may take once standard input has ended.
constexpr std::chrono::seconds kCloseWait{10};

// Standard input to binary messages, one per read; a close frame (1000) when input ends.
void uplink(net::WebSocket& conn, std::mutex& writeMu, SessionDone& done, int fd) {
    auto sent = conn.writeEach(kUplinkRead, kUplinkAhead,
                               [fd](char* buffer, std::size_t size) -> std::ptrdiff_t {
                                   for (;;) {
                                       ssize_t n = ::read(fd, buffer, size);
                                       if (n < 0 && errno == EINTR) continue;
                                       return n;
                                   }
                               });
    if (sent) {
        std::lock_guard lock(writeMu);
        (void)conn.close(net::kCloseNormal, "", Clock::now() + kCloseWait);
    }
    done.raise();
}

// Every data message, text or binary, to standard output as its pieces arrive. The writes
// happen on the connection's I/O thread: ssh always reads what its ProxyCommand writes, so they
// never wait on this connection.
void downlink(net::WebSocket& conn, SessionDone& done, int fd) {
    (void)conn.readEach(kDownlinkPiece, [fd](std::string_view data, const net::WsPiece&) {
        while (!data.empty()) {
            ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    });
    done.raise();
}

}  // namespace

Result<void> runSSHProxy(App& app, const SSHProxyTarget& target, const std::string& resourceID,
                         const SSHProxyOptions& options) {
    auto loaded = loadedConfig(app);
    if (!loaded) return std::unexpected(loaded.error());
    config::Config* cfg = *loaded;
    // A reader that goes away (ssh closing its end) shows as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    auto dialed = dialEndpoint(*cfg, target.Service, target.PathFormat, resourceID);
    if (!dialed) return std::unexpected(dialed.error());
    std::shared_ptr<net::WebSocket> conn = std::move(*dialed);
    if (auto r = authenticate(*conn, *cfg); !r) {
        conn->drop();
        return failWrap("authentication failed", r.error());
    }
    if (auto r = waitForReady(*conn); !r) {
        conn->drop();
        return failWrap("waiting for ready", r.error());
    }
    keepReadDeadlineWithPongs(*conn, options.pongWait);

    // The uplink may stay blocked in its read of standard input after the tunnel has ended
    // (ssh keeps our input open until we exit), so the tasks own what they use and are not
    // waited for; the process ends right after this returns.
    struct Shared {
        std::shared_ptr<net::WebSocket> conn;
        SessionDone done;
        std::mutex writeMu;
    };
    auto shared = std::make_shared<Shared>();
    shared->conn = conn;
    std::thread([shared, interval = options.pingInterval] {
        runPingTask(*shared->conn, shared->writeMu, shared->done, interval);
    }).detach();
    std::thread([shared, fd = options.inFd] {
        uplink(*shared->conn, shared->writeMu, shared->done, fd);
    }).detach();
    std::thread downlinkTask(
        [shared, fd = options.outFd] { downlink(*shared->conn, shared->done, fd); });

    while (!shared->done.waitFor(std::chrono::hours(1))) {
    }
    conn->drop();
    // The downlink ends at once when the connection is dropped; everything it received is out.
    downlinkTask.join();
    return {};
}

Result<void> runProxyCommand(App& app, const ProxyCommandKind& kind, const std::string& host) {
    if (host.size() < kind.suffix.size() || !host.ends_with(kind.suffix))
        return failf("invalid host: {} (expected <name>{})", host, kind.suffix);
    std::string name = host.substr(0, host.size() - kind.suffix.size());
    auto id = kind.resolve(app, name);
    if (!id) return failf("{} not found: {}", kind.kind, name);
    return runSSHProxy(app, kind.target, *id);
}

}  // namespace vesk::cmd
