#include "emulator/remote_access.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "emulator/child_process.h"
#include "internal/connect/protocol.h"
#include "internal/util/file_io.h"

namespace vesk::emulator {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The first client message must arrive within this time; the deadline is lifted once auth
// succeeds.
constexpr std::chrono::seconds kAuthWait{30};
constexpr std::chrono::seconds kCloseWait{5};
// Poll timeout: a reader notices a stop request within about this long, and the noPongs stream
// writes at this pace.
constexpr int kPollMs = 100;
// A tunnel moves the far end's stream to the client in reads of this size.
constexpr std::size_t kTunnelPiece = 32 * 1024;

std::string dump(const json& j) {
    // Invalid UTF-8 is replaced instead of making dump throw, so raw shell output can always be
    // sent.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Used only in messages to the client, e.g. "VM not found".
const char* kindWord(RemoteKind kind) {
    switch (kind) {
        case RemoteKind::Workspace:
            return "workspace";
        case RemoteKind::Container:
            return "container";
        case RemoteKind::VM:
            return "VM";
    }
    return "resource";
}

std::optional<RemoteKind> kindFromPlural(std::string_view plural) {
    if (plural == "workspaces") return RemoteKind::Workspace;
    if (plural == "containers") return RemoteKind::Container;
    if (plural == "vms") return RemoteKind::VM;
    return std::nullopt;
}

std::optional<RemoteKind> kindFromWord(std::string_view word) {
    if (word == "workspace") return RemoteKind::Workspace;
    if (word == "container") return RemoteKind::Container;
    if (word == "vm") return RemoteKind::VM;
    return std::nullopt;
}

// /ws/<kind>/<id>/<endpoint>
struct Route {
    RemoteKind kind;
    std::string id;
    bool terminal;  // else ssh-proxy
};

std::optional<Route> parseRoute(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    // Splitting starts after the leading slash: "/ws/vms/abc/terminal" gives ws, vms, abc,
    // terminal. A trailing slash adds an empty fifth part, so that path is rejected.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (parts.size() != 4 || parts[0] != "ws" || parts[2].empty()) return std::nullopt;
    auto kind = kindFromPlural(parts[1]);
    if (!kind) return std::nullopt;
    if (parts[3] != "terminal" && parts[3] != "ssh-proxy") return std::nullopt;
    return Route{*kind, parts[2], parts[3] == "terminal"};
}

// The longest prefix of `data` that ends on a whole UTF-8 sequence; the rest waits for more.
std::size_t completeUtf8(std::string_view data) {
    std::size_t n = data.size();
    // Only three bytes back need checking, since the lead byte of a four-byte sequence with one
    // byte missing sits three bytes back.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(data[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t want = (c & 0xE0) == 0xC0   ? 2
                           : (c & 0xF0) == 0xE0 ? 3
                           : (c & 0xF8) == 0xF0 ? 4
                                                : 1;
        // If the data ends in E2 82, the first two bytes of a three-byte character, the lead is
        // two back and wants 3, so the result is n-2. A trailing ASCII byte gives n, and a lone
        // trailing lead byte as the whole buffer gives 0.
        return want > back ? n - back : n;
    }
    return n;
}

// Everything to `fd`; false when it cannot take it.
bool writeFd(int fd, std::string_view data) {
    // Loops because write may take part of the data; a write of 0 bytes counts as failure so the
    // loop cannot spin.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Waits until `fd` is readable or `stop` is set; reads what is there. 0 at the end of input.
ssize_t readWhenReady(int fd, char* buf, std::size_t size, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop) return 0;
        pollfd p{fd, POLLIN, 0};
        // A timeout only loops back, so stop is checked at least every kPollMs.
        int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        ssize_t n = ::read(fd, buf, size);
        // EAGAIN is retried as well, so a non-blocking fd just waits for the next poll.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

// A TCP connection to a numeric address; the returned Child owns the socket and no process.
Result<Child> connectTCP(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Numeric flags mean no name lookup: host must be a literal address, and only the first result
    // is tried.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return failf("{}:{}: {}", host, port, ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    Child socket(-1, ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return failf("socket: {}", errnoText(errno));
    if (::connect(socket.fd(), found->ai_addr, found->ai_addrlen) != 0)
        return failf("connect to {}:{}: {}", host, port, errnoText(errno));
    // SSH is interactive: keystrokes go out at once.
    int on = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

// message("error", "message", "x") gives {"type":"error","message":"x"}; an empty key leaves just
// the type.
json message(std::string_view type, std::string_view key = {}, std::string_view value = {}) {
    json j;
    j["type"] = type;
    if (!key.empty()) j[std::string(key)] = value;
    return j;
}

}  // namespace

// ---- Stand-in table ---------------------------------------------------------------------------

void StaticRemoteResources::add(RemoteKind kind, std::string id, std::string ownerUserID,
                                RemoteResource resource) {
    std::lock_guard lock(mu_);
    // An entry with the same kind and id is replaced whatever its owner, so adding again can
    // change the owner.
    std::erase_if(entries_, [&](const Entry& e) { return e.kind == kind && e.id == id; });
    entries_.push_back({kind, std::move(id), std::move(ownerUserID), std::move(resource)});
}

void StaticRemoteResources::clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
}

Result<std::optional<RemoteResource>> StaticRemoteResources::find(RemoteKind kind,
                                                                  const std::string& id,
                                                                  const Identity& caller) {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_)
        if (e.kind == kind && e.id == id && e.owner == caller.userID) return e.resource;
    return std::optional<RemoteResource>();
}

// ---- Faults -----------------------------------------------------------------------------------

Result<std::vector<WsFault>> parseWsFaults(std::string_view text) {
    // Parsed without exceptions; a single object is treated as a one-element list.
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("faults must be JSON");
    if (!j.is_array()) j = json::array({j});
    std::vector<WsFault> out;
    try {
        for (const auto& f : j) {
            if (!f.is_object()) return fail("a fault must be a JSON object");
            WsFault w;
            w.path = f.value("path", std::string("*"));
            // count -1 keeps the fault forever, since takeFault only counts down positive counts.
            w.count = f.value("count", 1);
            w.reject = f.value("reject", 0);
            // Replies and script messages are kept as compact JSON text and later sent verbatim.
            if (f.contains("authReply")) w.authReply = dump(f["authReply"]);
            if (f.contains("readyReply")) w.readyReply = dump(f["readyReply"]);
            for (const auto& m : f.value("script", json::array()))
                w.script.push_back(dump(m));
            w.delayMs = f.value("delayMs", 0);
            w.shell = f.value("shell", true);
            w.close = f.value("close", 0);
            w.drop = f.value("drop", false);
            w.noPongs = f.value("noPongs", false);
            // Checked after reading, so a zero count rejects the whole batch; no fault of a failed
            // batch is returned.
            if (w.count == 0 || w.count < -1) return fail("count must be positive, or -1");
            out.push_back(std::move(w));
        }
    } catch (const json::exception& e) {
        return fail(std::string("bad fault: ") + e.what());
    }
    return out;
}

// ---- Endpoints --------------------------------------------------------------------------------

struct RemoteAccess::Impl {
    Authenticator& auth;
    RemoteResources& resources;
    const Settings& settings;
    Sshd* sshd;
    Sandbox& sandbox;
    // Test-only resources, consulted before the real ones when hooks are on.
    StaticRemoteResources standIns;
    bool hooks = false;

    // Guards faults and journal; mutable so the const journal reader can lock it.
    mutable std::mutex mu;
    std::deque<WsFault> faults;
    std::vector<json> journal;

    Impl(Authenticator& a, RemoteResources& r, const Settings& s, Sshd* d, Sandbox& box)
        : auth(a), resources(r), settings(s), sshd(d), sandbox(box) {}

    std::optional<WsFault> takeFault(const std::string& path) {
        std::lock_guard lock(mu);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            // The first queued fault matching wins: "*" matches any path, otherwise the fault's
            // path must be a prefix of the request path.
            if (it->path != "*" && !path.starts_with(it->path)) continue;
            WsFault f = *it;
            // The copy is taken first, so a fault with count 2 serves two sessions and is then
            // erased.
            if (it->count > 0 && --it->count == 0) faults.erase(it);
            return f;
        }
        return std::nullopt;
    }

    void record(const std::string& path, std::string_view kind, std::string_view data,
                int code = 0) {
        if (!hooks) return;
        std::lock_guard lock(mu);
        // An entry looks like {"path":..., "kind":"text", "data":...}, with "code" only when
        // nonzero.
        json e = {{"path", path}, {"kind", kind}, {"data", data}};
        if (code != 0) e["code"] = code;
        journal.push_back(std::move(e));
    }

    // Reads one client message, journalled; fails like the connection's read.
    Result<net::WsMessage> readRecorded(net::WebSocket& ws, const std::string& path) {
        auto m = ws.read();
        if (!m) {
            // A failed read is journalled as a close only when the peer sent a close code.
            if (auto code = ws.closeCode()) record(path, "close", "", *code);
            return m;
        }
        record(path, m->type == net::WsMessageType::Text ? "text" : "binary", m->data);
        return m;
    }

    static void send(net::WebSocket& ws, const json& j) {
        (void)ws.write(net::WsMessageType::Text, dump(j) + "\n");
    }
    static void sendRaw(net::WebSocket& ws, const std::string& text) {
        (void)ws.write(net::WsMessageType::Text, text + "\n");
    }
    static void closeNormally(net::WebSocket& ws) {
        (void)ws.close(net::kCloseNormal, "", Clock::now() + kCloseWait);
    }

    // The handshake; the caller's identity once "auth" was accepted.
    std::optional<Identity> authenticate(net::WebSocket& ws, const std::string& path,
                                         const std::optional<WsFault>& fault) {
        ws.setReadDeadline(Clock::now() + kAuthWait);
        auto first = readRecorded(ws, path);
        if (!first) return std::nullopt;
        json j = json::parse(first->data, nullptr, false);
        if (!j.is_object() || j.value("type", json()) != "auth") {
            send(ws, message("auth_error", "message", "expected an auth message"));
            closeNormally(ws);
            return std::nullopt;
        }
        net::Headers headers;
        // A non-empty api_key wins; an empty or missing one falls back to token.
        if (auto key = j.find("api_key"); key != j.end() && key->is_string() && !key->empty())
            headers.set("X-Api-Key", key->get<std::string>());
        else if (auto token = j.find("token"); token != j.end() && token->is_string())
            headers.set("Authorization", "Bearer " + token->get<std::string>());
        // Credentials are checked even when a fault replaces the reply, and the fault's reply is
        // sent whatever the outcome.
        auto who = auth.authenticate(headers);
        if (fault && !fault->authReply.empty()) {
            sendRaw(ws, fault->authReply);
            closeNormally(ws);
            return std::nullopt;
        }
        if (!who) {
            send(ws, message("auth_error", "message", "invalid credentials"));
            closeNormally(ws);
            return std::nullopt;
        }
        send(ws, message("auth_success"));
        // Lifted so an idle session is not cut later by the handshake deadline.
        ws.setReadDeadline(WebSocket::TimePoint::max());
        return *who;
    }

    using WebSocket = net::WebSocket;

    Result<std::optional<RemoteResource>> findResource(const Route& route, const Identity& who) {
        if (hooks) {
            auto standIn = standIns.find(route.kind, route.id, who);
            if (!standIn) return standIn;
            if (*standIn) return standIn;
        }
        return resources.find(route.kind, route.id, who);
    }

    // After "auth_success": "error" when the resource cannot be reached, else the resource.
    std::optional<RemoteResource> resourceOrError(WebSocket& ws, const Route& route,
                                                  const Identity& who) {
        auto found = findResource(route, who);
        std::string problem;
        // A stopped VM with an empty status reads "VM is not running (status: stopped)".
        if (!found)
            problem = found.error().message();
        else if (!*found)
            problem = fmt::format("{} not found", kindWord(route.kind));
        else if (!(*found)->running)
            problem = fmt::format("{} is not running (status: {})", kindWord(route.kind),
                                  (*found)->status.empty() ? "stopped" : (*found)->status);
        if (problem.empty()) return **found;
        send(ws, message("error", "message", problem));
        closeNormally(ws);
        return std::nullopt;
    }

    // Sends "ready" (or the fault's reply) and the fault's script; false when the session
    // ends there.
    bool ready(WebSocket& ws, const std::optional<WsFault>& fault) {
        // A readyReply takes the place of "ready" and always ends the session.
        if (fault && !fault->readyReply.empty()) {
            sendRaw(ws, fault->readyReply);
            closeNormally(ws);
            return false;
        }
        send(ws, message("ready"));
        if (!fault) return true;
        // The fault's steps run in order: delay, script, then at most one of close, drop or
        // noPongs, since each ends the session.
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        for (const auto& m : fault->script)
            sendRaw(ws, m);
        if (fault->close != 0) {
            (void)ws.close(static_cast<std::uint16_t>(fault->close), "", Clock::now() + kCloseWait);
            return false;
        }
        if (fault->drop) {
            ws.drop();
            return false;
        }
        if (fault->noPongs) {
            // Never read again, so the client's pings go unanswered; output keeps coming.
            while (ws.write(net::WsMessageType::Text, dump(message("output", "data", "."))))
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            return false;
        }
        return true;
    }

    // Records what the client sends until it goes away.
    void listen(WebSocket& ws, const std::string& path) {
        // Used when a fault skips the shell: the client's messages are still journalled.
        while (readRecorded(ws, path)) {
        }
    }

    // The resource's shell, in the sandbox; it keeps the terminal as its controlling one.
    Result<ChildSpec> shellSpec(const Route& route, const RemoteResource& r) {
        // A VM prompt shows user@name; others show the name, or the id when the name is empty.
        std::string prompt = route.kind == RemoteKind::VM
                                 ? fmt::format("\\u@{}:\\w\\$ ", r.name)
                                 : fmt::format("{}:\\w\\$ ", r.name.empty() ? route.id : r.name);
        const char* path = std::getenv("PATH");
        // With --noprofile and --norc the prompt and environment come only from the variables
        // below; PATH is inherited when set.
        auto shell = sandbox.wrap({"/bin/bash", {"--noprofile", "--norc", "-i"}},
                                  Confinement{r.directory, "", {}, r.internet, false});
        if (!shell) return std::unexpected(shell.error());
        return ChildSpec{shell->program,
                         shell->args,
                         {"PATH=" + std::string(path ? path : "/usr/local/bin:/usr/bin:/bin"),
                          "HOME=" + r.directory, "TERM=xterm-256color", "LANG=C.UTF-8",
                          "PS1=" + prompt, "SHELL=/bin/bash"},
                         r.directory};
    }

    void terminal(WebSocket& ws, const std::string& path, const Route& route,
                  const RemoteResource& r, const std::optional<WsFault>& fault) {
        if (fault && !fault->shell) {
            if (ready(ws, fault)) listen(ws, path);
            return;
        }
        std::error_code ec;
        // Failures are ignored here; the directory serves as HOME and working directory.
        std::filesystem::create_directories(r.directory, ec);
        auto spec = shellSpec(route, r);
        // The terminal starts at 80 columns by 24 rows until the client sends a resize.
        auto shell =
            spec ? startOnPty(*spec, 80, 24) : Result<Child>(std::unexpected(spec.error()));
        if (!shell) {
            send(ws, message("error", "message",
                             "cannot start a shell: " + connect::errorMessage(shell.error())));
            closeNormally(ws);
            return;
        }
        // The shell is started before "ready", so a start failure reaches the client as an error
        // instead.
        if (!ready(ws, fault)) return;

        std::atomic<bool> stop{false};
        const int master = shell->fd();
        // Shell output to the client; the shell's end closes the session normally.
        std::thread output([&] {
            char buf[4096];
            std::string pending;
            for (;;) {
                ssize_t n = readWhenReady(master, buf, sizeof buf, stop);
                if (n <= 0) break;
                pending.append(buf, static_cast<std::size_t>(n));
                std::size_t whole = completeUtf8(pending);
                if (whole == 0) continue;
                std::string data = pending.substr(0, whole);
                pending.erase(0, whole);
                if (!ws.write(net::WsMessageType::Text,
                              dump(message("output", "data", data)) + "\n"))
                    break;
            }
            if (!stop) closeNormally(ws);
        });
        for (;;) {
            auto m = readRecorded(ws, path);
            if (!m) break;
            json j = json::parse(m->data, nullptr, false);
            // Messages that are not JSON objects are skipped without ending the session.
            if (!j.is_object()) continue;
            std::string type = j.value("type", std::string());
            if (type == "input") {
                if (auto d = j.find("data"); d != j.end() && d->is_string())
                    writeFd(master, d->get<std::string>());
            } else if (type == "resize") {
                winsize size{};
                // Missing cols or rows become 0 in the window size.
                size.ws_col = static_cast<unsigned short>(j.value("cols", 0));
                size.ws_row = static_cast<unsigned short>(j.value("rows", 0));
                ::ioctl(master, TIOCSWINSZ, &size);
            } else if (type == "close") {
                break;
            }
        }
        // The output thread uses ws and master by reference, so it is joined before the shell is
        // stopped and the connection dropped.
        stop = true;
        output.join();
        shell->stop();
        ws.drop();
    }

    // The far end of a tunnel: an sshd of its own, or a connection to the tunnel target.
    struct TunnelEnd {
        std::unique_ptr<Sshd::Session> session;
        Child target;
        // Only one of the two is set; a session takes precedence.
        int fd() const { return session ? session->fd() : target.fd(); }
    };

    Result<TunnelEnd> openTunnelEnd(const RemoteResource& r) {
        TunnelEnd end;
        // A configured target host overrides the built-in sshd.
        if (!settings.tunnelTargetHost.empty()) {
            auto target = connectTCP(settings.tunnelTargetHost, settings.tunnelTargetPort);
            if (!target) return failWrap("cannot reach the tunnel target", target.error());
            end.target = std::move(*target);
            return end;
        }
        if (!sshd) return fail("SSH is not available on this platform");
        auto session = sshd->startSession(r.authorizedKeys, r.directory, r.internet);
        if (!session) return std::unexpected(session.error());
        end.session = std::move(*session);
        return end;
    }

    void sshProxy(WebSocket& ws, const std::string& path, const RemoteResource& r,
                  const std::optional<WsFault>& fault) {
        if (fault && !fault->shell) {
            if (ready(ws, fault)) listen(ws, path);
            return;
        }
        auto end = openTunnelEnd(r);
        if (!end) {
            send(ws, message("error", "message", end.error().message()));
            closeNormally(ws);
            return;
        }
        if (!ready(ws, fault)) return;

        const int fd = end->fd();
        // Both ways on the connection's I/O thread; the far end's end closes the tunnel normally.
        std::string pending;
        (void)ws.relay(
            fd, kTunnelPiece, kCloseWait, [&](std::string_view data, const net::WsPiece& piece) {
                if (!hooks) return true;
                pending.append(data);
                if (piece.last) {
                    record(path, piece.type == net::WsMessageType::Text ? "text" : "binary",
                           pending);
                    pending.clear();
                }
                return true;
            });
        if (auto code = ws.closeCode()) record(path, "close", "", *code);
        // The client is done: the far end sees the end of its input and finishes.
        ::shutdown(fd, SHUT_WR);
        end->session.reset();
        // The session is released and the target stopped before the connection is dropped.
        end->target.stop();
        ws.drop();
    }

    void handle(HttpExchange& ex) {
        const std::string path = ex.path();
        auto route = parseRoute(path);
        // Paths are checked before a fault is taken, so malformed paths never use up faults.
        if (!route) {
            (void)ex.respond(404, "text/plain; charset=utf-8", "404 page not found\n");
            return;
        }
        std::optional<WsFault> fault = hooks ? takeFault(path) : std::nullopt;
        // A reject fault answers with a plain HTTP status instead of upgrading.
        if (fault && fault->reject != 0) {
            (void)ex.respond(fault->reject, "text/plain; charset=utf-8", "refused\n");
            return;
        }
        auto upgraded = ex.upgradeWebSocket();
        if (!upgraded) return;
        WebSocket& ws = **upgraded;
        auto who = authenticate(ws, path, fault);
        if (!who) return;
        auto resource = resourceOrError(ws, *route, *who);
        if (!resource) return;
        if (route->terminal)
            terminal(ws, path, *route, *resource, fault);
        else
            sshProxy(ws, path, *resource, fault);
    }

    void mountHooks(HttpServer& server) {
        auto respondJSON = [](HttpExchange& ex, int status, const json& body) {
            (void)ex.respond(status, "application/json", dump(body));
        };
        server.route("/__emulator/ws-faults", [this, respondJSON](HttpExchange& ex) {
            if (ex.method() == "DELETE") {
                std::lock_guard lock(mu);
                faults.clear();
                return respondJSON(ex, 200, json::object());
            }
            if (ex.method() != "POST") return respondJSON(ex, 405, {{"error", "use POST"}});
            auto body = ex.readAllBody(1 << 20);
            if (!body) return respondJSON(ex, 400, {{"error", body.error().message()}});
            // Parsed before locking, and a batch is queued only when every fault in it parses.
            auto parsed = parseWsFaults(*body);
            if (!parsed) return respondJSON(ex, 400, {{"error", parsed.error().message()}});
            std::lock_guard lock(mu);
            for (auto& f : *parsed)
                faults.push_back(std::move(f));
            respondJSON(ex, 200, json::object());
        });
        server.route("/__emulator/ws-journal", [this, respondJSON](HttpExchange& ex) {
            std::lock_guard lock(mu);
            if (ex.method() == "DELETE") {
                journal.clear();
                return respondJSON(ex, 200, json::object());
            }
            respondJSON(ex, 200, json(journal));
        });
        server.route("/__emulator/remote-resources", [this, respondJSON](HttpExchange& ex) {
            if (ex.method() == "DELETE") {
                standIns.clear();
                return respondJSON(ex, 200, json::object());
            }
            if (ex.method() != "POST") return respondJSON(ex, 405, {{"error", "use POST"}});
            auto body = ex.readAllBody(1 << 20);
            if (!body) return respondJSON(ex, 400, {{"error", body.error().message()}});
            json j = json::parse(*body, nullptr, false);
            auto kind = j.is_object() ? kindFromWord(j.value("kind", "")) : std::nullopt;
            std::string id = j.is_object() ? j.value("id", "") : "";
            std::string email = j.is_object() ? j.value("email", "") : "";
            // Identifiers become directory names: keep them to plain characters.
            bool plainID = !id.empty() &&
                           id.find_first_not_of(
                               "abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789-_.") == std::string::npos &&
                           id != "." && id != "..";
            if (!kind || !plainID || email.empty())
                return respondJSON(ex, 400, {{"error", "want kind, a plain id and email"}});
            auto user = userIDByEmail ? userIDByEmail(email) : std::nullopt;
            if (!user) return respondJSON(ex, 404, {{"error", "user not found"}});
            RemoteResource r;
            r.name = j.value("name", id);
            r.running = j.value("running", true);
            r.internet = j.value("internet", true);
            r.status = j.value("status", r.running ? "running" : "stopped");
            // Kind "vm" with id "box1" gives <dataDir>/remote/vm/box1; kind is one of the three
            // words kindFromWord accepts.
            r.directory =
                (std::filesystem::path(settings.dataDir) / "remote" / j.value("kind", "") / id)
                    .string();
            for (const auto& k : j.value("authorized_keys", json::array()))
                if (k.is_string()) r.authorizedKeys.push_back(k.get<std::string>());
            std::error_code ec;
            std::filesystem::create_directories(r.directory, ec);
            standIns.add(*kind, id, *user, r);
            respondJSON(ex, 200, {{"directory", r.directory}});
        });
    }

    // Empty until setUserLookup is called.
    std::function<std::optional<std::string>(const std::string&)> userIDByEmail;
};

RemoteAccess::RemoteAccess(Authenticator& auth, RemoteResources& resources,
                           const Settings& settings, Sshd* sshd, Sandbox& sandbox)
    : impl_(std::make_unique<Impl>(auth, resources, settings, sshd, sandbox)) {}

RemoteAccess::~RemoteAccess() = default;

void RemoteAccess::mount(HttpServer& server) {
    // Decided at mount: without test hooks, faults are never taken and nothing is journalled.
    impl_->hooks = server.testHooks() != nullptr;
    server.route("/ws/", [this](HttpExchange& ex) { impl_->handle(ex); });
    if (impl_->hooks) impl_->mountHooks(server);
}

void RemoteAccess::setUserLookup(
    std::function<std::optional<std::string>(const std::string& email)> lookup) {
    impl_->userIDByEmail = std::move(lookup);
}

void RemoteAccess::addFault(WsFault fault) {
    // Shares the queue with the POST route, so faults added both ways are matched in insertion
    // order.
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back(std::move(fault));
}

std::string RemoteAccess::journalJSON() const {
    std::lock_guard lock(impl_->mu);
    // The journal is serialized under the lock, so a concurrent record cannot change it mid-dump.
    return dump(json(impl_->journal));
}

}  // namespace vesk::emulator
