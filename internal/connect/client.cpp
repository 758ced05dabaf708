/*
 * Implements the Connect client's two call shapes over the net layer. Every call starts from post,
 * which builds a POST to the procedure URL with the protocol headers, lets each interceptor adjust
 * them, and carries the shared pool and the current deadline. Unary calls buffer the whole reply
 * within kMaxMessageSize. Streaming calls feed each chunk to a StreamDecoder that is created when
 * the reply head arrives. Failures come back as RPC errors: transport failures become unavailable
 * or deadline_exceeded, and non-200 replies are read from their JSON error body or mapped from the
 * HTTP status.
 */
#include "internal/connect/client.h"

#include <nlohmann/json.hpp>

#include "buildinfo.h"

namespace vesk::connect {

std::string userAgent() {
    return std::string("vesk-connect/") + buildinfo::kVersion;
}

Client::Client(std::string baseURL, std::vector<std::shared_ptr<Interceptor>> interceptors,
               std::shared_ptr<net::ConnectionPool> pool)
    : baseURL_(std::move(baseURL)), interceptors_(std::move(interceptors)), pool_(std::move(pool)) {
    while (!baseURL_.empty() && baseURL_.back() == '/')
        baseURL_.pop_back();
}

std::string Client::procedureURL(std::string_view procedure) const {
    return baseURL_ + std::string(procedure);
}

Error Client::decodeError(const std::string& typeName) {
    return rpcError(kInternal, "unmarshal into " + typeName + ": invalid wire-format data");
}

net::Headers Client::baseHeaders(std::string_view procedure, std::string_view contentType) {
    net::Headers h;
    h.set("User-Agent", userAgent());
    h.set("Connect-Protocol-Version", "1");
    h.set("Content-Type", std::string(contentType));
    // Interceptors run after the fixed headers and in the order given, so a later one can
    // overwrite anything set before it.
    for (auto& i : interceptors_)
        i->beforeCall(procedure, h);
    return h;
}

net::Request Client::post(std::string_view procedure, std::string_view contentType) {
    net::Request req;
    req.method = "POST";
    req.url = procedureURL(procedure);
    req.headers = baseHeaders(procedure, contentType);
    req.pool = pool_.get();
    req.deadline = deadline_;
    return req;
}

Error Client::errorFromResponse(const net::Response& response, std::string_view body) {
    // A body such as {"code":"not_found","message":"x"} yields "not_found: x". Without one, a 503
    // with reason "Service Unavailable" yields "unavailable: HTTP status 503 Service Unavailable".
    if (auto w = parseErrorJSON(body)) return rpcError(w->code, w->message);
    std::string status = std::to_string(response.status);
    if (!response.reason.empty()) status += " " + response.reason;
    return rpcError(codeFromHTTPStatus(response.status), "HTTP status " + status);
}

Error Client::transportError(const Error& err) const {
    // Our own sinks' errors are RPC errors already; anything else failed in transport.
    if (codeFromName(err.kind())) return err;
    // Once the deadline has passed, any transport failure is reported as deadline_exceeded.
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_)
        return rpcError(kDeadlineExceeded, err.message());
    return rpcError(kUnavailable, err.message());
}

namespace {

bool hasMediaType(const std::string& contentType, std::string_view want) {
    // Only the part before any parameters counts, so "application/proto; charset=x" matches.
    // Spaces before the ";" are trimmed, but leading ones are not.
    auto semi = contentType.find(';');
    std::string_view base = std::string_view(contentType).substr(0, semi);
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    return base == want;
}

}  // namespace

namespace {

// The whole reply, refusing bodies beyond the message limit instead of buffering them.
Result<net::BufferedResponse> fetchBounded(const net::Request& req) {
    net::BufferedResponse out;
    auto response = net::send(req, [&out](std::string_view chunk) -> Result<void> {
        // The check runs before appending, so the buffered body never exceeds kMaxMessageSize
        // bytes.
        if (out.body.size() + chunk.size() > kMaxMessageSize)
            return std::unexpected(messageTooLarge());
        out.body.append(chunk);
        return {};
    });
    if (!response) return std::unexpected(response.error());
    out.response = std::move(*response);
    return out;
}

}  // namespace

Result<std::string> Client::unaryRaw(std::string_view procedure, const std::string& request) {
    net::Request req = post(procedure, "application/proto");
    // The unary call asks for HTTP-level gzip. The stream instead asks for identity on the HTTP
    // body and negotiates per-message compression through Connect-Accept-Encoding.
    req.headers.set("Accept-Encoding", "gzip");
    req.body = request;
    auto r = fetchBounded(req);
    if (!r) return std::unexpected(transportError(r.error()));
    // The status is checked before the content type, so a JSON error reply is not rejected for its
    // media type.
    if (r->response.status != 200) return std::unexpected(errorFromResponse(r->response, r->body));
    std::string ct = r->response.headers.get("Content-Type");
    if (!hasMediaType(ct, "application/proto"))
        return std::unexpected(rpcError(
            kInternal, "invalid content-type: \"" + ct + "\"; expecting \"application/proto\""));
    return std::move(r->body);
}

Result<void> Client::serverStreamRaw(std::string_view procedure, const std::string& request,
                                     const std::function<Result<void>(std::string_view)>& onMessage,
                                     const std::function<void()>& onOpen) {
    net::Request req = post(procedure, "application/connect+proto");
    req.headers.set("Accept-Encoding", "identity");
    req.headers.set("Connect-Accept-Encoding", "gzip");
    req.body = envelope(0, request);

    int status = 0;
    std::string errorBody;  // the body of a non-200 reply
    std::optional<StreamDecoder> decoder;

    // Runs on the reply head, before any body chunk. The decoder is built here so that it knows
    // the per-message encoding the server chose.
    auto onHead = [&](const net::Response& head) -> Result<void> {
        status = head.status;
        decoder.emplace(head.headers.get("Connect-Content-Encoding"));
        if (status == 200 &&
            !hasMediaType(head.headers.get("Content-Type"), "application/connect+proto"))
            return std::unexpected(
                rpcError(kInternal, "invalid content-type: \"" + head.headers.get("Content-Type") +
                                        "\"; expecting \"application/connect+proto\""));
        // onOpen fires only for a 200 reply whose media type is accepted.
        if (status == 200 && onOpen) onOpen();
        return {};
    };
    auto sink = [&](std::string_view chunk) -> Result<void> {
        if (status != 200) {
            // Error replies are small JSON objects; keep a bounded amount.
            if (errorBody.size() < (1u << 20)) errorBody.append(chunk);
            return {};
        }
        return decoder->feed(chunk, onMessage);
    };

    auto r = net::send(req, sink, onHead);
    if (!r) return std::unexpected(transportError(r.error()));
    if (r->status != 200) return std::unexpected(errorFromResponse(*r, errorBody));
    // If no head ever arrived, an empty decoder is finished instead, which reports that the stream
    // ended before its end-of-stream message.
    return decoder ? decoder->finish() : StreamDecoder("").finish();
}

}  // namespace vesk::connect
