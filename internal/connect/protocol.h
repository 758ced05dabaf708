// The Connect protocol's shared pieces: error codes and their names, the mapping between codes
// and HTTP statuses, error JSON, and message envelopes. Used by the client and the server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.h"
#include "internal/util/gzip.h"

namespace vesk::connect {

enum Code : int {
    kCanceled = 1,
    kUnknown = 2,
    kInvalidArgument = 3,
    kDeadlineExceeded = 4,
    kNotFound = 5,
    kAlreadyExists = 6,
    kPermissionDenied = 7,
    kResourceExhausted = 8,
    kFailedPrecondition = 9,
    kAborted = 10,
    kOutOfRange = 11,
    kUnimplemented = 12,
    kInternal = 13,
    kUnavailable = 14,
    kDataLoss = 15,
    kUnauthenticated = 16,
};

// "not_found", ..., or "code_%d" for numbers outside the list.
std::string codeName(int code);
// The code a name stands for ("code_%d" forms included), or nothing.
std::optional<int> codeFromName(std::string_view name);
// The code a client derives from a non-200 status whose body is not an error object.
int codeFromHTTPStatus(int status);
// The status a server answers an error with.
int httpStatusForCode(int code);

// An RPC error: its text is "code: message", or the code's name alone; its kind is the name.
Error rpcError(int code, std::string_view message);
// The code of an error made by rpcError (kUnknown for any other error).
int errorCode(const Error& err);
// The message part of an RPC error (the text after "code: ").
std::string errorMessage(const Error& err);

// {"code":"not_found","message":"..."} (message left out when empty).
std::string errorJSON(int code, std::string_view message);
// Parses an error object; nothing when the text is not one or its code is not a code.
struct WireError {
    int code;
    std::string message;
};
std::optional<WireError> parseErrorJSON(std::string_view body);

// The largest message either side accepts, whole or inflated: a bound on what a broken or hostile
// peer can make us buffer.
inline constexpr std::size_t kMaxMessageSize = 64u << 20;
// resource_exhausted: "message is larger than configured max <kMaxMessageSize>".
Error messageTooLarge();

// Envelope: flags byte, 4-byte big-endian length, payload.
inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagEndStream = 0x02;
std::string envelope(uint8_t flags, std::string_view payload);
// {} on success, {"error":{...}} otherwise.
std::string endStreamJSON(const Error* err);

// Pulls whole envelopes out of a byte stream that arrives in arbitrary pieces.
class EnvelopeReader {
  public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    struct Envelope {
        uint8_t flags;
        std::string payload;
    };
    // The next complete envelope, or nothing until more bytes arrive.
    std::optional<Envelope> next();
    // The payload length the next envelope announces, once its 5-byte prefix has arrived.
    std::optional<uint32_t> announcedLength() const;
    bool empty() const { return buffer_.size() == offset_; }

  private:
    std::string buffer_;
    std::size_t offset_ = 0;
};

// Inflates a whole gzip payload (compressed envelopes); more than `limit` bytes of output fail
// with messageTooLarge().
Result<std::string> gunzip(std::string_view data, std::size_t limit = kMaxMessageSize);

// The body of a server-streaming reply, in the pieces it arrives in: envelopes, their
// compression (`encoding` is the Connect-Content-Encoding header) and the end-of-stream message.
// Every error is an RPC error.
class StreamDecoder {
  public:
    using MessageHandler = std::function<Result<void>(std::string_view message)>;
    explicit StreamDecoder(std::string encoding) : encoding_(std::move(encoding)) {}
    // Passes each whole message of `chunk` (with what came before) to `onMessage`; its errors
    // stop the stream and are returned unchanged.
    Result<void> feed(std::string_view chunk, const MessageHandler& onMessage);
    // Once the body has ended: success, the error the end-of-stream message carried, or
    // `unavailable` when the stream stopped before its end-of-stream message.
    Result<void> finish() const;

  private:
    std::string encoding_;
    EnvelopeReader reader_;
    bool ended_ = false;
    std::optional<Error> streamError_;
};

// The end-of-stream message: {} or {"error":{"code":...,"message":...},"metadata":{...}}.
Result<std::optional<Error>> parseEndStream(std::string_view payload);

// Compresses a payload as one gzip member.
using util::gzip;

}  // namespace vesk::connect
