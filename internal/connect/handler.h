// The server side of Connect, independent of any transport: a router from procedure paths to
// typed handlers. The HTTP server that feeds it lives with the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connect/protocol.h"
#include "internal/net/http_client.h"
#include "internal/util/error.h"

namespace vesk::connect {

// Created once per call and passed by reference to the handler. The handler may read the request
// headers and the identity fields and write into responseHeaders.
struct CallContext {
    std::string procedure;
    net::Headers requestHeaders;
    net::Headers responseHeaders;
    // Set by the server once the caller's credentials have been checked.
    std::string userID;
    std::string userEmail;
};

// The typed writer a server-stream handler receives; Router wraps a RawStreamWriter in it,
// serialising each message.
template <typename T>
class StreamWriter {
  public:
    virtual ~StreamWriter() = default;
    virtual Result<void> send(const T& message) = 0;
};

// Sends serialised messages; the transport wraps each in an envelope and flushes it.
class RawStreamWriter {
  public:
    virtual ~RawStreamWriter() = default;
    virtual Result<void> send(std::string_view bytes) = 0;
};

// Yields, for example, "unimplemented: /pkg.S/M is not implemented" through rpcError's formatting.
inline Error unimplemented(std::string_view procedure) {
    return rpcError(kUnimplemented, std::string(procedure) + " is not implemented");
}

// Erases message types: each route stores a function over serialised bytes, and the typed handler
// is wrapped in it at registration.
class Router {
  public:
    using UnaryFn = std::function<Result<std::string>(CallContext&, std::string_view)>;
    using StreamFn = std::function<Result<void>(CallContext&, std::string_view, RawStreamWriter&)>;
    struct Route {
        // Selects which of unary and stream is set; the other stays empty.
        bool streaming = false;
        UnaryFn unary;
        StreamFn stream;
    };

    template <typename Req, typename Resp>
    void addUnary(std::string path, std::function<Result<Resp>(CallContext&, const Req&)> fn) {
        Route r;
        r.unary = [fn = std::move(fn)](CallContext& ctx,
                                       std::string_view body) -> Result<std::string> {
            Req req;
            // Malformed request bytes fail as invalid_argument before the handler is reached.
            if (!req.ParseFromArray(body.data(), static_cast<int>(body.size())))
                return std::unexpected(
                    rpcError(kInvalidArgument,
                             "unmarshal into " + req.GetTypeName() + ": invalid wire-format data"));
            auto resp = fn(ctx, req);
            // Errors returned by the handler pass through unchanged.
            if (!resp) return std::unexpected(resp.error());
            return resp->SerializeAsString();
        };
        // Registering a path again replaces the earlier route, whether it was unary or streaming.
        routes_[std::move(path)] = std::move(r);
    }

    template <typename Req, typename Resp>
    void addServerStream(
        std::string path,
        std::function<Result<void>(CallContext&, const Req&, StreamWriter<Resp>&)> fn) {
        Route r;
        r.streaming = true;
        r.stream = [fn = std::move(fn)](CallContext& ctx, std::string_view body,
                                        RawStreamWriter& raw) -> Result<void> {
            Req req;
            if (!req.ParseFromArray(body.data(), static_cast<int>(body.size())))
                return std::unexpected(
                    rpcError(kInvalidArgument,
                             "unmarshal into " + req.GetTypeName() + ": invalid wire-format data"));
            // Typed lives on this call's stack, so the writer handed to fn is valid only until fn
            // returns.
            struct Typed : StreamWriter<Resp> {
                RawStreamWriter& raw;
                explicit Typed(RawStreamWriter& r) : raw(r) {}
                Result<void> send(const Resp& m) override {
                    return raw.send(m.SerializeAsString());
                }
            } typed(raw);
            // Each send serialises one message and passes the bytes to the raw writer.
            return fn(ctx, req, typed);
        };
        routes_[std::move(path)] = std::move(r);
    }

    // Every registered procedure path, in sorted order.
    std::vector<std::string> procedures() const {
        std::vector<std::string> out;
        for (const auto& [path, route] : routes_)
            out.push_back(path);
        return out;
    }

    // Returns nullptr for an unknown path. The pointer refers into the map, which keeps it valid
    // when other paths are added.
    const Route* find(const std::string& path) const {
        auto it = routes_.find(path);
        return it == routes_.end() ? nullptr : &it->second;
    }

  private:
    // std::less<> permits lookup by non-std::string keys, and the map's sorted order is the order
    // procedures() returns.
    std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace vesk::connect
