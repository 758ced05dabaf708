// WebSocket connections (RFC 6455): the client that terminals and SSH tunnels dial, and the
// interface the emulator's server side offers too. This header is free of Asio and Beast.
//
// Each connection is driven by one I/O thread of its own. Every operation below may be called
// from any thread: it is handed to that thread and waits for its outcome. At most one read may be
// in progress at a time; writes (data, pings, close) are serialised among themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk::net {

enum class WsMessageType { Text, Binary };

struct WsMessage {
    WsMessageType type = WsMessageType::Text;
    std::string data;
};

// A piece of a data message, for streaming messages of any size.
struct WsPiece {
    std::size_t size = 0;
    bool last = false;  // the message ends with this piece
    WsMessageType type = WsMessageType::Binary;
};

// Close codes this program names.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;

class WebSocket {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~WebSocket() = default;

    // The next whole data message. Pings are answered and pongs reported while waiting. A close
    // frame from the peer is answered with the same code and fails the read (closeCode() then
    // tells the code); so does a passed read deadline ("... i/o timeout") or a broken connection.
    virtual Result<WsMessage> read() = 0;
    // Up to `size` bytes of the next data message, as soon as some have arrived.
    virtual Result<WsPiece> readSome(char* buffer, std::size_t size) = 0;

    virtual Result<void> write(WsMessageType type, std::string_view data) = 0;

    // Streaming in bulk, for tunnels: the loops below cost no hand-off between threads for each
    // message, where a read() or write() per message costs two.

    // Reads data messages until a read fails (its error is returned, as from read()) or `sink`
    // returns false (success), handing the bytes to `sink` on the I/O thread as they arrive, in
    // pieces of at most `pieceSize`. The sink must not wait for anything this connection does.
    // Once it has returned false, the connection can only be dropped.
    using Sink = std::function<bool(std::string_view data, const WsPiece& piece)>;
    virtual Result<void> readEach(std::size_t pieceSize, const Sink& sink) = 0;

    // Sends what each call of `source` puts into a buffer of `blockSize` bytes as one binary
    // message, without waiting for it to be written before the next call (at most `ahead` are
    // in flight). Ends once `source` returns 0 or less and everything before has been written
    // (success), or at the first failed write (its error; nothing after it is sent). No other
    // data message may be written meanwhile; pings may.
    using Source = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;
    virtual Result<void> writeEach(std::size_t blockSize, std::size_t ahead,
                                   const Source& source) = 0;

    // Relays between the connection and `fd`, a stream socket of the caller's, on the I/O thread
    // alone (fd is made non-blocking, and left open): each read from fd of up to `pieceSize`
    // bytes goes out as one binary message, and the bytes of every data message are written to
    // fd as they arrive, shown to `observe` first (its result is not used). When fd's stream
    // ends or a message cannot be sent, the connection is closed normally, the peer's answer
    // awaited for `closeWait`. Ends when a read of the connection fails (its error is returned)
    // or fd cannot take what came; nothing more is read from fd then.
    virtual Result<void> relay(int fd, std::size_t pieceSize, std::chrono::milliseconds closeWait,
                               const Sink& observe) = 0;
    // Sends a ping; when it cannot be written before `deadline` the connection is given up.
    virtual Result<void> ping(std::string_view payload, TimePoint deadline) = 0;
    // Sends a close frame with `code` (and `reason`) and waits, at most until `deadline`, for
    // the peer's answer. Nothing may be written after it.
    virtual Result<void> close(std::uint16_t code, std::string_view reason, TimePoint deadline) = 0;

    // Reads fail once `deadline` has passed; TimePoint::max() removes the deadline.
    virtual void setReadDeadline(TimePoint deadline) = 0;
    // Called on the I/O thread with each pong's payload.
    virtual void setPongHandler(std::function<void(std::string_view)> handler) = 0;
    // The code of the peer's close frame, once a read has failed because of it.
    virtual std::optional<std::uint16_t> closeCode() const = 0;

    // Closes the TCP connection at once, without a close frame. Reads and writes in progress
    // fail. Safe to call more than once.
    virtual void drop() = 0;
};

struct WsDialOptions {
    // Name lookup, TCP connect and TLS handshake together.
    std::chrono::milliseconds dialTimeout{30000};
    // The HTTP upgrade exchange.
    std::chrono::milliseconds handshakeTimeout{30000};
};

struct WsDialError {
    Error cause;
    // "403 Forbidden" when the server answered the upgrade request without accepting it; empty
    // when no answer came.
    std::string status;
};

// Opens a WebSocket to a ws:// or wss:// URL: straight to the URL's host (no proxy), with no
// extra request headers, sub-protocol or compression. For wss the certificate is checked against
// the system's roots (or SSL_CERT_FILE) and the URL's host name, which also goes out as SNI.
std::expected<std::unique_ptr<WebSocket>, WsDialError> dialWebSocket(
    std::string_view url, const WsDialOptions& options = {});

// Whether `url` is a usable ws:// or wss:// URL; the error says what is wrong with it.
Result<void> checkWebSocketURL(std::string_view url);

// "websocket: close 1011 (internal server error)": how a close code reads in errors.
std::string closeCodeText(std::uint16_t code, std::string_view reason = {});

}  // namespace vesk::net
