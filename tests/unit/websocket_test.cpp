// The WebSocket client against the emulator's server side, in-process: messages both ways,
// control frames, close codes, deadlines, refused upgrades and TLS.
#include "internal/net/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/http_server.h"
#include "tests/e2e/canned_http_server.h"

namespace vesk::net {
namespace {

using emulator::HttpExchange;
using emulator::HttpServer;
using emulator::HttpServerOptions;
using Clock = std::chrono::steady_clock;

// A server whose /ws route hands each accepted WebSocket to `session`.
class WsServer {
  public:
    explicit WsServer(std::function<void(WebSocket&)> session, HttpServerOptions options = {})
        : server_(std::move(options)) {
        server_.route("/ws", [session](HttpExchange& ex) {
            if (ex.path() == "/ws/refused") {
                (void)ex.respond(403, "text/plain", "no\n");
                return;
            }
            auto ws = ex.upgradeWebSocket();
            if (ws) session(**ws);
        });
        auto started = server_.start();
        if (!started) throw std::runtime_error(started.error().message());
        url_ = server_.baseURL();
        url_.replace(0, url_.find(':'), url_.starts_with("https") ? "wss" : "ws");
    }
    ~WsServer() { server_.stop(); }
    std::string url(const std::string& path = "/ws") const { return url_ + path; }

  private:
    HttpServer server_;
    std::string url_;
};

std::unique_ptr<WebSocket> mustDial(const std::string& url) {
    auto c = dialWebSocket(url);
    if (!c) throw std::runtime_error(c.error().cause.message());
    return std::move(*c);
}

TEST(WebSocket, MessagesTravelBothWaysWithTheirType) {
    WsServer server([](WebSocket& ws) {
        while (auto m = ws.read()) {
            if (!ws.write(m->type, "echo:" + m->data)) return;
        }
    });
    auto c = mustDial(server.url());
    ASSERT_TRUE(c->write(WsMessageType::Text, "hello"));
    auto m = c->read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type, WsMessageType::Text);
    EXPECT_EQ(m->data, "echo:hello");

    std::string bytes("\x00\xff\x1d", 3);
    ASSERT_TRUE(c->write(WsMessageType::Binary, bytes));
    // Pieces of one message, as they arrive, with the end marked.
    std::string got;
    char buf[3];
    for (;;) {
        auto p = c->readSome(buf, sizeof buf);
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->type, WsMessageType::Binary);
        got.append(buf, p->size);
        if (p->last) break;
    }
    EXPECT_EQ(got, "echo:" + bytes);
}

TEST(WebSocket, PingsAreAnsweredAndPongsReported) {
    WsServer server([](WebSocket& ws) {
        while (ws.read()) {
        }
    });
    auto c = mustDial(server.url());
    std::atomic<int> pongs{0};
    c->setPongHandler([&](std::string_view payload) {
        if (payload == "p1") ++pongs;
    });
    // Pongs arrive while a read waits.
    std::thread reader([&] { (void)c->read(); });
    ASSERT_TRUE(c->ping("p1", Clock::now() + std::chrono::seconds(10)));
    for (int i = 0; i < 500 && pongs == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c->drop();
    reader.join();
    EXPECT_EQ(pongs, 1);
}

TEST(WebSocket, ThePeersCloseCodeEndsTheRead) {
    for (std::uint16_t code : {kCloseNormal, kCloseGoingAway, std::uint16_t{4000}}) {
        WsServer server([code](WebSocket& ws) {
            (void)ws.close(code, "bye", Clock::now() + std::chrono::seconds(5));
        });
        auto c = mustDial(server.url());
        auto m = c->read();
        ASSERT_FALSE(m);
        ASSERT_TRUE(c->closeCode());
        EXPECT_EQ(*c->closeCode(), code);
        EXPECT_EQ(m.error().message(), closeCodeText(code, "bye"));
    }
    EXPECT_EQ(closeCodeText(1011), "websocket: close 1011 (internal server error)");
}

TEST(WebSocket, ADroppedConnectionIsAnAbnormalClosure) {
    WsServer server([](WebSocket& ws) { ws.drop(); });
    auto c = mustDial(server.url());
    auto m = c->read();
    ASSERT_FALSE(m);
    EXPECT_FALSE(c->closeCode());
    EXPECT_EQ(m.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WebSocket, AReadDeadlineEndsAWaitingRead) {
    std::atomic<bool> stop{false};
    WsServer server([&](WebSocket& ws) {
        while (!stop) {
            if (!ws.read()) return;
        }
    });
    auto c = mustDial(server.url());
    c->setReadDeadline(Clock::now() + std::chrono::milliseconds(100));
    auto m = c->read();
    stop = true;
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with("read tcp 127.0.0.1:")) << m.error().message();
    EXPECT_TRUE(m.error().message().ends_with(": i/o timeout")) << m.error().message();
}

// Blocks of a bulk write are messages of their own, whatever their sizes, in order.
TEST(WebSocket, BulkWritesSendEachBlockAsOneMessage) {
    WsServer server([](WebSocket& ws) {
        while (auto m = ws.read()) {
            if (!ws.write(m->type, m->data)) return;
        }
    });
    auto c = mustDial(server.url());
    const std::vector<std::string> blocks = {"a", std::string(5000, 'b'), std::string(40000, 'c'),
                                             std::string("\0\xff", 2)};
    std::size_t next = 0;
    auto sent = c->writeEach(40000, 2, [&](char* buffer, std::size_t size) -> std::ptrdiff_t {
        if (next == blocks.size()) return 0;
        const std::string& b = blocks[next++];
        EXPECT_LE(b.size(), size);
        std::copy(b.begin(), b.end(), buffer);
        return static_cast<std::ptrdiff_t>(b.size());
    });
    ASSERT_TRUE(sent) << sent.error().message();
    for (const auto& b : blocks) {
        auto m = c->read();
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->type, WsMessageType::Binary);
        EXPECT_EQ(m->data, b);
    }
}

// The peer goes away: a bulk write stops at the first failed write instead of waiting for room.
TEST(WebSocket, ABulkWriteEndsAtTheFirstFailedWrite) {
    WsServer server([](WebSocket& ws) { ws.drop(); });
    auto c = mustDial(server.url());
    int blocks = 0;
    auto sent = c->writeEach(32768, 4, [&](char* buffer, std::size_t size) -> std::ptrdiff_t {
        if (++blocks > 10000) return 0;
        std::fill(buffer, buffer + size, 'x');
        return static_cast<std::ptrdiff_t>(size);
    });
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().message().starts_with("write tcp 127.0.0.1:"))
        << sent.error().message();
}

// Bulk reads hand over every piece in order, the ends of messages marked (an empty message has
// nothing to hand over and ends nothing); the peer's close ends them like read().
TEST(WebSocket, BulkReadsHandOverEveryPieceInOrder) {
    const std::vector<WsMessage> sent = {{WsMessageType::Binary, "a"},
                                         {WsMessageType::Binary, ""},
                                         {WsMessageType::Binary, std::string(2500, 'b')},
                                         {WsMessageType::Binary, std::string(1000, 'c')},
                                         {WsMessageType::Text, "text"}};
    WsServer server([&](WebSocket& ws) {
        for (const auto& m : sent)
            if (!ws.write(m.type, m.data)) return;
        (void)ws.close(4000, "bye", Clock::now() + std::chrono::seconds(5));
    });
    auto c = mustDial(server.url());
    std::vector<WsMessage> got(1);
    auto result = c->readEach(1000, [&](std::string_view data, const WsPiece& piece) {
        EXPECT_LE(data.size(), 1000u);
        got.back().type = piece.type;
        got.back().data.append(data);
        if (piece.last) got.emplace_back();
        return true;
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), closeCodeText(4000, "bye"));
    EXPECT_EQ(c->closeCode(), std::optional<std::uint16_t>(4000));
    got.pop_back();
    std::vector<WsMessage> want = sent;
    std::erase_if(want, [](const WsMessage& m) { return m.data.empty(); });
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].type, want[i].type) << i;
        EXPECT_EQ(got[i].data, want[i].data) << i;
    }

    // A sink that wants no more ends the reading with success.
    auto d = mustDial(server.url());
    int pieces = 0;
    auto stopped = d->readEach(1000, [&](std::string_view, const WsPiece&) {
        ++pieces;
        return false;
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(pieces, 1);
    d->drop();
}

// A relay between a connection and a socket of the server's: the client's messages reach the
// socket whole and are shown to the observer, the socket's stream comes back in messages of at
// most the piece size, and whichever side ends first ends the relay.
TEST(WebSocket, ARelayCarriesAStreamBothWays) {
    struct Case {
        std::string name;
        bool farEndsFirst;
    };
    for (const Case& c : {Case{"the far end", true}, Case{"the client", false}}) {
        SCOPED_TRACE(c.name + " ends first");
        const std::string fromClient = "hello" + std::string(3000, 'x');
        std::string atFar, observed;
        std::string relayError;
        std::promise<void> sessionOver;
        WsServer server([&](WebSocket& ws) {
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            // The far end: takes what the client sends, answers it in capitals, then ends its
            // stream or waits for the client to end the tunnel.
            std::thread far([&, fd = sv[1]] {
                char buf[4096];
                while (atFar.size() < fromClient.size()) {
                    ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n <= 0) return;
                    atFar.append(buf, static_cast<std::size_t>(n));
                }
                std::string reply = atFar;
                for (char& ch : reply)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                (void)::write(fd, reply.data(), reply.size());
                if (c.farEndsFirst) {
                    ::shutdown(fd, SHUT_WR);
                } else {
                    while (::read(fd, buf, sizeof buf) > 0) {
                    }
                }
            });
            auto r = ws.relay(sv[0], 1000, std::chrono::seconds(5),
                              [&](std::string_view data, const WsPiece&) {
                                  observed.append(data);
                                  return true;
                              });
            relayError = r ? "" : r.error().message();
            ::shutdown(sv[0], SHUT_WR);
            far.join();
            ::close(sv[0]);
            ::close(sv[1]);
            sessionOver.set_value();
        });
        auto client = mustDial(server.url());
        ASSERT_TRUE(client->write(WsMessageType::Binary, "hello"));
        ASSERT_TRUE(client->write(WsMessageType::Text, std::string(3000, 'x')));
        std::string back;
        while (back.size() < fromClient.size()) {
            auto m = client->read();
            ASSERT_TRUE(m) << m.error().message();
            EXPECT_EQ(m->type, WsMessageType::Binary);
            EXPECT_LE(m->data.size(), 1000u);
            back += m->data;
        }
        EXPECT_EQ(back, "HELLO" + std::string(3000, 'X'));
        if (c.farEndsFirst) {
            auto end = client->read();
            ASSERT_FALSE(end);
            EXPECT_EQ(client->closeCode(), std::optional<std::uint16_t>(kCloseNormal));
        } else {
            EXPECT_TRUE(client->close(kCloseGoingAway, "", Clock::now() + std::chrono::seconds(5)));
        }
        sessionOver.get_future().wait();
        EXPECT_EQ(atFar, fromClient);
        EXPECT_EQ(observed, fromClient);
        // The relay's own close ends its read some way or other; the client's reads as such.
        EXPECT_NE(relayError, "");
        if (!c.farEndsFirst) {
            EXPECT_EQ(relayError, closeCodeText(kCloseGoingAway));
        }
    }
}

// A tunnel's keep-alive: pings go out and pongs come back between the messages of bulk reads and
// writes in both directions, and the bytes stay whole and in order.
TEST(WebSocket, PingsGoOnDuringBulkTransfers) {
    WsServer server([](WebSocket& ws) {
        while (auto m = ws.read()) {
            if (!ws.write(m->type, m->data)) return;
        }
    });
    auto c = mustDial(server.url());
    std::atomic<int> pongs{0};
    c->setPongHandler([&](std::string_view) { ++pongs; });
    constexpr int kBlocks = 200;
    std::string got;
    std::thread reader([&] {
        (void)c->readEach(4096, [&](std::string_view data, const WsPiece&) {
            got.append(data);
            return got.size() < kBlocks * 1000u;
        });
    });
    int block = 0;
    auto sent = c->writeEach(1000, 4, [&](char* buffer, std::size_t size) -> std::ptrdiff_t {
        if (block == kBlocks) return 0;
        EXPECT_TRUE(c->ping("", Clock::now() + std::chrono::seconds(10)));
        std::fill(buffer, buffer + size, static_cast<char>('a' + block++ % 26));
        return static_cast<std::ptrdiff_t>(size);
    });
    ASSERT_TRUE(sent) << sent.error().message();
    reader.join();
    std::string want;
    for (int i = 0; i < kBlocks; ++i)
        want.append(1000, static_cast<char>('a' + i % 26));
    EXPECT_TRUE(got == want) << "the echo differs from what was sent";
    EXPECT_GT(pongs, 0);
    c->drop();
}

TEST(WebSocket, DialFailuresTellWhetherTheServerAnswered) {
    WsServer server([](WebSocket&) {});
    auto refused = dialWebSocket(server.url("/ws/refused"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, "403 Forbidden");
    EXPECT_EQ(refused.error().cause.message(), "websocket: bad handshake");

    // A port nobody listens on.
    auto nobody = dialWebSocket("ws://127.0.0.1:1/ws");
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().status, "");
    EXPECT_EQ(nobody.error().cause.message(), "dial tcp 127.0.0.1:1: connect: connection refused");

    auto scheme = dialWebSocket("ftp://127.0.0.1/ws");
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error().cause.message(), "malformed ws or wss URL");

    EXPECT_TRUE(checkWebSocketURL("wss://api.example.com/api/ws/x"));
    EXPECT_FALSE(checkWebSocketURL("ws://127.0.0.1:99999/ws"));
}

// A server that takes the connection and hangs up before or part-way through its HTTP answer
// has sent no status, whatever the response object was constructed with.
TEST(WebSocket, AHangUpBeforeTheAnswerHasNoStatus) {
    struct Case {
        std::string reply, cause;
    };
    for (const auto& c :
         std::vector<Case>{{"", "EOF"}, {"HTTP/1.1 101 Switching", "unexpected EOF"}}) {
        test::CannedHttpServer server(c.reply);
        std::string url = server.url("/ws");
        url.replace(0, 4, "ws");
        auto dialed = dialWebSocket(url);
        ASSERT_FALSE(dialed) << c.reply;
        EXPECT_EQ(dialed.error().status, "") << c.reply;
        EXPECT_EQ(dialed.error().cause.message(), c.cause) << c.reply;
    }
}

// A certificate for 127.0.0.1 made on the spot: trusted through SSL_CERT_FILE it serves wss,
// otherwise the dial fails on the certificate.
TEST(WebSocket, SecureWebSocketsCheckTheCertificate) {
    auto dir = std::filesystem::temp_directory_path() / ("ws-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    WsServer server(
        [](WebSocket& ws) {
            if (auto m = ws.read()) (void)ws.write(m->type, m->data);
        },
        HttpServerOptions{"127.0.0.1", 0, cert, key});
    ASSERT_TRUE(server.url().starts_with("wss://"));

    const char* old = std::getenv("SSL_CERT_FILE");
    std::string saved = old ? old : "";
    auto untrusted = dialWebSocket(server.url());
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    auto trusted = dialWebSocket(server.url());
    // Trusted, but for the address only: a name that reaches the same server is refused.
    std::string byName = server.url();
    byName.replace(byName.find("127.0.0.1"), 9, "localhost");
    auto wrongHost = dialWebSocket(byName);
    if (old)
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");

    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().cause.message(),
              "tls: failed to verify certificate: x509: certificate signed by unknown authority");
    ASSERT_FALSE(wrongHost);
    EXPECT_EQ(wrongHost.error().cause.message(),
              "tls: failed to verify certificate: x509: certificate is not valid for any names, "
              "but wanted to match localhost");
    ASSERT_TRUE(trusted) << trusted.error().cause.message();
    ASSERT_TRUE((*trusted)->write(WsMessageType::Text, "over tls"));
    auto m = (*trusted)->read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, "over tls");
    (*trusted)->drop();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk::net
