// The emulator's HTTP/1.1 server (plain or TLS) on one port: routes by path prefix to handlers
// that can stream request and response bodies. Asio and Beast stay inside http_server.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/net/http_client.h"
#include "internal/net/websocket.h"
#include "internal/util/error.h"

namespace vesk::emulator {

// One request and its response.
class HttpExchange {
  public:
    virtual ~HttpExchange() = default;

    virtual const std::string& method() const = 0;
    virtual const std::string& target() const = 0;  // path and query as sent
    virtual std::string path() const = 0;           // without the query, percent-decoded
    // A query parameter, percent-decoded; empty when absent.
    virtual std::string query(std::string_view name) const = 0;
    virtual const net::Headers& headers() const = 0;
    virtual std::string remoteAddress() const = 0;

    // Reads the next piece of the request body; 0 at its end.
    virtual Result<std::size_t> readBody(char* buffer, std::size_t size) = 0;
    // The whole body; fails when it is longer than `limit`.
    virtual Result<std::string> readAllBody(std::size_t limit) = 0;

    // Starts the response. Without a Content-Length header the body is sent chunked.
    virtual Result<void> writeHead(int status, const net::Headers& headers) = 0;
    // Sends a piece of the body at once (no buffering beyond the socket's).
    virtual Result<void> write(std::string_view data) = 0;
    // Ends the response.
    virtual Result<void> finish() = 0;
    // Head, body and end in one go.
    virtual Result<void> respond(int status, std::string_view contentType, std::string_view body,
                                 const net::Headers& extra = {}) = 0;
    // Closes the connection at once, mid-response if need be (used to inject faults).
    virtual void abort() = 0;
    // Closes the connection with a reset (RST) instead of an orderly close.
    virtual void reset() = 0;
    virtual bool headWritten() const = 0;

    // Whether the request asks for a WebSocket.
    virtual bool isWebSocketUpgrade() const = 0;
    // Accepts the WebSocket upgrade and hands the connection over to it; the exchange is over
    // and the connection ends with the handler. Fails (and answers 400 itself) when the request
    // is not a valid upgrade.
    virtual Result<std::unique_ptr<net::WebSocket>> upgradeWebSocket() = 0;
};

using HttpHandler = std::function<void(HttpExchange&)>;

struct HttpServerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;        // 0: any free port
    std::string tlsCertFile;  // PEM; both set for https
    std::string tlsKeyFile;
};

class TestHooks;

class HttpServer {
  public:
    explicit HttpServer(HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The handler for every path that starts with `prefix` (the longest prefix wins; a path
    // that no prefix matches gets a plain-text 404). Routes are added before start().
    void route(std::string prefix, HttpHandler handler);

    // Binds the port (and loads the TLS certificate) without serving yet, so that the port and
    // baseURL() are known while the routes are set up. start() calls it when needed.
    Result<uint16_t> listen();
    // Starts serving on background threads (one per connection); returns the port.
    Result<uint16_t> start();
    // Stops accepting, closes open connections and joins every thread. Handlers still running
    // see their reads and writes fail and must then return.
    void stop();

    // "http://127.0.0.1:PORT" or "https://..."; valid once listen() has succeeded.
    std::string baseURL() const;
    uint16_t port() const;

    // The test hooks when they are enabled, else null. Parts of the platform that offer their
    // own /__emulator/ routes add them only when this is set.
    TestHooks* testHooks() const { return testHooks_; }
    void setTestHooks(TestHooks* hooks) { testHooks_ = hooks; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    TestHooks* testHooks_ = nullptr;
};

}  // namespace vesk::emulator
