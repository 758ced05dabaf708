// Requests that share a connection pool: when a connection is kept for the next request, when it
// is not, and what happens when the server has closed a kept one.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "internal/net/connection_pool.h"
#include "internal/net/http_client.h"
#include "internal/net/proxy.h"

namespace vesk::net {
namespace {

constexpr const char* kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// Answers every request on a connection with `raw`, until the client closes it.
TestServer::Handler answerEach(std::string raw) {
    return [raw](Peer& p) {
        while (p.readRequest())
            p.write(raw);
    };
}

// A unary call as the Connect client makes it: a POST with its body in memory.
Request post(std::string url, ConnectionPool* pool) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = "payload";
    r.pool = pool;
    return r;
}

TEST(HttpKeepAlive, AConnectionIsKeptOnlyAfterAnExchangeThatEndedCleanly) {
    struct Case {
        const char* name;
        std::string reply;
        bool pooled = true;
        bool askToClose = false;        // the request says Connection: close
        bool abandonFirstBody = false;  // the first caller stops reading midway
        int connections;                // that two requests take
    };
    const Case cases[] = {
        {"sized body", kHello, true, false, false, 1},
        {"chunked body",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true,
         false, false, 1},
        {"HTTP/1.0 asking for keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello", true, false,
         false, 1},
        {"no pool", kHello, false, false, false, 2},
        {"server says close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", true, false,
         false, 2},
        {"plain HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, false, false,
         2},
        {"request says close", kHello, true, true, false, 2},
        {"body left unread", kHello, true, false, true, 2},
        {"bytes after the response", std::string(kHello) + "HTTP/1.1 200 OK\r\n", true, false,
         false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(answerEach(c.reply), nullptr, TestServer::Serving::Concurrently);
        ConnectionPool pool;
        for (int call = 0; call < 2; ++call) {
            Request req = post(server.url("/call"), c.pooled ? &pool : nullptr);
            if (c.askToClose) req.headers.set("Connection", "close");
            std::string body;
            auto r = send(req, [&](std::string_view piece) -> Result<void> {
                if (c.abandonFirstBody && call == 0) return fail("enough");
                body.append(piece);
                return {};
            });
            if (c.abandonFirstBody && call == 0) {
                ASSERT_FALSE(r);
                continue;
            }
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(body, "hello");
        }
        EXPECT_EQ(server.accepted(), c.connections);
    }
}

// The first connection answers the first request and then does what the case says to the
// second. Once a request may have reached the server it is
// never sent again, even when the server closed without a word: calls need not be idempotent.
TEST(HttpKeepAlive, ARequestThatMayHaveReachedTheServerIsNotSentAgain) {
    struct Case {
        const char* name;
        int failingRequest;  // 1: the connection's first (a new connection), 2: once kept
        std::function<void(Peer&)> fail;
        bool bodyFromFile = false;
        std::string error;  // after `Post "URL": `, or its end when it names both addresses
        int requestsSeen;
    };
    auto closeQuietly = [](Peer&) {};
    auto reset = [](Peer& p) { p.resetOnClose(); };
    auto halfAHead = [](Peer& p) { p.write("HTTP/1.1 200 OK\r\nContent-Le"); };
    const Case cases[] = {
        {"closed after reading it", 2, closeQuietly, false, "EOF", 2},
        {"reset after reading it", 2, reset, false, "read: connection reset by peer", 2},
        {"part of a head, then closed", 2, halfAHead, false, "unexpected EOF", 2},
        {"a body from a file", 2, closeQuietly, true, "EOF", 2},
        {"a new connection", 1, closeQuietly, false, "EOF", 1},
    };
    const std::string file =
        (std::filesystem::temp_directory_path() / ("vesk-keepalive-" + std::to_string(::getpid())))
            .string();
    std::ofstream(file) << "payload";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> seen{0};
        TestServer server(
            [&](Peer& p) {
                for (int n = 1; p.readRequest(); ++n) {
                    ++seen;
                    if (p.index() == 0 && n == c.failingRequest) return c.fail(p);
                    p.write(kHello);
                }
            },
            nullptr, TestServer::Serving::Concurrently);
        ConnectionPool pool;
        Result<BufferedResponse> r;
        for (int call = 1; call <= c.failingRequest; ++call) {
            Request req = post(server.url("/call"), &pool);
            if (c.bodyFromFile && call == c.failingRequest) {
                req.body.clear();
                req.bodyFile = file;
            }
            r = fetch(req);
        }
        ASSERT_FALSE(r);
        const std::string message = r.error().message();
        EXPECT_TRUE(message.starts_with("Post \"" + server.url("/call") + "\": ")) << message;
        EXPECT_TRUE(message.ends_with(c.error)) << message;
        EXPECT_EQ(r.error().kind(), "transport");
        EXPECT_EQ(seen.load(), c.requestsSeen);
        EXPECT_EQ(server.accepted(), 1);
    }
    std::filesystem::remove(file);
}

// A request on a kept connection is bound by its own deadline, and running out of time is never
// taken for a closed connection: the request is not sent again.
TEST(HttpKeepAlive, ATimeOutOnAKeptConnectionIsNotRetried) {
    std::atomic<int> seen{0};
    TestServer server(
        [&](Peer& p) {
            for (int n = 1; p.readRequest(); ++n) {
                ++seen;
                if (n == 1) p.write(kHello);  // later ones wait until the client gives up
            }
        },
        nullptr, TestServer::Serving::Concurrently);
    ConnectionPool pool;
    ASSERT_TRUE(fetch(post(server.url("/call"), &pool)));
    Request late = post(server.url("/call"), &pool);
    late.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    auto r = fetch(late);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("read: connection timed out"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(seen.load(), 2);
    EXPECT_EQ(server.accepted(), 1);
}

// A server that closes a kept connection while it is idle: the next request goes out on a new
// one.
TEST(HttpKeepAlive, AConnectionClosedWhileIdleIsNotAnError) {
    TestServer server(reply(kHello), nullptr, TestServer::Serving::Concurrently);
    ConnectionPool pool;
    for (int call = 0; call < 3; ++call) {
        server.awaitClosed(call);
        auto r = fetch(post(server.url("/call"), &pool));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->body, "hello");
    }
    EXPECT_EQ(server.accepted(), 3);
}

// Connections to the server and through a proxy to it are not interchangeable.
TEST(HttpKeepAlive, AConnectionThroughAProxyIsNotADirectOne) {
    std::mutex mu;
    std::vector<std::string> proxied;  // request targets the proxy saw
    TestServer origin(answerEach(kHello), nullptr, TestServer::Serving::Concurrently);
    TestServer proxy(
        [&](Peer& p) {
            while (auto req = p.readRequest()) {
                {
                    std::lock_guard lock(mu);
                    proxied.push_back(req->target);
                }
                p.write(kHello);
            }
        },
        nullptr, TestServer::Serving::Concurrently);
    ProxySettings viaProxy;
    viaProxy.http = "http://127.0.0.1:" + std::to_string(proxy.port());
    viaProxy.httpVariable = "HTTP_PROXY";
    ProxySettings direct;

    ConnectionPool pool;
    for (const ProxySettings* settings : {&direct, &viaProxy, &direct, &viaProxy}) {
        Request req = post(origin.url("/call"), &pool);
        req.proxySettings = settings;
        auto r = fetch(req);
        ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(origin.accepted(), 1);
    EXPECT_EQ(proxy.accepted(), 1);
    EXPECT_EQ(proxied, std::vector<std::string>(2, origin.url("/call")));
}

class HttpKeepAliveTls : public TlsServerTest {};

TEST_F(HttpKeepAliveTls, OneHandshakeServesEveryRequestUntilTheServerCloses) {
    struct Case {
        const char* name;
        TestServer::Handler handler;
        int handshakes;  // for three requests
    };
    const Case cases[] = {
        {"kept open", answerEach(kHello), 1},
        // close_notify after each answer
        {"closed after each answer", reply(kHello), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.handler, serverContext("dns.crt", "leaf.key"),
                          TestServer::Serving::Concurrently);
        ConnectionPool pool;
        for (int call = 0; call < 3; ++call) {
            if (c.handshakes > 1) server.awaitClosed(call);
            auto r = fetch(post(server.url("/secure", "localhost"), &pool));
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->body, "hello");
        }
        EXPECT_EQ(server.accepted(), c.handshakes);
    }
}

}  // namespace
}  // namespace vesk::net
