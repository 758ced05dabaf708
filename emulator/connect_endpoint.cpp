#include "emulator/connect_endpoint.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "emulator/test_hooks.h"
#include "internal/connect/protocol.h"
#include "internal/util/ascii.h"

namespace vesk::emulator {

namespace {

constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;
// The largest body read from a caller who failed authentication: enough for every ordinary
// message, so the journal still shows it, and far too little to load the server.
constexpr std::size_t kStrangerRequestBytes = std::size_t{64} << 10;
constexpr std::string_view kUnaryType = "application/proto";
constexpr std::string_view kStreamType = "application/connect+proto";

// The media type without parameters, lower-cased.
std::string mediaType(std::string_view contentType) {
    return lowerASCII(trimBlanks(contentType.substr(0, contentType.find(';'))));
}

// Whether an Accept-Encoding style list names gzip (and does not refuse it with q=0).
bool acceptsGzip(std::string_view list) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        auto semi = item.find(';');
        if (lowerASCII(trimBlanks(item.substr(0, semi))) != "gzip") continue;
        if (semi == std::string_view::npos) return true;
        std::string params = lowerASCII(item.substr(semi + 1));
        params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
        return !(params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000");
    }
    return false;
}

// Inflates a body or message according to its declared encoding.
Result<std::string> decode(std::string data, std::string_view encoding) {
    std::string enc = lowerASCII(trimBlanks(encoding));
    if (enc.empty() || enc == "identity") return data;
    if (enc != "gzip")
        return std::unexpected(
            connect::rpcError(connect::kUnimplemented,
                              "unknown compression \"" + enc + "\": supported encodings are gzip"));
    auto inflated = connect::gunzip(data);
    if (!inflated)
        return std::unexpected(connect::rpcError(
            connect::kInvalidArgument, "decompress request: " + inflated.error().message()));
    return inflated;
}

// What the journal learns about one call. The outcome is recorded before the reply goes out,
// so that whoever got the reply finds the entry complete.
class JournalRecord {
  public:
    JournalRecord(TestHooks* hooks, const HttpExchange& ex, std::string procedure)
        : hooks_(hooks), ex_(ex), procedure_(std::move(procedure)) {}

    void record(std::string message) {
        if (hooks_ && !index_)
            index_ = hooks_->recordCall(procedure_, ex_.headers(), std::move(message),
                                        ex_.remoteAddress());
    }
    void answered(int status, const Error* err) {
        if (hooks_ && index_)
            hooks_->finishCall(*index_, status,
                               err ? connect::codeName(connect::errorCode(*err)) : "");
    }

  private:
    TestHooks* hooks_;
    const HttpExchange& ex_;
    std::string procedure_;
    std::optional<std::size_t> index_;
};

// A unary reply, built whole before it is sent so that a fault can cut it short.
struct UnaryReply {
    int status = 200;
    net::Headers headers;
    std::string body;
};

UnaryReply errorReply(const Error& err, const net::Headers& extra = {}) {
    int code = connect::errorCode(err);
    UnaryReply r{connect::httpStatusForCode(code), extra,
                 connect::errorJSON(code, connect::errorMessage(err))};
    r.headers.set("Content-Type", "application/json");
    return r;
}

void sendUnary(HttpExchange& ex, UnaryReply reply, bool truncate) {
    // Announcing more than is sent makes the client see the body end early.
    std::size_t announced = reply.body.size() + (truncate ? 64 : 0);
    reply.headers.set("Content-Length", std::to_string(announced));
    if (!ex.writeHead(reply.status, reply.headers) || !ex.write(reply.body)) return;
    if (truncate) return ex.abort();
    (void)ex.finish();
}

// Wraps each message in an envelope and flushes it; the head goes out with the first message
// so that the handler can still set response headers until then.
class EnvelopeWriter : public connect::RawStreamWriter {
  public:
    EnvelopeWriter(HttpExchange& ex, connect::CallContext& ctx, bool gzipOK)
        : ex_(ex), ctx_(ctx), gzipOK_(gzipOK) {}

    Result<void> send(std::string_view bytes) override {
        if (auto r = head(); !r) return r;
        if (gzipOK_ && bytes.size() >= kCompressMinBytes)
            return ex_.write(connect::envelope(connect::kFlagCompressed, connect::gzip(bytes)));
        return ex_.write(connect::envelope(0, bytes));
    }

    Result<void> head() {
        if (ex_.headWritten()) return {};
        net::Headers h = ctx_.responseHeaders;
        h.set("Content-Type", std::string(kStreamType));
        if (gzipOK_) h.set("Connect-Content-Encoding", "gzip");
        return ex_.writeHead(200, h);
    }

    void end(const Error* err) {
        if (!head()) return;
        if (!ex_.write(connect::envelope(connect::kFlagEndStream, connect::endStreamJSON(err))))
            return;
        (void)ex_.finish();
    }

  private:
    HttpExchange& ex_;
    connect::CallContext& ctx_;
    bool gzipOK_;
};

// The request message of a streaming call: exactly one envelope.
Result<std::string> readStreamRequest(HttpExchange& ex) {
    auto body = ex.readAllBody(kMaxRequestBytes);
    if (!body)
        return std::unexpected(
            connect::rpcError(connect::kInvalidArgument, body.error().message()));
    connect::EnvelopeReader reader;
    reader.feed(*body);
    auto env = reader.next();
    if (!env || !reader.empty())
        return std::unexpected(connect::rpcError(
            connect::kInvalidArgument, "protocol error: the request must be exactly one message"));
    if (env->flags & connect::kFlagEndStream)
        return std::unexpected(connect::rpcError(
            connect::kInvalidArgument, "protocol error: unexpected end-of-stream message"));
    if (!(env->flags & connect::kFlagCompressed)) return std::move(env->payload);
    std::string encoding = ex.headers().get("Connect-Content-Encoding");
    if (lowerASCII(trimBlanks(encoding)).empty() || lowerASCII(trimBlanks(encoding)) == "identity")
        return std::unexpected(connect::rpcError(
            connect::kInvalidArgument,
            "protocol error: compressed message without Connect-Content-Encoding"));
    return decode(std::move(env->payload), encoding);
}

Result<std::string> readUnaryRequest(HttpExchange& ex) {
    auto body = ex.readAllBody(kMaxRequestBytes);
    if (!body)
        return std::unexpected(
            connect::rpcError(connect::kInvalidArgument, body.error().message()));
    return decode(std::move(*body), ex.headers().get("Content-Encoding"));
}

// The request message. A stranger's is read only when it announces a small length: a large
// or open-ended body is neither waited for nor held.
Result<std::string> readRequest(HttpExchange& ex, bool streaming, bool stranger) {
    if (stranger) {
        const std::string length = ex.headers().get("Content-Length");
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
        if (length.empty() || ec != std::errc() || end != length.data() + length.size() ||
            n > kStrangerRequestBytes)
            return fail("request body not read");
    }
    return streaming ? readStreamRequest(ex) : readUnaryRequest(ex);
}

// Waits out a fault's delay, then answers in its place when it replaces the reply entirely
// (a dropped connection, a raw HTTP reply); true when the call is answered.
bool applyFault(HttpExchange& ex, const std::optional<Fault>& fault, JournalRecord& journal) {
    if (!fault) return false;
    if (fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    switch (fault->action) {
        case Fault::Action::Drop:
            ex.abort();
            return true;
        case Fault::Action::Reset:
            ex.reset();
            return true;
        case Fault::Action::Raw:
            journal.answered(fault->status, nullptr);
            (void)ex.respond(fault->status, fault->contentType, fault->body);
            return true;
        default:
            return false;
    }
}

// The Connect error a fault answers with, if it is one.
std::optional<Error> faultError(const std::optional<Fault>& fault) {
    if (!fault || fault->action != Fault::Action::Error) return std::nullopt;
    return connect::rpcError(connect::codeFromName(fault->code).value_or(connect::kUnknown),
                             fault->message);
}

// Runs a service's handler; an exception escaping it becomes an `internal` error rather than
// a reply that is not Connect.
template <typename Fn>
auto guarded(Fn fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& e) {
        return std::unexpected(connect::rpcError(connect::kInternal, e.what()));
    }
}

// GET and the like: 405 for a procedure that exists, 404 otherwise.
void answerNotPost(HttpExchange& ex, bool known) {
    if (!known) {
        (void)ex.respond(404, "text/plain; charset=utf-8", "404 page not found\n");
        return;
    }
    net::Headers h;
    h.set("Allow", "POST");
    (void)ex.respond(405, "text/plain; charset=utf-8", "405 method not allowed\n", h);
}

void answerUnknownProcedure(HttpExchange& ex, const std::string& procedure, TestHooks* hooks,
                            JournalRecord& journal) {
    // Faults apply here too, so tests can stand in for procedures not served yet.
    journal.record("");
    auto fault = hooks ? hooks->takeFault(procedure) : std::nullopt;
    if (applyFault(ex, fault, journal)) return;
    Error err = connect::unimplemented(procedure);
    UnaryReply reply = errorReply(err);
    reply.status = 404;  // what Connect servers answer for a procedure they do not know
    if (auto injected = faultError(fault)) {
        err = *injected;
        reply = errorReply(err);
    }
    journal.answered(reply.status, &err);
    sendUnary(ex, std::move(reply), fault && fault->action == Fault::Action::Truncate);
}

// False (and answered) when the body is not of the type the route takes.
bool checkContentType(HttpExchange& ex, bool streaming, JournalRecord& journal) {
    const std::string_view wantType = streaming ? kStreamType : kUnaryType;
    std::string gotType = ex.headers().get("Content-Type");
    if (mediaType(gotType) == wantType) return true;
    journal.record("");
    Error err = connect::rpcError(
        connect::kInvalidArgument,
        "invalid content-type: \"" + gotType + "\"; expecting \"" + std::string(wantType) + "\"");
    UnaryReply reply = errorReply(err);
    reply.status = 415;
    journal.answered(reply.status, &err);
    sendUnary(ex, std::move(reply), false);
    return false;
}

// The caller, checked from the headers alone so that a stranger's body is never read whole;
// fills `ctx` on success.
std::optional<Error> checkCaller(const HttpExchange& ex, Authenticator& authenticator,
                                 connect::CallContext& ctx) {
    if (authenticator.isPublic(ctx.procedure)) return std::nullopt;
    auto who = authenticator.authenticate(ex.headers());
    if (!who) return who.error();
    ctx.userID = who->userID;
    ctx.userEmail = who->email;
    return std::nullopt;
}

void answerUnary(HttpExchange& ex, const connect::Router::Route& route, connect::CallContext& ctx,
                 const std::optional<Error>& early, const std::string& message,
                 JournalRecord& journal, bool truncate) {
    UnaryReply reply;
    if (early) {
        reply = errorReply(*early);
        journal.answered(reply.status, &*early);
    } else if (auto out = guarded([&] { return route.unary(ctx, message); }); !out) {
        reply = errorReply(out.error(), ctx.responseHeaders);
        journal.answered(reply.status, &out.error());
    } else {
        reply.headers = ctx.responseHeaders;
        reply.headers.set("Content-Type", std::string(kUnaryType));
        if (acceptsGzip(ex.headers().get("Accept-Encoding")) && out->size() >= kCompressMinBytes) {
            reply.body = connect::gzip(*out);
            reply.headers.set("Content-Encoding", "gzip");
        } else {
            reply.body = std::move(*out);
        }
        journal.answered(200, nullptr);
    }
    sendUnary(ex, std::move(reply), truncate);
}

// Streams report every error after the head in the end-of-stream message, with status 200.
void answerStream(HttpExchange& ex, const connect::Router::Route& route, connect::CallContext& ctx,
                  const std::optional<Error>& early, const std::string& message,
                  JournalRecord& journal, bool truncate) {
    EnvelopeWriter writer(ex, ctx, acceptsGzip(ex.headers().get("Connect-Accept-Encoding")));
    Result<void> result = early ? Result<void>(std::unexpected(*early))
                                : guarded([&] { return route.stream(ctx, message, writer); });
    journal.answered(200, result ? nullptr : &result.error());
    if (truncate) {
        (void)writer.head();
        ex.abort();
        return;
    }
    writer.end(result ? nullptr : &result.error());
}

}  // namespace

void serveConnect(HttpExchange& ex, const connect::Router& router, Authenticator& authenticator,
                  TestHooks* hooks) {
    const std::string procedure = ex.path();
    const connect::Router::Route* route = router.find(procedure);
    if (ex.method() != "POST") return answerNotPost(ex, route != nullptr);
    JournalRecord journal(hooks, ex, procedure);
    if (!route) return answerUnknownProcedure(ex, procedure, hooks, journal);
    const bool streaming = route->streaming;
    if (!checkContentType(ex, streaming, journal)) return;

    connect::CallContext ctx;
    ctx.procedure = procedure;
    ctx.requestHeaders = ex.headers();
    std::optional<Error> denied = checkCaller(ex, authenticator, ctx);

    auto message = readRequest(ex, streaming, denied.has_value());
    journal.record(message ? *message : std::string());

    auto fault = hooks ? hooks->takeFault(procedure) : std::nullopt;
    if (applyFault(ex, fault, journal)) return;
    const bool truncate = fault && fault->action == Fault::Action::Truncate;

    // Everything that can go wrong before the handler runs ends here as one error.
    // A stranger's message may have been left unread: the error is the credentials'.
    std::optional<Error> early;
    if (!message && !denied)
        early = message.error();
    else if (auto injected = faultError(fault))
        early = std::move(injected);
    else if (denied)
        early = std::move(denied);

    static const std::string kNoMessage;
    const std::string& body = message ? *message : kNoMessage;
    if (streaming)
        answerStream(ex, *route, ctx, early, body, journal, truncate);
    else
        answerUnary(ex, *route, ctx, early, body, journal, truncate);
}

}  // namespace vesk::emulator
