// Real PostgreSQL behind the emulator's databases: a cluster per database, made with initdb and
// run by the postgres server on a free loopback port, reached with libpq and dumped with
// pg_dump. Clusters only accept password (SCRAM) logins over TCP on 127.0.0.1.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/daemon.h"
#include "internal/util/error.h"

namespace vesk::emulator {

// Where the server programs are: the given directories first, then PATH.
struct PostgresPrograms {
    std::string initdb;
    std::string postgres;
    std::string pgDump;

    // Debian keeps them under /usr/lib/postgresql/<major>/bin, off PATH.
    static std::vector<std::string> defaultDirs();
    // Fails with a message that names what is missing.
    static Result<PostgresPrograms> find(const std::vector<std::string>& dirs = defaultDirs());
};

// How to log in to one cluster.
struct PostgresLogin {
    int port = 0;
    std::string username;
    std::string password;
    std::string database;
};

// What one SQL run produced, worded as psql would report it.
struct SQLOutcome {
    std::vector<std::string> columns;  // of the last statement that returned rows
    std::vector<std::vector<std::string>> rows;
    std::string output;  // one command tag per statement ("CREATE TABLE", "INSERT 0 1")
    std::string error;   // the server's message, when exitCode is not 0
    int exitCode = 0;    // 0, 1 for a failed statement, 2 when no connection could be made
};

// Rows beyond this many are left out of an SQL reply (the command tag still counts them all).
inline constexpr std::size_t kMaxSQLRows = 10000;

// Bounds on one SQL run. Rows arrive one at a time and only the first `maxRows` are kept, so
// a huge result costs time, never memory; the statement time limit, when the request sets
// none, bounds that time.
struct SQLLimits {
    std::size_t maxRows = kMaxSQLRows;
    int defaultTimeoutSeconds = 30;
};

// One cluster's directory: <dir>/data holds the cluster, <dir>/server.log its log.
class PostgresCluster {
  public:
    PostgresCluster(PostgresPrograms programs, std::string dir, std::optional<Account> account)
        : programs_(std::move(programs)), dir_(std::move(dir)), account_(std::move(account)) {}
    ~PostgresCluster() { stop(); }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // Creates the cluster with `login`'s user as its owner and password, starts it and creates
    // `login.database`. Leaves it running.
    Result<void> create(const PostgresLogin& login);
    // Starts the server on a free port (a no-op while it runs); returns the port.
    Result<int> start();
    void stop();
    // Sends the stop signal without waiting (stop() or the destructor waits).
    void requestStop() { server_.requestStop(); }
    bool running() { return server_.running(); }
    int port() const { return server_.port(); }

    // Writes a custom-format dump of `login.database` to `file` and returns its size in bytes.
    Result<int64_t> dump(const PostgresLogin& login, const std::string& file);

    const std::string& dir() const { return dir_; }
    std::string dataDir() const { return dir_ + "/data"; }
    std::string logFile() const { return dir_ + "/server.log"; }

  private:
    Result<void> waitUntilReady(Daemon& daemon, int port, std::chrono::milliseconds timeout);

    PostgresPrograms programs_;
    std::string dir_;
    std::optional<Account> account_;
    LoopbackServer server_;
};

// Runs `query` (one or more statements, sent as one text) as `login` with a statement time
// limit of `timeoutSeconds` (`limits.defaultTimeoutSeconds` when 0 or less).
SQLOutcome executeSQL(const PostgresLogin& login, const std::string& query, int timeoutSeconds,
                      const SQLLimits& limits = {});

// "postgresql://user:password@127.0.0.1:port/database?sslmode=disable"
std::string postgresConnectionString(const PostgresLogin& login);

// Names of users and databases the emulator accepts: a lower-case letter or "_", then up to 62
// lower-case letters, digits and "_".
bool validPostgresIdentifier(std::string_view name);

}  // namespace vesk::emulator
