// The engine behind every WebSocket connection, client or server: a Beast stream whose
// io_context only its own I/O thread runs. Private to the .cpp files that set connections up
// (internal/net/websocket.cpp, the emulator's HTTP server), since it brings Asio and Beast in.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/net/websocket.h"

namespace vesk::net::detail {

namespace wsasio = boost::asio;
namespace websocket = boost::beast::websocket;
using WsClock = std::chrono::steady_clock;
using wserror = boost::system::error_code;

// A stream owned elsewhere (the emulator's connection), lent to a WebSocket for the rest of the
// connection's life. `io` is the io_context the stream's socket belongs to.
template <class Stream>
class StreamRef {
  public:
    StreamRef(Stream& stream, wsasio::ip::tcp::socket& socket, wsasio::io_context& io)
        : stream_(stream), socket_(socket), io_(io) {}

    using executor_type = wsasio::io_context::executor_type;
    executor_type get_executor() { return io_.get_executor(); }
    template <class B>
    std::size_t read_some(const B& b, wserror& ec) {
        return stream_.read_some(b, ec);
    }
    template <class B>
    std::size_t read_some(const B& b) {
        return stream_.read_some(b);
    }
    template <class B>
    std::size_t write_some(const B& b, wserror& ec) {
        return stream_.write_some(b, ec);
    }
    template <class B>
    std::size_t write_some(const B& b) {
        return stream_.write_some(b);
    }
    template <class B, class H>
    auto async_read_some(const B& b, H&& h) {
        return stream_.async_read_some(b, std::forward<H>(h));
    }
    template <class B, class H>
    auto async_write_some(const B& b, H&& h) {
        return stream_.async_write_some(b, std::forward<H>(h));
    }

    friend wsasio::ip::tcp::socket& socketOf(StreamRef& s) { return s.socket_; }
    friend wsasio::io_context& ioOf(StreamRef& s) { return s.io_; }
    // Bytes that a read takes at once, without waiting for the network.
    friend std::size_t readableNow(StreamRef& s) {
        if constexpr (std::is_same_v<Stream, wsasio::ip::tcp::socket>) {
            wserror ec;
            std::size_t n = s.socket_.available(ec);
            return ec ? 0 : n;
        } else {
            // Only whole TLS records can be read: what OpenSSL holds decrypted already.
            return static_cast<std::size_t>(std::max(0, SSL_pending(s.stream_.native_handle())));
        }
    }

  private:
    Stream& stream_;
    wsasio::ip::tcp::socket& socket_;
    wsasio::io_context& io_;
};

// Ending a WebSocket closes the TCP connection; a TLS close_notify is not worth waiting for.
template <class Stream>
void teardown(boost::beast::role_type, StreamRef<Stream>& s, wserror& ec) {
    socketOf(s).shutdown(wsasio::ip::tcp::socket::shutdown_both, ec);
    ec = {};
}
template <class Stream, class Handler>
void async_teardown(boost::beast::role_type, StreamRef<Stream>& s, Handler&& handler) {
    wserror ec;
    socketOf(s).shutdown(wsasio::ip::tcp::socket::shutdown_both, ec);
    wsasio::post(s.get_executor(),
                 boost::beast::bind_front_handler(std::forward<Handler>(handler), wserror{}));
}

template <class Stream>
void beast_close_socket(StreamRef<Stream>& s) {
    wserror ec;
    socketOf(s).close(ec);
}

// NextLayer offers the Asio stream interface; socketOf(layer) and ioOf(layer) give its TCP socket
// and io_context, readableNow(layer) the bytes a read would take without waiting.
template <class NextLayer>
class WsDriver final : public WebSocket {
  public:
    template <class... Args>
    explicit WsDriver(Args&&... args) : ws_(std::forward<Args>(args)...) {}

    WsDriver(const WsDriver&) = delete;
    WsDriver& operator=(const WsDriver&) = delete;

    ~WsDriver() override {
        drop();
        work_.reset();
        if (thread_.joinable()) thread_.join();
    }

    websocket::stream<NextLayer>& stream() { return ws_; }

    // Starts the I/O thread; the opening handshake has been made on the caller's thread.
    // `local` and `remote` ("ip:port") name the ends in error messages.
    void start(std::string local, std::string remote) {
        local_ = std::move(local);
        remote_ = std::move(remote);
        // Each message goes out as one frame, written in large pieces. Beast's defaults (4 KiB
        // fragments, a 4 KiB buffer for masking) cost a frame header and a system call per 4 KiB
        // here and a read and a wake-up per 4 KiB at the peer, which halves a tunnel's throughput.
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(kWriteBufferBytes);
        ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view data) {
            if (kind != websocket::frame_type::pong) return;
            std::function<void(std::string_view)> handler;
            {
                std::lock_guard lock(mu_);
                handler = pongHandler_;
            }
            if (handler) handler(std::string_view(data.data(), data.size()));
        });
        work_.emplace(wsasio::make_work_guard(io()));
        io().restart();
        thread_ = std::thread([this] { io().run(); });
    }

    Result<WsMessage> read() override {
        return onIoThread<WsMessage>([this](auto done) {
            readBuffer_.clear();
            ws_.async_read(readBuffer_, [this, done](wserror ec, std::size_t) mutable {
                if (ec) return done(std::unexpected(readError(ec)));
                WsMessage m;
                m.type = ws_.got_text() ? WsMessageType::Text : WsMessageType::Binary;
                m.data = boost::beast::buffers_to_string(readBuffer_.data());
                readBuffer_.clear();
                done(std::move(m));
            });
        });
    }

    Result<WsPiece> readSome(char* buffer, std::size_t size) override {
        return onIoThread<WsPiece>([this, buffer, size](auto done) {
            ws_.async_read_some(
                wsasio::buffer(buffer, size), [this, done](wserror ec, std::size_t n) mutable {
                    if (ec) return done(std::unexpected(readError(ec)));
                    WsPiece p;
                    p.size = n;
                    p.last = ws_.is_message_done();
                    p.type = ws_.got_text() ? WsMessageType::Text : WsMessageType::Binary;
                    done(p);
                });
        });
    }

    Result<void> write(WsMessageType type, std::string_view data) override {
        std::lock_guard writing(writeMu_);
        return onIoThread<void>([this, type, data](auto done) {
            ws_.text(type == WsMessageType::Text);
            ws_.async_write(wsasio::buffer(data.data(), data.size()),
                            [this, done](wserror ec, std::size_t) mutable {
                                if (ec) return done(std::unexpected(writeError(ec)));
                                done({});
                            });
        });
    }

    Result<void> readEach(std::size_t pieceSize, const Sink& sink) override {
        auto run = std::make_shared<ReadRun>(pieceSize, sink);
        auto ended = run->ended.get_future();
        wsasio::post(io(), [this, run] { readNext(run); });
        return ended.get();
    }

    Result<void> writeEach(std::size_t blockSize, std::size_t ahead,
                           const Source& source) override {
        auto run = std::make_shared<WriteRun>(blockSize, ahead == 0 ? 1 : ahead);
        const std::size_t count = run->buffers.size();
        for (;;) {
            std::size_t slot;
            {
                std::unique_lock lock(run->mu);
                // Once every buffer is taken, wait for half of them: one wake-up for several
                // messages.
                if (run->free.empty())
                    run->waitFor(lock, (count + 1) / 2,
                                 [&] { return run->error || !run->free.empty(); });
                if (run->error) break;
                slot = run->free.back();
                run->free.pop_back();
            }
            std::ptrdiff_t n = source(run->buffers[slot].get(), blockSize);
            std::lock_guard lock(run->mu);
            if (n <= 0) {
                run->free.push_back(slot);
                break;
            }
            ++run->inFlight;
            wsasio::post(io(), [this, run, slot, n] {
                run->queue.push_back({slot, static_cast<std::size_t>(n)});
                if (!run->writing) writeNext(run);
            });
        }
        // Every buffer back (the caller holds none now): nothing is in flight.
        std::unique_lock lock(run->mu);
        run->waitFor(lock, count, [&] { return run->inFlight == 0; });
        if (run->error) return std::unexpected(std::move(*run->error));
        return {};
    }

    Result<void> relay(int fd, std::size_t pieceSize, std::chrono::milliseconds closeWait,
                       const Sink& observe) override {
        auto run = std::make_shared<RelayRun>(io(), pieceSize, closeWait, observe);
        auto ended = run->ended.get_future();
        wsasio::post(io(), [this, run, fd] {
            wserror ec;
            run->far.assign(fd, ec);
            if (ec) {
                run->ended.set_value(failf("relay: {}", lowerCaseFirst(ec.message())));
                return;
            }
            relayDown(run);
            relayUp(run);
        });
        return ended.get();
    }

    Result<void> ping(std::string_view payload, TimePoint deadline) override {
        std::lock_guard writing(writeMu_);
        return onIoThread<void>([this, payload, deadline](auto done) {
            armWriteDeadline(deadline);
            ws_.async_ping(websocket::ping_data(payload.data(), payload.size()),
                           [this, done](wserror ec) mutable {
                               writeTimer_.cancel();
                               if (ec) return done(std::unexpected(writeError(ec)));
                               done({});
                           });
        });
    }

    Result<void> close(std::uint16_t code, std::string_view reason, TimePoint deadline) override {
        std::lock_guard writing(writeMu_);
        return onIoThread<void>([this, code, reason, deadline](auto done) {
            armWriteDeadline(deadline);
            websocket::close_reason why(static_cast<websocket::close_code>(code),
                                        boost::beast::string_view(reason.data(), reason.size()));
            ws_.async_close(why, [this, done](wserror ec) mutable {
                writeTimer_.cancel();
                if (ec) return done(std::unexpected(writeError(ec)));
                done({});
            });
        });
    }

    void setReadDeadline(TimePoint deadline) override {
        wsasio::dispatch(io(), [this, deadline] {
            ++readDeadlineGeneration_;
            readTimer_.cancel();
            if (deadline == TimePoint::max()) return;
            readTimer_.expires_at(deadline);
            readTimer_.async_wait([this, generation = readDeadlineGeneration_](wserror ec) {
                if (ec || generation != readDeadlineGeneration_) return;
                readTimedOut_ = true;
                closeSocket();
            });
        });
    }

    void setPongHandler(std::function<void(std::string_view)> handler) override {
        std::lock_guard lock(mu_);
        pongHandler_ = std::move(handler);
    }

    std::optional<std::uint16_t> closeCode() const override {
        std::lock_guard lock(mu_);
        return closeCode_;
    }

    void drop() override {
        if (dropped_.exchange(true)) return;
        if (!thread_.joinable()) {
            closeSocket();
            return;
        }
        std::promise<void> closed;
        wsasio::post(io(), [this, &closed] {
            closeSocket();
            readTimer_.cancel();
            writeTimer_.cancel();
            closed.set_value();
        });
        closed.get_future().wait();
    }

  private:
    wsasio::io_context& io() { return ioOf(ws_.next_layer()); }

    // Runs `start` on the I/O thread and waits for the result it hands to its `done`.
    template <class T, class Start>
    Result<T> onIoThread(Start start) {
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        auto done = [promise](Result<T> r) { promise->set_value(std::move(r)); };
        wsasio::post(io(), [start = std::move(start), done]() mutable { start(done); });
        return future.get();
    }

    // Reads the next piece of a data message into `buffer` (after its first `filled` bytes) and
    // hands it to `handler(error, piece)`; a piece cut short by an error holds what came before.
    // The piece goes on with the rest of its message while more can be read without waiting:
    // Beast hands the first bytes of each frame over on their own, which would double the pieces.
    template <class Handler>
    void readPiece(char* buffer, std::size_t size, Handler handler, std::size_t filled = 0) {
        ws_.async_read_some(
            wsasio::buffer(buffer + filled, size - filled),
            [this, buffer, size, filled, handler = std::move(handler)](wserror ec,
                                                                       std::size_t n) mutable {
                WsPiece piece;
                piece.size = filled + n;
                piece.last = !ec && ws_.is_message_done();
                piece.type = ws_.got_text() ? WsMessageType::Text : WsMessageType::Binary;
                if (!ec && !piece.last && piece.size < size && readableNow(ws_.next_layer()) > 0)
                    return readPiece(buffer, size, std::move(handler), piece.size);
                handler(ec, piece);
            });
    }

    // One readEach. Shared with the handlers, which outlive the caller's wait by a moment.
    struct ReadRun {
        ReadRun(std::size_t size, const Sink& s)
            : buffer(new char[size]), pieceSize(size), sink(s) {}
        std::unique_ptr<char[]> buffer;
        const std::size_t pieceSize;
        const Sink& sink;
        std::promise<Result<void>> ended;
    };

    void readNext(const std::shared_ptr<ReadRun>& run) {
        readPiece(run->buffer.get(), run->pieceSize, [this, run](wserror ec, WsPiece piece) {
            if (piece.size > 0 &&
                !run->sink(std::string_view(run->buffer.get(), piece.size), piece))
                return run->ended.set_value({});
            if (ec) return run->ended.set_value(std::unexpected(readError(ec)));
            readNext(run);
        });
    }

    // One relay; its state belongs to the I/O thread.
    struct RelayRun {
        RelayRun(wsasio::io_context& io, std::size_t size, std::chrono::milliseconds wait,
                 const Sink& see)
            : far(io),
              up(new char[size]),
              down(new char[size]),
              pieceSize(size),
              closeWait(wait),
              observe(see) {}
        wsasio::posix::stream_descriptor far;
        std::unique_ptr<char[]> up;    // the connection's messages to fd
        std::unique_ptr<char[]> down;  // fd's stream to the connection
        const std::size_t pieceSize;
        const std::chrono::milliseconds closeWait;
        const Sink& observe;
        bool farReading = false;
        bool upEnded = false;
        bool finished = false;
        std::optional<Error> error;
        std::promise<Result<void>> ended;
    };

    // fd's stream to the connection, one message per read; its end closes the connection.
    void relayDown(const std::shared_ptr<RelayRun>& run) {
        if (run->upEnded) return;
        run->farReading = true;
        run->far.async_read_some(wsasio::buffer(run->down.get(), run->pieceSize),
                                 [this, run](wserror ec, std::size_t n) {
                                     run->farReading = false;
                                     if (run->upEnded) return relayFinish(run);
                                     if (ec) return relayClose(run);
                                     ws_.binary(true);
                                     ws_.async_write(wsasio::buffer(run->down.get(), n),
                                                     [this, run](wserror ec, std::size_t) {
                                                         if (run->upEnded) return;
                                                         if (ec) return relayClose(run);
                                                         relayDown(run);
                                                     });
                                 });
    }

    void relayClose(const std::shared_ptr<RelayRun>& run) {
        armWriteDeadline(WsClock::now() + run->closeWait);
        ws_.async_close(websocket::close_code::normal, [this](wserror) { writeTimer_.cancel(); });
    }

    // The connection's messages to fd, until a read of the connection or a write to fd fails.
    void relayUp(const std::shared_ptr<RelayRun>& run) {
        readPiece(run->up.get(), run->pieceSize, [this, run](wserror ec, WsPiece piece) {
            std::optional<Error> failed;
            if (ec) failed = readError(ec);
            if (piece.size == 0) {
                if (!failed) return relayUp(run);
                run->error = std::move(failed);
                return relayEndUp(run);
            }
            std::string_view data(run->up.get(), piece.size);
            (void)run->observe(data, piece);
            wsasio::async_write(
                run->far, wsasio::buffer(data.data(), data.size()),
                [this, run, failed = std::move(failed)](wserror ec, std::size_t) mutable {
                    if (ec)
                        run->error =
                            Error(fmt::format("relay: write: {}", lowerCaseFirst(ec.message())));
                    else
                        run->error = std::move(failed);
                    if (run->error) return relayEndUp(run);
                    relayUp(run);
                });
        });
    }

    void relayEndUp(const std::shared_ptr<RelayRun>& run) {
        run->upEnded = true;
        wserror ignored;
        // A read of fd in progress ends at once; its handler finishes the relay.
        if (run->farReading) return (void)run->far.cancel(ignored);
        relayFinish(run);
    }

    void relayFinish(const std::shared_ptr<RelayRun>& run) {
        if (!run->upEnded || run->farReading || run->finished) return;
        run->finished = true;
        // The descriptor stays the caller's.
        (void)run->far.release();
        if (run->error)
            run->ended.set_value(std::unexpected(std::move(*run->error)));
        else
            run->ended.set_value({});
    }

    // One writeEach: buffers the caller fills and the I/O thread sends in order.
    struct WriteRun {
        WriteRun(std::size_t size, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                buffers.emplace_back(new char[size]);
                free.push_back(i);
            }
        }
        // With `mu` held: waits until `done()`, woken when `want` buffers are free or a write
        // has failed.
        template <class Done>
        void waitFor(std::unique_lock<std::mutex>& lock, std::size_t want, Done done) {
            wantFree = want;
            changed.wait(lock, done);
            wantFree = 0;
        }
        // With `mu` held: whether the caller waits for what has happened.
        bool callerWants() const { return wantFree > 0 && (error || free.size() >= wantFree); }

        std::vector<std::unique_ptr<char[]>> buffers;
        std::mutex mu;
        std::condition_variable changed;
        std::vector<std::size_t> free;
        std::size_t wantFree = 0;  // what the caller waits for; 0 while it does not wait
        std::size_t inFlight = 0;
        std::optional<Error> error;
        // The I/O thread's own.
        std::deque<std::pair<std::size_t, std::size_t>> queue;  // slot, size
        bool writing = false;
    };

    // On the I/O thread: sends the next queued block; after a failure, gives the rest back
    // unsent.
    void writeNext(const std::shared_ptr<WriteRun>& run) {
        if (run->queue.empty()) {
            run->writing = false;
            return;
        }
        {
            std::unique_lock lock(run->mu);
            if (run->error) {
                for (auto [slot, size] : run->queue) {
                    run->free.push_back(slot);
                    --run->inFlight;
                }
                run->queue.clear();
                run->writing = false;
                bool wake = run->callerWants();
                lock.unlock();
                if (wake) run->changed.notify_one();
                return;
            }
        }
        run->writing = true;
        auto [slot, size] = run->queue.front();
        ws_.binary(true);
        ws_.async_write(wsasio::buffer(run->buffers[slot].get(), size),
                        [this, run, slot](wserror ec, std::size_t) {
                            run->queue.pop_front();
                            bool wake;
                            {
                                std::lock_guard lock(run->mu);
                                if (ec && !run->error) run->error = writeError(ec);
                                run->free.push_back(slot);
                                --run->inFlight;
                                wake = run->callerWants();
                            }
                            if (wake) run->changed.notify_one();
                            writeNext(run);
                        });
    }

    void armWriteDeadline(TimePoint deadline) {
        writeTimer_.expires_at(deadline);
        writeTimer_.async_wait([this](wserror ec) {
            if (ec) return;
            writeTimedOut_ = true;
            closeSocket();
        });
    }

    // Ends the connection for every operation in progress or to come. The descriptor itself is
    // closed by the socket's owner, which may still be watching it.
    void closeSocket() {
        wserror ignored;
        socketOf(ws_.next_layer()).shutdown(wsasio::ip::tcp::socket::shutdown_both, ignored);
    }

    std::string ends() const { return fmt::format("{}->{}", local_, remote_); }

    Error readError(const wserror& ec) {
        Error e;
        if (readTimedOut_) {
            e = Error(fmt::format("read tcp {}: i/o timeout", ends()));
            e.withKind("timeout");
        } else if (ec == websocket::error::closed) {
            auto why = ws_.reason();
            {
                std::lock_guard lock(mu_);
                closeCode_ = static_cast<std::uint16_t>(why.code);
            }
            e = Error(closeCodeText(static_cast<std::uint16_t>(why.code),
                                    std::string_view(why.reason.data(), why.reason.size())));
            e.withKind("close");
        } else if (ec == wsasio::error::eof || ec == wsasio::ssl::error::stream_truncated) {
            e = Error(closeCodeText(1006, "unexpected EOF"));
            e.withKind("close");
        } else if (dropped_ || ec == wsasio::error::operation_aborted ||
                   ec == wsasio::error::bad_descriptor) {
            e = Error(fmt::format("read tcp {}: use of closed network connection", ends()));
            e.withKind("closed");
        } else if (ec.category() ==
                   websocket::make_error_code(websocket::error::closed).category()) {
            e = Error("websocket: " + ec.message());
        } else {
            e = Error(fmt::format("read tcp {}: read: {}", ends(), lowerCaseFirst(ec.message())));
        }
        return e;
    }

    Error writeError(const wserror& ec) {
        if (writeTimedOut_) return Error(fmt::format("write tcp {}: i/o timeout", ends()));
        if (ec == websocket::error::closed) return Error("websocket: close sent");
        if (dropped_ || ec == wsasio::error::bad_descriptor)
            return Error(fmt::format("write tcp {}: use of closed network connection", ends()));
        return Error(fmt::format("write tcp {}: write: {}", ends(), lowerCaseFirst(ec.message())));
    }

    static std::string lowerCaseFirst(std::string s) {
        if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
        return s;
    }

    static constexpr std::size_t kWriteBufferBytes = 64 * 1024;

    websocket::stream<NextLayer> ws_;
    wsasio::steady_timer readTimer_{io()};
    wsasio::steady_timer writeTimer_{io()};
    std::optional<wsasio::executor_work_guard<wsasio::io_context::executor_type>> work_;
    std::thread thread_;
    boost::beast::flat_buffer readBuffer_;
    std::mutex writeMu_;
    mutable std::mutex mu_;
    std::function<void(std::string_view)> pongHandler_;
    std::optional<std::uint16_t> closeCode_;
    std::uint64_t readDeadlineGeneration_ = 0;
    bool readTimedOut_ = false;
    bool writeTimedOut_ = false;
    std::atomic<bool> dropped_{false};
    std::string local_;
    std::string remote_;
};

}  // namespace vesk::net::detail
