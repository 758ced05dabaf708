// Serves the procedures of a Connect router over HTTP: unary calls (application/proto) and
// server-streaming calls (application/connect+proto), binary protobuf codec, gzip both ways.
#pragma once

#include "emulator/http_server.h"
#include "emulator/platform.h"
#include "internal/connect/handler.h"

namespace vesk::emulator {

class TestHooks;

// Every response message at least this large goes out gzip-compressed when the caller accepts
// gzip.
inline constexpr std::size_t kCompressMinBytes = 1024;

// Handles one call. A procedure that is not `authenticator.isPublic` is first checked with
// `authenticator.authenticate`. With `hooks`, the call is journaled and pending faults apply.
void serveConnect(HttpExchange& exchange, const connect::Router& router,
                  Authenticator& authenticator, TestHooks* hooks);

// The same as a route handler. Mount it at "/": every procedure path ("/pkg.Service/Method")
// then reaches it, while longer prefixes keep their own handlers. The router and authenticator
// must outlive the server.
inline HttpHandler connectHandler(const connect::Router& router, Authenticator& authenticator,
                                  TestHooks* hooks) {
    return [&router, &authenticator, hooks](HttpExchange& ex) {
        serveConnect(ex, router, authenticator, hooks);
    };
}

}  // namespace vesk::emulator
