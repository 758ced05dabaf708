// A Connect client for one service: unary and server-streaming calls with the binary
// protobuf codec over HTTP/1.1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connect/protocol.h"
#include "internal/net/http_client.h"
#include "internal/util/error.h"

namespace vesk::connect {

// Runs before every call; may change the request headers (credentials).
class Interceptor {
  public:
    virtual ~Interceptor() = default;
    virtual void beforeCall(std::string_view procedure, net::Headers& headers) = 0;
};

class Client {
  public:
    // Calls go through `pool` when one is given, so that clients of one run share connections.
    Client(std::string baseURL, std::vector<std::shared_ptr<Interceptor>> interceptors = {},
           std::shared_ptr<net::ConnectionPool> pool = nullptr);

    // The URL of a procedure: the base URL without trailing "/" followed by the procedure path
    // ("/pkg.Service/Method").
    std::string procedureURL(std::string_view procedure) const;

    // Every later call must end by `deadline` (none: no limit, the default); a call still
    // running then is cut off and fails with deadline_exceeded.
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        deadline_ = deadline;
    }

    // Sends serialised request bytes; returns the serialised response bytes.
    Result<std::string> unaryRaw(std::string_view procedure, const std::string& request);
    // Sends one enveloped request; hands each response message's bytes to `onMessage` as it
    // arrives, then returns the stream's final error, if any. `onOpen` runs once the server has
    // answered with a stream, so that callers can tell a stream that never started from one
    // that ended with an error.
    Result<void> serverStreamRaw(std::string_view procedure, const std::string& request,
                                 const std::function<Result<void>(std::string_view)>& onMessage,
                                 const std::function<void()>& onOpen = {});

    template <typename Resp, typename Req>
    Result<Resp> unary(std::string_view procedure, const Req& request) {
        auto bytes = unaryRaw(procedure, request.SerializeAsString());
        if (!bytes) return std::unexpected(bytes.error());
        Resp resp;
        if (!resp.ParseFromString(*bytes)) return std::unexpected(decodeError(resp.GetTypeName()));
        return resp;
    }

    template <typename Resp, typename Req>
    Result<void> serverStream(std::string_view procedure, const Req& request,
                              const std::function<Result<void>(const Resp&)>& onMessage,
                              const std::function<void()>& onOpen = {}) {
        return serverStreamRaw(
            procedure, request.SerializeAsString(),
            [&](std::string_view bytes) -> Result<void> {
                Resp msg;
                if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
                    return std::unexpected(decodeError(msg.GetTypeName()));
                return onMessage(msg);
            },
            onOpen);
    }

    static Error decodeError(const std::string& typeName);

  private:
    net::Headers baseHeaders(std::string_view procedure, std::string_view contentType);
    Error errorFromResponse(const net::Response& response, std::string_view body);
    Error transportError(const Error& err) const;

    net::Request post(std::string_view procedure, std::string_view contentType);

    std::string baseURL_;
    std::vector<std::shared_ptr<Interceptor>> interceptors_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::shared_ptr<net::ConnectionPool> pool_;
};

// The User-Agent every call carries.
std::string userAgent();

}  // namespace vesk::connect
