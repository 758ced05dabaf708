// The emulator's HTTP server and Connect endpoint, driven in-process by the real Connect client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "emulator/connect_endpoint.h"
#include "emulator/host_check.h"
#include "emulator/http_server.h"
#include "emulator/server_limits.h"
#include "emulator/test_hooks.h"
#include "google/protobuf/empty.pb.h"
#include "google/protobuf/timestamp.pb.h"
#include "internal/connect/client.h"
#include "internal/connect/handler.h"
#include "internal/connect/protocol.h"
#include "internal/net/http_client.h"

namespace vesk::emulator {
namespace {

using google::protobuf::Empty;
using google::protobuf::Timestamp;
using Clock = std::chrono::steady_clock;

// A message that is just its bytes: lets routes send payloads of any size or shape.
struct Blob {
    std::string bytes;
    // Takes any bytes and never fails, so a Blob request always decodes and Echo returns exactly
    // what was sent.
    bool ParseFromArray(const void* data, int size) {
        bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
        return true;
    }
    bool ParseFromString(const std::string& s) {
        bytes = s;
        return true;
    }
    // The serialized form is the raw bytes, so a reply's payload equals the Blob's contents before
    // any compression.
    std::string SerializeAsString() const { return bytes; }
    std::string GetTypeName() const { return "test.Blob"; }
};

// Sets only the seconds; nanos stays 0 unless the caller sets it, as tick does.
Timestamp ts(int64_t seconds) {
    Timestamp t;
    t.set_seconds(seconds);
    return t;
}

class TokenAuth : public Authenticator {
  public:
    // Only /test.v1.Clock/Public skips authentication. Every other procedure goes through
    // authenticate.
    bool isPublic(std::string_view procedure) const override {
        return procedure == "/test.v1.Clock/Public";
    }
    Result<Identity> authenticate(const net::Headers& headers) override {
        // Only the exact header value "Bearer good" passes, and it yields a fixed identity with
        // user ID u1. Anything else, including a missing header, is Unauthenticated "invalid
        // token".
        if (headers.get("Authorization") == "Bearer good") return Identity{"u1", "ann@example.com"};
        return std::unexpected(connect::rpcError(connect::kUnauthenticated, "invalid token"));
    }
};

class Bearer : public connect::Interceptor {
  public:
    void beforeCall(std::string_view, net::Headers& headers) override {
        // Sets the token on every call of a client built with this interceptor. The fixture's
        // anonymous client has none.
        headers.set("Authorization", "Bearer good");
    }
};

// A connection to the server whose reads give up after a few seconds, so that a server that
// never answers fails the test instead of hanging it.
int dial(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed connect the socket is closed and -1 is returned, which callers assert against.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send(int fd, std::string_view text) {
    (void)!::write(fd, text.data(), text.size());
}

// What arrives until the server closes the connection (or `until` shows up); "<timeout>" is
// appended when the server neither answers nor closes.
std::string receive(int fd, std::string_view until = {}) {
    std::string out;
    char buf[4096];
    for (;;) {
        // read returns 0 when the server closes and a negative value on error, including the
        // SO_RCVTIMEO timeout set by dial.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) return out + "<timeout>";
        out.append(buf, static_cast<std::size_t>(n));
        // The marker is searched in the accumulated text, so it is found even when it arrives
        // split across two reads.
        if (!until.empty() && out.find(until) != std::string::npos) return out;
    }
}

// An HTTP exchange on a plain socket, for what the client hides: compression on the wire,
// several requests on one connection. Reads until the server closes.
std::string rawExchange(uint16_t port, const std::string& request) {
    int fd = dial(port);
    // Returns an empty reply when the connection cannot be made.
    if (fd < 0) return "";
    send(fd, request);
    std::string out = receive(fd);
    ::close(fd);
    return out;
}

// Sets the server limits for one test and puts the previous ones back.
class LimitsScope {
  public:
    // serverLimits() is one process-wide object. The previous value is copied on construction and
    // put back on destruction, and copying is deleted so the restore happens exactly once.
    explicit LimitsScope(ServerLimits limits) : saved_(serverLimits()) {
        serverLimits() = std::move(limits);
    }
    ~LimitsScope() { serverLimits() = saved_; }
    LimitsScope(const LimitsScope&) = delete;
    LimitsScope& operator=(const LimitsScope&) = delete;

  private:
    ServerLimits saved_;
};

// The raw exchanges below name the host "x".
ServerLimits answeringX() {
    ServerLimits limits;
    // Lets the Host name "x" pass the host check. MisdirectedRequestsAreRefused shows that other
    // names are answered with 421.
    limits.publicHosts = {"x"};
    return limits;
}

// Decodes a well-formed chunked body. For "3\r\nabc\r\n0\r\n\r\n": eol is 1 and n is 3, "abc" is
// appended, and 1+2+3+2 = 8 bytes are dropped. That leaves "0\r\n\r\n", whose size 0 ends the
// loop.
std::string unchunk(std::string_view body) {
    std::string out;
    while (!body.empty()) {
        auto eol = body.find("\r\n");
        std::size_t n = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
        if (n == 0) break;
        out.append(body.substr(eol + 2, n));
        body.remove_prefix(eol + 2 + n + 2);
    }
    return out;
}

class ConnectServerTest : public ::testing::Test {
  protected:
    // All routes are registered and the hooks are mounted before start. The Connect handler gets
    // &hooks, which it uses for the journal and the injected faults.
    void SetUp() override {
        router.addUnary<Timestamp, Timestamp>(
            "/test.v1.Clock/Next", [this](connect::CallContext& ctx, const Timestamp& t) {
                // The handler runs on a server thread, so the context is copied into seen under
                // mu, and tests read it under the same lock.
                std::lock_guard lock(mu);
                seen = ctx;
                return Result<Timestamp>(ts(t.seconds() + 1));
            });
        router.addUnary<Empty, Timestamp>(
            "/test.v1.Clock/Public",
            [](connect::CallContext&, const Empty&) { return Result<Timestamp>(ts(7)); });
        router.addUnary<Empty, Empty>(
            "/test.v1.Clock/Missing", [](connect::CallContext&, const Empty&) -> Result<Empty> {
                return std::unexpected(connect::rpcError(connect::kNotFound, "no such clock"));
            });
        // Replies with as many bytes as the request's seconds say (0xff bytes do not decode
        // as a Timestamp).
        router.addUnary<Timestamp, Blob>("/test.v1.Clock/Bytes", [](connect::CallContext&,
                                                                    const Timestamp& t) {
            // For example, seconds 3 gives three 0xff bytes. The server answers 200, but the
            // client cannot decode them as a Timestamp.
            return Result<Blob>(Blob{std::string(static_cast<std::size_t>(t.seconds()), '\xff')});
        });
        router.addUnary<Blob, Blob>(
            "/test.v1.Clock/Echo",
            [](connect::CallContext&, const Blob& b) { return Result<Blob>(b); });
        // Counts up from the request's seconds for `nanos` messages, then fails when
        // seconds is odd.
        router.addServerStream<Timestamp, Timestamp>(
            "/test.v1.Clock/Tick",
            [](connect::CallContext&, const Timestamp& t,
               connect::StreamWriter<Timestamp>& out) -> Result<void> {
                // nanos is used as the message count. For example, seconds 10 with nanos 3 sends
                // 10, 11, 12 and ends OK, while seconds 5 with nanos 2 sends 5, 6 and then fails
                // Aborted because 5 is odd.
                for (int i = 0; i < t.nanos(); ++i)
                    if (auto r = out.send(ts(t.seconds() + i)); !r) return r;
                if (t.seconds() % 2)
                    return std::unexpected(connect::rpcError(connect::kAborted, "odd start"));
                return {};
            });
        // Sends a small and a large message.
        router.addServerStream<Empty, Blob>("/test.v1.Clock/Mixed",
                                            [](connect::CallContext&, const Empty&,
                                               connect::StreamWriter<Blob>& out) -> Result<void> {
                                                if (auto r = out.send(Blob{"small"}); !r) return r;
                                                // StreamEnvelopesOnTheWire expects this 4000-byte
                                                // message compressed and "small" uncompressed.
                                                return out.send(Blob{std::string(4000, 'x')});
                                            });
        // Waits for the client to have seen the first message before going on: only a server
        // that flushes each message lets this finish in time.
        router.addServerStream<Empty, Timestamp>(
            "/test.v1.Clock/Handshake",
            [this](connect::CallContext&, const Empty&,
                   connect::StreamWriter<Timestamp>& out) -> Result<void> {
                if (auto r = out.send(ts(1)); !r) return r;
                std::unique_lock lock(mu);
                // The predicate guards against spurious wakeups, and the wait gives up after 2 s
                // with DeadlineExceeded. clientSawFirst is set only by the client's callback in
                // StreamedMessagesAreFlushedOneByOne.
                if (!cv.wait_for(lock, std::chrono::seconds(2), [this] { return clientSawFirst; }))
                    return std::unexpected(
                        connect::rpcError(connect::kDeadlineExceeded, "not flushed"));
                // The lock is released before the second send, so mu is not held while writing to
                // the client, whose callback also takes mu.
                lock.unlock();
                return out.send(ts(2));
            });

        server = std::make_unique<HttpServer>(HttpServerOptions{});
        hooks.mount(*server);
        // "/" catches every path without a longer route. "/plain/" and "/plain/deeper/" are longer
        // prefixes and take precedence (see RoutesByLongestPrefix).
        server->route("/", connectHandler(router, auth, &hooks));
        server->route("/plain/", [](HttpExchange& ex) {
            // Reads at most 1 MiB. When reading fails, the reply shows "?" as the body.
            auto body = ex.readAllBody(1 << 20);
            (void)ex.respond(
                200, "text/plain",
                "plain " + ex.path() + " q=" + ex.query("q") + " body=" + (body ? *body : "?"));
        });
        server->route("/plain/deeper/",
                      [](HttpExchange& ex) { (void)ex.respond(200, "text/plain", "deeper"); });
        auto port = server->start();
        ASSERT_TRUE(port) << port.error().message();
        // client sends the valid token on every call. anonymous sends none and is used to check
        // that credentials are enforced.
        client = std::make_unique<connect::Client>(
            server->baseURL(),
            std::vector<std::shared_ptr<connect::Interceptor>>{std::make_shared<Bearer>()});
        anonymous = std::make_unique<connect::Client>(server->baseURL());
    }

    void TearDown() override { server->stop(); }

    // parseFaults yields a list: JournalOverHTTP passes a JSON array, the other tests a single
    // object, and each parsed fault is added to hooks.
    void addFault(const std::string& json) {
        auto faults = parseFaults(json);
        ASSERT_TRUE(faults) << faults.error().message();
        for (auto& f : *faults)
            hooks.addFault(f);
    }

    Result<Timestamp> next(int64_t seconds) {
        return client->unary<Timestamp>("/test.v1.Clock/Next", ts(seconds));
    }

    // The messages of a Tick stream and its final result.
    std::pair<std::vector<int64_t>, Result<void>> tick(connect::Client& c, int64_t from,
                                                       int count) {
        // The count travels in nanos because Tick reads it from there.
        Timestamp req = ts(from);
        req.set_nanos(count);
        std::vector<int64_t> got;
        auto r = c.serverStream<Timestamp>("/test.v1.Clock/Tick", req,
                                           [&](const Timestamp& t) -> Result<void> {
                                               got.push_back(t.seconds());
                                               return {};
                                           });
        return {got, r};
    }

    // Declared before the other members, so the limits are set before the server exists and
    // restored only after everything else has been destroyed.
    LimitsScope limits{answeringX()};
    connect::Router router;
    TokenAuth auth;
    TestHooks hooks;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<connect::Client> client;
    std::unique_ptr<connect::Client> anonymous;
    // mu guards seen and clientSawFirst. cv wakes the Handshake route when clientSawFirst changes.
    std::mutex mu;
    std::condition_variable cv;
    bool clientSawFirst = false;
    connect::CallContext seen;
};

TEST_F(ConnectServerTest, UnaryCallReachesTheRouteWithItsContext) {
    auto r = next(41);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->seconds(), 42);
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.procedure, "/test.v1.Clock/Next");
    EXPECT_EQ(seen.userID, "u1");
    EXPECT_EQ(seen.userEmail, "ann@example.com");
    // These headers come from the real Connect client, which shows that the route sees the request
    // headers as sent.
    EXPECT_EQ(seen.requestHeaders.get("Connect-Protocol-Version"), "1");
    EXPECT_EQ(seen.requestHeaders.get("User-Agent"), connect::userAgent());
}

TEST_F(ConnectServerTest, UnaryErrorsReachTheCaller) {
    auto missing = client->unary<Empty>("/test.v1.Clock/Missing", Empty());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "not_found: no such clock");

    auto unknown = client->unary<Empty>("/test.v1.Clock/Nope", Empty());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unimplemented: /test.v1.Clock/Nope is not implemented");

    // A 200 whose body is not the response message.
    auto garbage = client->unary<Timestamp>("/test.v1.Clock/Bytes", ts(3));
    ASSERT_FALSE(garbage);
    EXPECT_EQ(connect::errorCode(garbage.error()), connect::kInternal) << garbage.error().message();

    // Every call is journaled, failed ones included. Not-found and unimplemented both map to HTTP
    // 404, while the undecodable reply was a server-side success, so its entry is 200.
    auto journal = hooks.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].status, 404);
    EXPECT_EQ(journal[0].code, "not_found");
    EXPECT_EQ(journal[1].status, 404);
    EXPECT_EQ(journal[1].code, "unimplemented");
    EXPECT_EQ(journal[2].status, 200);
}

TEST_F(ConnectServerTest, CredentialsAreCheckedExceptForPublicProcedures) {
    auto denied = anonymous->unary<Timestamp>("/test.v1.Clock/Next", ts(1));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "unauthenticated: invalid token");

    // The stream is refused before any message is sent, so no Tick values arrive.
    auto stream = tick(*anonymous, 0, 2);
    EXPECT_TRUE(stream.first.empty());
    ASSERT_FALSE(stream.second);
    EXPECT_EQ(stream.second.error().message(), "unauthenticated: invalid token");

    auto open = anonymous->unary<Timestamp>("/test.v1.Clock/Public", Empty());
    ASSERT_TRUE(open) << open.error().message();
    EXPECT_EQ(open->seconds(), 7);

    // The refusal is journaled with HTTP 401 and code unauthenticated.
    auto journal = hooks.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].status, 401);
    EXPECT_EQ(journal[0].code, "unauthenticated");
}

// A caller without credentials is answered from the headers: a huge body it announces is
// neither waited for nor held.
TEST_F(ConnectServerTest, StrangersAreTurnedAwayBeforeTheirBody) {
    int fd = dial(server->port());
    ASSERT_GE(fd, 0);
    // 60,000,000 bytes are announced but only 1000 are sent. A 401 can only arrive if the server
    // answers from the headers without waiting for the rest.
    send(fd,
         "POST /test.v1.Clock/Echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/proto\r\n"
         "Content-Length: 60000000\r\n\r\n" +
             std::string(1000, 'a'));
    // Reads until the "}" that closes the JSON error body, so the test does not depend on the
    // server closing the connection.
    std::string reply = receive(fd, "}");
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
    EXPECT_NE(reply.find("\"unauthenticated\""), std::string::npos) << reply;
}

TEST_F(ConnectServerTest, LargeRepliesAreCompressedOnlyWhenAccepted) {
    auto big = client->unary<Blob>("/test.v1.Clock/Echo", Blob{std::string(5000, 'z')});
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(big->bytes, std::string(5000, 'z'));

    struct Case {
        std::size_t size;
        std::string acceptEncoding;
        bool gzipped;
    };
    // The cases show the threshold and the negotiation. 1023 bytes is sent plain and 1024 is
    // gzipped. Identity refuses gzip, a list that still allows gzip at q=0.5 gets it, and q=0
    // refuses it.
    for (const auto& c : std::vector<Case>{{1023, "gzip", false},
                                           {1024, "gzip", true},
                                           {4096, "identity", false},
                                           {4096, "br, gzip;q=0.5", true},
                                           {4096, "gzip;q=0", false}}) {
        std::string body(c.size, 'a');
        // Connection: close makes the server close after the reply, which ends rawExchange's read.
        std::string reply = rawExchange(
            server->port(),
            "POST /test.v1.Clock/Echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Authorization: Bearer good\r\nContent-Type: application/proto\r\n"
            "Accept-Encoding: " +
                c.acceptEncoding + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
        auto split = reply.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos) << reply;
        std::string head = reply.substr(0, split);
        std::string payload = reply.substr(split + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_EQ(head.find("Content-Encoding: gzip") != std::string::npos, c.gzipped)
            << c.size << " " << c.acceptEncoding;
        if (c.gzipped) {
            // The wire payload is inflated before the comparison, so both the plain and the
            // gzipped cases must yield the original bytes.
            auto inflated = connect::gunzip(payload);
            ASSERT_TRUE(inflated);
            payload = *inflated;
        }
        EXPECT_EQ(payload, body);
    }
}

TEST_F(ConnectServerTest, RequestsMayBeCompressed) {
    std::string plain(3000, 'q');
    net::Request req;
    req.method = "POST";
    req.url = server->baseURL() + "/test.v1.Clock/Echo";
    req.headers.set("Content-Type", "application/proto");
    req.headers.set("Content-Encoding", "gzip");
    req.headers.set("Authorization", "Bearer good");
    req.body = connect::gzip(plain);
    auto r = net::fetch(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->response.status, 200);
    EXPECT_EQ(r->body, plain);
    ASSERT_EQ(hooks.journal().size(), 1u);
    // The journal records the message after decompression.
    EXPECT_EQ(hooks.journal()[0].message, plain);

    // Another encoding, or a body that is not gzip: Connect errors.
    req.headers.set("Content-Encoding", "br");
    r = net::fetch(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->response.status, 501);
    EXPECT_EQ(connect::parseErrorJSON(r->body)->code, connect::kUnimplemented);
    req.headers.set("Content-Encoding", "gzip");
    req.body = plain;
    r = net::fetch(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->response.status, 400);
    EXPECT_EQ(connect::parseErrorJSON(r->body)->code, connect::kInvalidArgument);
}

TEST_F(ConnectServerTest, WhatIsNotAConnectCall) {
    struct Case {
        std::string method;
        std::string path;
        std::string contentType;
        int status;
    };
    // An unknown path is 404, and a GET on a procedure is 405. Unary Next refuses JSON and the
    // streaming content type with 415, and streaming Tick refuses the unary application/proto with
    // 415.
    for (const auto& c : std::vector<Case>{
             {"GET", "/nowhere", "", 404},
             {"GET", "/test.v1.Clock/Next", "", 405},
             {"POST", "/test.v1.Clock/Next", "application/json", 415},
             {"POST", "/test.v1.Clock/Next", "application/connect+proto", 415},
             {"POST", "/test.v1.Clock/Tick", "application/proto", 415},
         }) {
        net::Request req;
        req.method = c.method;
        req.url = server->baseURL() + c.path;
        if (!c.contentType.empty()) req.headers.set("Content-Type", c.contentType);
        auto r = net::fetch(req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->response.status, c.status)
            << c.method << " " << c.path << " " << c.contentType;
        if (c.status == 415) {
            EXPECT_TRUE(connect::parseErrorJSON(r->body)) << r->body;
        }
    }
}

TEST_F(ConnectServerTest, ServerStreamsEndWithTheirResult) {
    auto ok = tick(*client, 10, 3);
    EXPECT_TRUE(ok.second) << ok.second.error().message();
    EXPECT_EQ(ok.first, (std::vector<int64_t>{10, 11, 12}));

    // A failing stream still delivers the messages sent before the error.
    auto failed = tick(*client, 5, 2);
    EXPECT_EQ(failed.first, (std::vector<int64_t>{5, 6}));
    ASSERT_FALSE(failed.second);
    EXPECT_EQ(failed.second.error().message(), "aborted: odd start");

    auto journal = hooks.journal();
    ASSERT_EQ(journal.size(), 2u);
    // Stream errors travel in the end of the stream, so the journal shows HTTP 200 with code
    // aborted.
    EXPECT_EQ(journal[1].status, 200);
    EXPECT_EQ(journal[1].code, "aborted");
}

TEST_F(ConnectServerTest, StreamedMessagesAreFlushedOneByOne) {
    std::vector<int64_t> got;
    // The callback sets clientSawFirst under mu and wakes the route. The second message is only
    // sent after that, so {1, 2} proves the first was flushed alone.
    auto r = client->serverStream<Timestamp>("/test.v1.Clock/Handshake", Empty(),
                                             [&](const Timestamp& t) -> Result<void> {
                                                 got.push_back(t.seconds());
                                                 std::lock_guard lock(mu);
                                                 clientSawFirst = true;
                                                 cv.notify_all();
                                                 return {};
                                             });
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
}

TEST_F(ConnectServerTest, StreamEnvelopesOnTheWire) {
    // The request is one envelope with flags 0 and an empty payload, which decodes as Empty.
    std::string request = connect::envelope(0, "");
    std::string reply =
        rawExchange(server->port(),
                    "POST /test.v1.Clock/Mixed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                    "Authorization: Bearer good\r\nContent-Type: application/connect+proto\r\n"
                    "Connect-Accept-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(request.size()) + "\r\n\r\n" + request);
    auto split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << reply;
    std::string head = reply.substr(0, split);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("Connect-Content-Encoding: gzip"), std::string::npos) << head;
    connect::EnvelopeReader reader;
    // The chunked framing is removed first, and the reader then splits the Connect envelopes.
    reader.feed(unchunk(std::string_view(reply).substr(split + 4)));
    auto small = reader.next();
    auto large = reader.next();
    auto end = reader.next();
    ASSERT_TRUE(small && large && end);
    // After the end-of-stream envelope with "{}", the reader must hold no leftover bytes.
    EXPECT_TRUE(reader.empty());
    EXPECT_EQ(small->flags, 0);
    EXPECT_EQ(small->payload, "small");
    EXPECT_EQ(large->flags, connect::kFlagCompressed);
    EXPECT_EQ(connect::gunzip(large->payload).value_or(""), std::string(4000, 'x'));
    EXPECT_EQ(end->flags, connect::kFlagEndStream);
    EXPECT_EQ(end->payload, "{}");
}

TEST_F(ConnectServerTest, InjectedErrorsAndRawStatuses) {
    addFault(
        R"({"procedure":"/test.v1.Clock/Next","code":"resource_exhausted","message":"slow down"})");
    auto r = next(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "resource_exhausted: slow down");
    // A fault without a count is used up by one call, so the second call succeeds.
    EXPECT_TRUE(next(1)) << "a fault with no count applies once";

    struct Case {
        int status;
        std::string reason;
        int code;
    };
    // Raw statuses map to Connect codes, with the status line in the message. For example, 429
    // becomes "unavailable: HTTP status 429 Too Many Requests", and 404 becomes unimplemented.
    for (const auto& c : std::vector<Case>{{400, "Bad Request", connect::kInternal},
                                           {401, "Unauthorized", connect::kUnauthenticated},
                                           {403, "Forbidden", connect::kPermissionDenied},
                                           {404, "Not Found", connect::kUnimplemented},
                                           {429, "Too Many Requests", connect::kUnavailable},
                                           {500, "Internal Server Error", connect::kUnknown},
                                           {502, "Bad Gateway", connect::kUnavailable},
                                           {503, "Service Unavailable", connect::kUnavailable},
                                           {504, "Gateway Timeout", connect::kUnavailable}}) {
        // Each raw-status fault matches any procedure and is used once, by the next call in the
        // same iteration.
        addFault(nlohmann::json{{"procedure", "*"},
                                {"status", c.status},
                                {"body", "<html>proxy says no</html>"},
                                {"contentType", "text/html"}}
                     .dump());
        auto e = next(1);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), connect::codeName(c.code) + ": HTTP status " +
                                           std::to_string(c.status) + " " + c.reason);
    }
}

TEST_F(ConnectServerTest, CutConnectionsAreErrors) {
    struct Case {
        std::string fault;
        bool streaming;
    };
    // Each fault is used by the one call of its iteration, and a cut connection is Unavailable for
    // unary and streaming calls alike.
    for (const auto& c : std::vector<Case>{{R"({"procedure":"*","drop":true})", false},
                                           {R"({"procedure":"*","drop":true})", true},
                                           {R"({"procedure":"*","truncate":true})", false},
                                           {R"({"procedure":"*","truncate":true})", true}}) {
        addFault(c.fault);
        if (c.streaming) {
            auto s = tick(*client, 2, 2);
            ASSERT_FALSE(s.second) << c.fault;
            EXPECT_EQ(connect::errorCode(s.second.error()), connect::kUnavailable)
                << s.second.error().message();
            if (c.fault.find("truncate") != std::string::npos) {
                // With truncate, the even start 2 would otherwise finish cleanly, yet 2 and 3
                // still arrive before the error.
                EXPECT_EQ(s.first, (std::vector<int64_t>{2, 3}));
            }
        } else {
            auto r = next(1);
            ASSERT_FALSE(r) << c.fault;
            EXPECT_EQ(connect::errorCode(r.error()), connect::kUnavailable) << r.error().message();
        }
    }
    EXPECT_TRUE(next(1)) << "the server goes on serving";
}

TEST_F(ConnectServerTest, FaultsMatchTheirProcedureAndCount) {
    addFault(R"({"procedure":"/test.v1.Clock/Public","count":2,"code":"internal"})");
    addFault(R"({"procedure":"/test.v1.Clock/Next","delayMs":150})");
    // No fault names Missing, so nothing matches it.
    EXPECT_FALSE(hooks.takeFault("/test.v1.Clock/Missing"));

    auto start = Clock::now();
    EXPECT_TRUE(next(1));
    // The delay fault slows the call by at least 150 ms but lets it succeed.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    // The delay fault is used up, which leaves only the Public fault with its count of 2.
    ASSERT_EQ(hooks.faults().size(), 1u) << "the delay is used up";

    for (int i = 0; i < 2; ++i) {
        auto r = client->unary<Timestamp>("/test.v1.Clock/Public", Empty());
        ASSERT_FALSE(r);
        // The fault gives only a code, so the message is just "internal".
        EXPECT_EQ(r.error().message(), "internal");
    }
    EXPECT_TRUE(client->unary<Timestamp>("/test.v1.Clock/Public", Empty()));

    // Refused inputs: an unknown code, a zero count, drop together with truncate, an array holding
    // something other than fault objects, and malformed JSON.
    for (auto bad : {R"({"procedure":"*","code":"nope"})", R"({"procedure":"*","count":0})",
                     R"({"procedure":"*","drop":true,"truncate":true})", R"([1])", "{"})
        EXPECT_FALSE(parseFaults(bad)) << bad;
}

TEST_F(ConnectServerTest, JournalOverHTTP) {
    addFault(R"([{"procedure":"/test.v1.Clock/Next","code":"not_found"}])");
    EXPECT_FALSE(next(5));

    net::Request get;
    get.url = server->baseURL() + "/__emulator/journal";
    auto r = net::fetch(get);
    ASSERT_TRUE(r) << r.error().message();
    auto j = nlohmann::json::parse(r->body);
    ASSERT_EQ(j.size(), 1u) << r->body;
    EXPECT_EQ(j[0]["procedure"], "/test.v1.Clock/Next");
    // Header names in the journal JSON are lower-cased, and the message is base64 of the request
    // bytes.
    EXPECT_EQ(j[0]["headers"]["authorization"], "Bearer good");
    EXPECT_EQ(j[0]["headers"]["content-type"], "application/proto");
    EXPECT_EQ(j[0]["message"], "CAU=");  // field 1 = 5
    EXPECT_EQ(j[0]["status"], 404);
    EXPECT_EQ(j[0]["code"], "not_found");

    net::Request post;
    post.method = "POST";
    post.url = server->baseURL() + "/__emulator/faults";
    // A non-numeric status is refused with 400 and adds nothing, so only the next, valid POST adds
    // a fault.
    post.body = R"({"procedure":"*","status":"x"})";
    r = net::fetch(post);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->response.status, 400);
    post.body = R"({"procedure":"*","code":"aborted"})";
    ASSERT_TRUE(net::fetch(post));
    EXPECT_EQ(hooks.faults().size(), 1u);

    // DELETE on each hook path clears that list, which leaves both empty.
    for (auto path : {"/__emulator/journal", "/__emulator/faults"}) {
        net::Request del;
        del.method = "DELETE";
        del.url = server->baseURL() + path;
        r = net::fetch(del);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->response.status, 200);
    }
    EXPECT_TRUE(hooks.journal().empty());
    EXPECT_TRUE(hooks.faults().empty());
}

TEST_F(ConnectServerTest, RoutesByLongestPrefix) {
    struct Case {
        std::string target;
        std::string body;
        std::string want;
    };
    // The path is percent-decoded, and in the query "+" becomes a space and %21 becomes "!".
    // /plain/deeperz lacks the slash of "/plain/deeper/", so it falls back to /plain/.
    for (const auto& c : std::vector<Case>{
             {"/plain/a%20b?q=x+y%21&r=1", "data", "plain /plain/a b q=x y! body=data"},
             {"/plain/deeper/z", "", "deeper"},
             {"/plain/deeperz", "", "plain /plain/deeperz q= body="}}) {
        net::Request req;
        req.method = "PUT";
        req.url = server->baseURL() + c.target;
        req.body = c.body;
        auto r = net::fetch(req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->body, c.want);
    }
}

// The second body must be skipped although its handler never reads it, otherwise the third request
// would be parsed from "hello". The third asks to close, which ends the exchange.
TEST_F(ConnectServerTest, KeepsConnectionsAliveAcrossRequests) {
    // Two requests in one go, the first with a chunked body that its handler reads in pieces
    // and the second with a body its handler ignores.
    std::string reply =
        rawExchange(server->port(),
                    "PUT /plain/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                    "PUT /plain/deeper/y HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                    "GET /plain/z HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(reply.find("plain /plain/x q= body=abcde"), std::string::npos) << reply;
    EXPECT_NE(reply.find("deeper"), std::string::npos) << reply;
    EXPECT_NE(reply.find("plain /plain/z q= body="), std::string::npos) << reply;
}

TEST(HttpServer, StopEndsBlockedConnections) {
    LimitsScope limits(answeringX());
    HttpServer server(HttpServerOptions{});
    std::atomic<bool> handlerEntered{false}, handlerReturned{false};
    server.route("/", [&](HttpExchange& ex) {
        handlerEntered = true;
        // The head announces 100 bytes and none are sent, so the read blocks until stop ends the
        // connection, and it then fails.
        auto body = ex.readAllBody(1 << 20);  // never completes: the client sends no body
        EXPECT_FALSE(body);
        handlerReturned = true;
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // Polls for up to 200 x 10 ms (2 s) until the handler is blocked in its read.
    for (int i = 0; i < 200 && !handlerEntered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(handlerEntered);
    auto start = Clock::now();
    server.stop();
    // stop must return within a second even though a handler is blocked, and that handler must
    // have returned by then.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(handlerReturned);
    ::close(fd);
}

TEST(HttpServer, UnreachableServerIsUnavailable) {
    uint16_t port;
    {
        HttpServer server(HttpServerOptions{});
        auto p = server.start();
        ASSERT_TRUE(p);
        // The server is destroyed at the end of this scope, so nothing listens on the port the
        // client then dials.
        port = *p;
    }
    connect::Client client("http://127.0.0.1:" + std::to_string(port));
    auto r = client.unary<Empty>("/test.v1.Clock/Next", Empty());
    ASSERT_FALSE(r);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/test.v1.Clock/Next";
    // The error message follows the format net::fetch gives to a refused connection, including the
    // URL and the dial address.
    EXPECT_EQ(r.error().message(), "unavailable: Post \"" + url + "\": dial tcp 127.0.0.1:" +
                                       std::to_string(port) + ": connect: connection refused");
}

// A certificate for 127.0.0.1 made on the spot, trusted through SSL_CERT_FILE.
TEST(HttpServer, ServesTLS) {
    auto dir =
        std::filesystem::temp_directory_path() / ("emulator-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    connect::Router router;
    router.addUnary<Timestamp, Timestamp>("/test.v1.Clock/Next",
                                          [](connect::CallContext&, const Timestamp& t) {
                                              return Result<Timestamp>(ts(t.seconds() + 1));
                                          });
    TokenAuth auth;
    HttpServer server(HttpServerOptions{"127.0.0.1", 0, cert, key});
    server.route("/", connectHandler(router, auth, nullptr));
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(server.baseURL().starts_with("https://127.0.0.1:"));

    const char* old = std::getenv("SSL_CERT_FILE");
    std::string saved = old ? old : "";
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    connect::Client client(server.baseURL(), {std::make_shared<Bearer>()});
    auto r = client.unary<Timestamp>("/test.v1.Clock/Next", ts(1));
    auto stream = client.serverStream<Timestamp>(
        "/test.v1.Clock/Next", ts(1), [](const Timestamp&) -> Result<void> { return {}; });
    // The environment is restored and the server stopped before any assertion, because a failing
    // ASSERT returns early and would skip this cleanup.
    if (old)
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    server.stop();
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->seconds(), 2);
    // Over TLS too, a unary procedure does not take a streaming call.
    ASSERT_FALSE(stream);
}

TEST(HttpServer, TLSNeedsReadableCertificateAndKey) {
    HttpServer server(
        HttpServerOptions{"127.0.0.1", 0, "/nonexistent/cert.pem", "/nonexistent/key.pem"});
    auto r = server.start();
    ASSERT_FALSE(r);
    // The error names the certificate path it could not read.
    EXPECT_NE(r.error().message().find("/nonexistent/cert.pem"), std::string::npos);
}

TEST(HostCheck, OnlyNamesOfThisServer) {
    const HostPolicy loopback{"127.0.0.1", 8080, 80, {"emu.test", "proxy.test:443"}};
    const HostPolicy wildcard{"0.0.0.0", 8080, 80, {}};
    const HostPolicy v6{"::1", 8080, 443, {}};
    struct Case {
        const HostPolicy& policy;
        const char* host;
        bool allowed;
    };
    // Loopback names and addresses match case-insensitively on the listen port. Extra names
    // without a port match any port, while "proxy.test:443" matches only 443. Only the wildcard
    // listener also accepts other IP literals, but never other host names, and malformed values
    // are refused.
    for (const Case& c : std::vector<Case>{
             {loopback, "127.0.0.1:8080", true},
             {loopback, "LOCALHOST:8080", true},
             {loopback, "127.0.0.2:8080", true},
             {loopback, "[::1]:8080", true},
             {loopback, "emu.test", true},
             {loopback, "Emu.Test:9999", true},
             {loopback, "proxy.test:443", true},
             {loopback, "proxy.test:8080", false},
             {loopback, "127.0.0.1:8081", false},
             {loopback, "127.0.0.1", false},  // port 80
             {loopback, "attacker.example:8080", false},
             {loopback, "localhost.attacker.example:8080", false},
             {loopback, "192.168.1.5:8080", false},
             {loopback, "", false},
             {loopback, ":8080", false},
             {loopback, "::1:8080", false},
             {loopback, "127.0.0.1:80x", false},
             {loopback, "[::1", false},
             {wildcard, "192.168.1.5:8080", true},
             {wildcard, "[fe80::1]:8080", true},
             {wildcard, "myhost.lan:8080", false},
             {v6, "[::1]", false},
             {v6, "[::1]:8080", true},
         }) {
        EXPECT_EQ(hostAllowed(c.host, c.policy), c.allowed)
            << "Host \"" << c.host << "\" for " << c.policy.listenHost;
    }
}

// Another name for the server is refused before any handler runs, WebSocket upgrades and
// test hooks included.
TEST(HttpServer, MisdirectedRequestsAreRefused) {
    HttpServer server(HttpServerOptions{});
    TestHooks hooks;
    hooks.mount(server);
    std::atomic<int> handled{0};
    server.route("/", [&](HttpExchange& ex) {
        ++handled;
        (void)ex.respond(200, "text/plain", "ok");
    });
    auto port = server.start();
    ASSERT_TRUE(port);
    const std::string p = std::to_string(*port);
    struct Case {
        std::string request;
        std::string status;
    };
    const std::string ws =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // A foreign Host, a missing Host, the test hooks and a WebSocket upgrade are all answered 421
    // before any handler runs. Only the two local names reach the handler, hence handled == 2.
    for (const Case& c : std::vector<Case>{
             {"GET / HTTP/1.1\r\nHost: rebound.example:" + p + "\r\n", "421"},
             {"GET / HTTP/1.1\r\n", "421"},
             {"GET /__emulator/journal HTTP/1.1\r\nHost: rebound.example:" + p + "\r\n", "421"},
             {"GET /terminal HTTP/1.1\r\nHost: rebound.example:" + p + "\r\n" + ws, "421"},
             {"GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\n", "200"},
             {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n", "200"},
         }) {
        std::string reply = rawExchange(*port, c.request + "Connection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << c.request << reply;
    }
    EXPECT_EQ(handled, 2);
    server.stop();
}

TEST(HttpServer, SilentAndIdleConnectionsAreClosed) {
    ServerLimits brief;
    brief.headerTimeout = std::chrono::milliseconds(100);
    brief.idleTimeout = std::chrono::milliseconds(100);
    LimitsScope limits(brief);
    HttpServer server(HttpServerOptions{});
    server.route("/", [](HttpExchange& ex) { (void)ex.respond(200, "text/plain", "ok"); });
    auto port = server.start();
    ASSERT_TRUE(port);

    // A connection that sends nothing is closed after the 100 ms header timeout, with an empty
    // reply and no "<timeout>", because dial's read timeout is 5 s.
    int silent = dial(*port);
    ASSERT_GE(silent, 0);
    EXPECT_EQ(receive(silent), "");
    ::close(silent);

    int partial = dial(*port);
    ASSERT_GE(partial, 0);
    send(partial, "GET / HTTP/1.1\r\nHost: 127.0.0.1:");
    EXPECT_EQ(receive(partial), "");
    ::close(partial);

    int idle = dial(*port);
    ASSERT_GE(idle, 0);
    // After the reply the connection stays open, since keep-alive is the default, and the 100 ms
    // idle timeout then closes it, so the reply ends with "ok".
    send(idle, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n");
    std::string reply = receive(idle);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_TRUE(reply.ends_with("ok")) << reply;
    ::close(idle);
    server.stop();
}

TEST(HttpServer, ConnectionsBeyondTheCapAreRefused) {
    ServerLimits two;
    two.maxConnections = 2;
    LimitsScope limits(two);
    HttpServer server(HttpServerOptions{});
    server.route("/", [](HttpExchange& ex) { (void)ex.respond(200, "text/plain", "ok"); });
    auto port = server.start();
    ASSERT_TRUE(port);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                "\r\nConnection: close\r\n\r\n";

    // Two connections that say nothing hold both places; each is known to be served once it
    // has answered a first request.
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        int fd = dial(*port);
        ASSERT_GE(fd, 0);
        // No Connection: close, so after answering, each connection stays open and keeps its
        // place.
        send(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n");
        ASSERT_NE(receive(fd, "ok").find("200"), std::string::npos);
        held.push_back(fd);
    }
    int extra = dial(*port);
    ASSERT_GE(extra, 0);
    send(extra, request);
    std::string refused = receive(extra);
    ::close(extra);
    // The third connection is turned away with 503 and "too many connections".
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
    EXPECT_NE(refused.find("too many connections"), std::string::npos) << refused;

    // A place that frees up is served again.
    for (int fd : held)
        ::close(fd);
    std::string served;
    // Places are freed after the held sockets close, so the request is retried up to 100 times, 20
    // ms apart (about 2 s).
    for (int attempt = 0; attempt < 100 && !served.starts_with("HTTP/1.1 200 "); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        served = rawExchange(*port, request);
    }
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200 ")) << served;
    server.stop();
}

}  // namespace
}  // namespace vesk::emulator
