/*
 * Implements the wire pieces of Connect that client and server share. These are the code table and
 * its mapping to names and HTTP statuses, errors whose kind is the code name, JSON error bodies,
 * end-of-stream messages and the five-byte envelope. EnvelopeReader buffers stream bytes and
 * yields whole envelopes. StreamDecoder sits on top of it: it refuses lengths above
 * kMaxMessageSize, inflates gzip-flagged payloads, records the end-of-stream message and forwards
 * every other payload. After the last feed, finish must be called to learn whether the stream
 * ended properly and with what error.
 */
#include "internal/connect/protocol.h"

#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

namespace vesk::connect {

namespace {

// Indexed by code. Slot 0 is empty because codes 1 to 16 are the only ones named; codeName and
// codeFromName never use slot 0.
constexpr std::array<std::string_view, 17> kNames = {
    "",          "canceled",       "unknown",           "invalid_argument",   "deadline_exceeded",
    "not_found", "already_exists", "permission_denied", "resource_exhausted", "failed_precondition",
    "aborted",   "out_of_range",   "unimplemented",     "internal",           "unavailable",
    "data_loss", "unauthenticated"};

}  // namespace

std::string codeName(int code) {
    if (code >= 1 && code <= 16) return std::string(kNames[static_cast<std::size_t>(code)]);
    // Codes outside 1 to 16, such as 42, become "code_42", which codeFromName reads back as 42.
    return "code_" + std::to_string(code);
}

std::optional<int> codeFromName(std::string_view name) {
    for (int c = 1; c <= 16; ++c)
        if (kNames[static_cast<std::size_t>(c)] == name) return c;
    if (name.starts_with("code_")) {
        int n = 0;
        auto digits = name.substr(5);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The whole suffix must be digits, so "code_" alone or "code_12x" is not a code.
        if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) return n;
    }
    return std::nullopt;
}

int codeFromHTTPStatus(int status) {
    switch (status) {
        // 400 maps to internal and 404 to unimplemented; any status not listed, such as 500,
        // becomes unknown.
        case 400:
            return kInternal;
        case 401:
            return kUnauthenticated;
        case 403:
            return kPermissionDenied;
        case 404:
            return kUnimplemented;
        case 429:
        case 502:
        case 503:
        case 504:
            return kUnavailable;
        default:
            return kUnknown;
    }
}

// Maps codes to statuses for the server side. Several codes share a status, so
// codeFromHTTPStatus(httpStatusForCode(c)) need not return c: not_found goes to 404, which reads
// back as unimplemented.
int httpStatusForCode(int code) {
    switch (code) {
        case kCanceled:
            return 499;
        case kUnknown:
            return 500;
        case kInvalidArgument:
            return 400;
        case kDeadlineExceeded:
            return 504;
        case kNotFound:
            return 404;
        case kAlreadyExists:
            return 409;
        case kPermissionDenied:
            return 403;
        case kResourceExhausted:
            return 429;
        case kFailedPrecondition:
            return 400;
        case kAborted:
            return 409;
        case kOutOfRange:
            return 400;
        case kUnimplemented:
            return 501;
        case kInternal:
            return 500;
        case kUnavailable:
            return 503;
        case kDataLoss:
            return 500;
        case kUnauthenticated:
            return 401;
        default:
            return 500;
    }
}

Error rpcError(int code, std::string_view message) {
    std::string name = codeName(code);
    // An empty message gives the bare name, such as "unavailable"; otherwise "unavailable: msg".
    // The kind carries the name so that errorCode can recover the code.
    Error e(message.empty() ? name : name + ": " + std::string(message));
    e.withKind(name);
    return e;
}

int errorCode(const Error& err) {
    if (auto c = codeFromName(err.kind())) return *c;
    return kUnknown;
}

std::string errorMessage(const Error& err) {
    const std::string& text = err.message();
    std::string prefix = err.kind() + ": ";
    // Undoes rpcError's formatting: "not_found: x" gives "x", and a bare "not_found" gives an
    // empty message.
    if (!err.kind().empty() && text.starts_with(prefix)) return text.substr(prefix.size());
    if (text == err.kind()) return "";
    return text;
}

std::string errorJSON(int code, std::string_view message) {
    nlohmann::json j;
    j["code"] = codeName(code);
    if (!message.empty()) j["message"] = std::string(message);
    // The replace handler substitutes invalid UTF-8 instead of throwing, so any message bytes
    // serialise.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<WireError> parseErrorJSON(std::string_view body) {
    // Passing false disables exceptions, so malformed input comes back as a discarded value.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto code = j.find("code");
    if (code == j.end() || !code->is_string()) return std::nullopt;
    auto c = codeFromName(code->get<std::string>());
    // An unknown code name means the body is not read as a Connect error, and the caller falls
    // back to the HTTP status.
    if (!c) return std::nullopt;
    WireError w{*c, ""};
    if (auto m = j.find("message"); m != j.end() && m->is_string())
        w.message = m->get<std::string>();
    return w;
}

std::string envelope(uint8_t flags, std::string_view payload) {
    std::string out;
    out.reserve(5 + payload.size());
    // One flag byte is followed by the length as four big-endian bytes. A 300-byte payload, for
    // example, gets the header flags, 0, 0, 1, 0x2c.
    auto n = static_cast<uint32_t>(payload.size());
    out += static_cast<char>(flags);
    out += static_cast<char>((n >> 24) & 0xff);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out.append(payload);
    return out;
}

std::string endStreamJSON(const Error* err) {
    // "{}" is the end-of-stream body of a stream that succeeded.
    if (!err) return "{}";
    nlohmann::json e;
    e["code"] = codeName(errorCode(*err));
    std::string msg = errorMessage(*err);
    if (!msg.empty()) e["message"] = msg;
    nlohmann::json j;
    j["error"] = e;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<EnvelopeReader::Envelope> EnvelopeReader::next() {
    std::size_t avail = buffer_.size() - offset_;
    // Nothing is returned until the header and the whole payload are buffered. Because offset_
    // moves only on success, a partial envelope is read again once more bytes are fed.
    if (avail < 5) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    uint32_t n = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    if (avail - 5 < n) return std::nullopt;
    Envelope e{p[0], buffer_.substr(offset_ + 5, n)};
    offset_ += 5 + n;
    // Drop consumed bytes now and then so the buffer does not grow with the stream.
    if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return e;
}

Error messageTooLarge() {
    return rpcError(kResourceExhausted,
                    "message is larger than configured max " + std::to_string(kMaxMessageSize));
}

// Peeks at the next header without consuming it, so the decoder can refuse a message before its
// body is buffered.
std::optional<uint32_t> EnvelopeReader::announcedLength() const {
    if (buffer_.size() - offset_ < 5) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
    return (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
}

Result<std::string> gunzip(std::string_view data, std::size_t limit) {
    // Inputs larger than 2^32 - 1 bytes are refused as too large before any inflating.
    if (data.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(messageTooLarge());
    util::GzipInflater inflater;
    inflater.input(data);
    std::string out;
    for (;;) {
        auto piece = inflater.next();
        // A failed step means corrupt data; an empty piece means no more output.
        if (!piece) return fail("gzip: invalid compressed data");
        if (piece->empty()) break;
        out.append(*piece);
        // The check runs after each piece, so at most one piece beyond the limit is held before
        // refusing.
        if (out.size() > limit) return std::unexpected(messageTooLarge());
    }
    // An empty input, or data that stops before the end of the gzip stream, counts as truncated.
    if (data.empty() || !inflater.complete()) return fail("gzip: unexpected EOF");
    return out;
}

Result<std::optional<Error>> parseEndStream(std::string_view payload) {
    auto invalid = [] {
        return std::unexpected(
            rpcError(kInternal, "protocol error: invalid end-of-stream message"));
    };
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return invalid();
    auto e = j.find("error");
    // A missing or null "error" means success: an empty optional rather than a failure.
    if (e == j.end() || e->is_null()) return std::optional<Error>{};
    if (!e->is_object()) return invalid();
    int code = kUnknown;
    if (auto c = e->find("code"); c != e->end() && c->is_string())
        code = codeFromName(c->get<std::string>()).value_or(kUnknown);
    std::string message;
    if (auto m = e->find("message"); m != e->end() && m->is_string())
        message = m->get<std::string>();
    return std::optional<Error>(rpcError(code, message));
}

Result<void> StreamDecoder::feed(std::string_view chunk, const MessageHandler& onMessage) {
    reader_.feed(chunk);
    for (;;) {
        // Refuse an oversized message before buffering it.
        if (auto n = reader_.announcedLength(); n && *n > kMaxMessageSize)
            return std::unexpected(messageTooLarge());
        auto env = reader_.next();
        if (!env) return {};
        // Any envelope after the end-of-stream message is a protocol error.
        if (ended_)
            return std::unexpected(rpcError(kInternal, "protocol error: data after end of stream"));
        std::string payload = std::move(env->payload);
        if (env->flags & kFlagCompressed) {
            // A compressed payload is accepted only when the reply named gzip as its encoding.
            if (encoding_ != "gzip")
                return std::unexpected(rpcError(
                    kInternal, "protocol error: compressed message without a known encoding"));
            auto inflated = gunzip(payload);
            if (!inflated) {
                // Size errors keep their resource_exhausted code; any other inflate failure
                // becomes internal.
                if (codeFromName(inflated.error().kind())) return std::unexpected(inflated.error());
                return std::unexpected(rpcError(kInternal, inflated.error().message()));
            }
            payload = std::move(*inflated);
        }
        if (env->flags & kFlagEndStream) {
            ended_ = true;
            auto parsed = parseEndStream(payload);
            if (!parsed) return std::unexpected(parsed.error());
            streamError_ = std::move(*parsed);
            // The end-of-stream error is stored rather than returned, so feed still succeeds and
            // finish reports it.
            continue;
        }
        // An error from the handler stops decoding and is returned as it is.
        if (auto r = onMessage(payload); !r) return r;
    }
}

Result<void> StreamDecoder::finish() const {
    // Leftover bytes of a partial envelope count as an early end, reported as unavailable.
    if (!ended_ || !reader_.empty())
        return std::unexpected(
            rpcError(kUnavailable, "stream ended before its end-of-stream message"));
    if (streamError_) return std::unexpected(*streamError_);
    return {};
}

}  // namespace vesk::connect
