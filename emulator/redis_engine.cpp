/*
 * Runs one redis-server per instance and talks to it. configure writes the instance's directory
 * and redis.conf. start launches the program through LoopbackServer on a free port and waits for
 * it to listen. redisCommand opens a fresh loopback TCP connection for each call, sends AUTH and
 * then the command in RESP form, and parses the reply with RespReader. The reader keeps any bytes
 * received beyond one reply for the next read.
 */
#include "emulator/redis_engine.h"
#include "emulator/child_exec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vesk::emulator {

namespace {

// Closes the descriptor when it goes out of scope. A negative descriptor from a failed socket() is
// left alone.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Reads RESP replies from a socket, buffering what came in beyond one reply.
class RespReader {
  public:
    explicit RespReader(int fd) : fd_(fd) {}

    // Reads one reply and recurses for array elements, so nested arrays are flattened into
    // newline-joined text.
    Result<RespReply> read() {
        auto line = readLine();
        if (!line) return std::unexpected(line.error());
        if (line->empty()) return fail("redis: empty reply");
        char type = (*line)[0];
        std::string rest = line->substr(1);
        RespReply r;
        switch (type) {
            case '+':
                r.kind = RespReply::Kind::Status;
                r.text = rest;
                return r;
            case '-':
                r.kind = RespReply::Kind::Error;
                r.text = rest;
                return r;
            case ':':
                r.kind = RespReply::Kind::Integer;
                r.text = rest;
                return r;
            case '$': {
                long long n = std::atoll(rest.c_str());
                // "$-1" is a nil bulk. The reply keeps its default kind, Nil, and empty text.
                if (n < 0) return r;  // nil
                // Two more bytes are read for the CRLF after the data and then dropped. The length
                // is used, not a line search, because bulk data may itself contain CRLF.
                auto body = readExactly(static_cast<std::size_t>(n) + 2);
                if (!body) return std::unexpected(body.error());
                r.kind = RespReply::Kind::Bulk;
                r.text = body->substr(0, static_cast<std::size_t>(n));
                return r;
            }
            case '*': {
                long long n = std::atoll(rest.c_str());
                // "*-1" is a nil array. A count of 0 gives an Array with empty text.
                r.kind = n < 0 ? RespReply::Kind::Nil : RespReply::Kind::Array;
                // Elements are read and joined by line ends; nothing here needs more.
                for (long long i = 0; i < n; ++i) {
                    auto item = read();
                    if (!item) return std::unexpected(item.error());
                    r.text += (i ? "\n" : "") + item->text;
                }
                return r;
            }
            default:
                return failf("redis: unexpected reply type '{}'", type);
        }
    }

  private:
    Result<void> fill() {
        char buf[4096];
        for (;;) {
            // Returns after the first non-empty read, which may hold part of a reply or several
            // replies. The callers loop until they have enough. With SO_RCVTIMEO set, a silent
            // server makes recv fail and ends in the read error.
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failf("redis: read: {}", errnoText(errno));
            if (n == 0) return fail("redis: connection closed");
            buf_.append(buf, static_cast<std::size_t>(n));
            return {};
        }
    }

    Result<std::string> readLine() {
        for (;;) {
            auto end = buf_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buf_.substr(0, end);
                buf_.erase(0, end + 2);
                return line;
            }
            if (auto r = fill(); !r) return std::unexpected(r.error());
        }
    }

    Result<std::string> readExactly(std::size_t n) {
        while (buf_.size() < n)
            if (auto r = fill(); !r) return std::unexpected(r.error());
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

    int fd_;
    std::string buf_;
};

Result<void> sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process. Partial sends are continued until every byte is out.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failf("redis: write: {}", errnoText(errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<std::string> findRedisServer() {
    if (auto path = findProgram("redis-server")) return *path;
    return fail(
        "Redis is not installed on the emulator's machine (redis-server not found in PATH)");
}

Result<void> RedisServer::configure(const RedisSettings& s) {
    // The directory is created for the service account before the file is written inside it.
    if (auto r = makeOwnedDir(dir_, account_); !r) return r;
    // Loopback only, with a password; the port comes on the command line at each start.
    std::string conf = fmt::format(
        "bind 127.0.0.1\n"
        "protected-mode yes\n"
        "daemonize no\n"
        "logfile \"\"\n"
        "dir \"{}\"\n"
        "requirepass {}\n"
        "maxmemory {}mb\n"
        "maxmemory-policy {}\n",
        dir_, s.password, s.memoryMB > 0 ? s.memoryMB : 256, s.policy);
    // With persistence on, data is kept both in the append-only file and in periodic snapshots.
    // With it off, save "" turns snapshots off as well.
    conf += s.persistence ? "appendonly yes\nsave 3600 1 300 100 60 10000\n"
                          : "appendonly no\nsave \"\"\n";
    return writeOwnedFile(dir_ + "/redis.conf", conf, account_);
}

Result<int> RedisServer::start() {
    return server_.start(
        "Redis",
        [this](int port) {
            EngineProcessSpec spec;
            spec.program = program_;
            spec.args = {dir_ + "/redis.conf", "--port", std::to_string(port)};
            spec.runAs = account_;
            spec.workDir = dir_;
            spec.outputFile = logFile();
            return spec;
        },
        [](Daemon& daemon, int port) {
            // Startup counts as failed if the port does not accept connections within 30 seconds.
            return waitForPort(daemon, port, std::chrono::seconds(30));
        },
        logFile());
}

void RedisServer::stop() {
    server_.stop();
}

std::string respCommand(const std::vector<std::string>& args) {
    // Example: {"DBSIZE"} encodes as "*1\r\n$6\r\nDBSIZE\r\n". Each argument is length-prefixed,
    // so any bytes may appear in it.
    std::string out = fmt::format("*{}\r\n", args.size());
    for (const auto& a : args)
        out += fmt::format("${}\r\n{}\r\n", a.size(), a);
    return out;
}

Result<RespReply> redisCommand(int port, const std::string& password,
                               const std::vector<std::string>& command) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return failf("redis: socket: {}", errnoText(errno));
    // Both directions time out after 30 seconds, so an unresponsive server fails the call instead
    // of blocking it.
    timeval tv{30, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return failf("redis: connect to 127.0.0.1:{}: {}", port, errnoText(errno));
    RespReader reader(s.fd());
    if (!password.empty()) {
        if (auto r = sendAll(s.fd(), respCommand({"AUTH", password})); !r)
            return std::unexpected(r.error());
        // The AUTH reply must be read before the command is sent, so that the next read() returns
        // the command's own reply. One reader is used for both because its buffer may already hold
        // later bytes.
        auto auth = reader.read();
        if (!auth) return std::unexpected(auth.error());
        if (auth->kind == RespReply::Kind::Error) return failf("redis: AUTH: {}", auth->text);
    }
    if (auto r = sendAll(s.fd(), respCommand(command)); !r) return std::unexpected(r.error());
    return reader.read();
}

}  // namespace vesk::emulator
