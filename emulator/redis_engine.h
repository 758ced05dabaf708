// Real Redis behind the emulator's Redis instances: a redis-server per instance on a free
// loopback port, with a password, reached over RESP on a plain socket.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/daemon.h"
#include "internal/util/error.h"

namespace vesk::emulator {

struct RedisSettings {
    std::string password;
    int memoryMB = 256;
    std::string policy = "allkeys-lru";  // Redis's own word for the eviction policy
    bool persistence = true;
};

// The redis-server program on PATH, or why there is none.
Result<std::string> findRedisServer();

// One instance's directory: <dir>/redis.conf (mode 0600: it holds the password), its data
// files and <dir>/server.log.
class RedisServer {
  public:
    RedisServer(std::string program, std::string dir, std::optional<Account> account)
        : program_(std::move(program)), dir_(std::move(dir)), account_(std::move(account)) {}
    ~RedisServer() { stop(); }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // Makes the directory and writes the configuration.
    Result<void> configure(const RedisSettings& settings);
    // Starts the server on a free port (a no-op while it runs); returns the port.
    Result<int> start();
    void stop();
    // Sends the stop signal without waiting (stop() or the destructor waits).
    void requestStop() { server_.requestStop(); }
    bool running() { return server_.running(); }
    int port() const { return server_.port(); }
    std::string logFile() const { return dir_ + "/server.log"; }

  private:
    std::string program_;
    std::string dir_;
    std::optional<Account> account_;
    LoopbackServer server_;
};

// A RESP reply: a status, an error, an integer or a bulk string, as text.
struct RespReply {
    enum class Kind { Status, Error, Integer, Bulk, Nil, Array } kind = Kind::Nil;
    std::string text;
};

// Sends AUTH (when `password` is not empty) and then `command` on a fresh connection to
// 127.0.0.1:`port`; returns the command's reply. An error reply to AUTH fails the call.
Result<RespReply> redisCommand(int port, const std::string& password,
                               const std::vector<std::string>& command);

// The RESP encoding of one command.
std::string respCommand(const std::vector<std::string>& args);

}  // namespace vesk::emulator
