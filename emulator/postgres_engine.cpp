#include "emulator/postgres_engine.h"
#include "emulator/child_exec.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace vesk::emulator {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string trimEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The settings every cluster runs with: TCP on loopback only (no socket files that could
// clash between clusters), and a small footprint, since a test run may hold several.
constexpr std::string_view kServerSettings = R"(
# corlane-emulator
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
shared_buffers = 16MB
max_connections = 25
dynamic_shared_memory_type = mmap
logging_collector = off
)";

struct PGconnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, PGconnCloser>;

void ignoreNotice(void*, const char*) {}

// Connects with keyword parameters: no value is ever spliced into a connection string.
Connection connectTo(const PostgresLogin& login, const std::string& database,
                     const std::string& options = "") {
    std::string port = std::to_string(login.port);
    std::vector<const char*> keys = {"host",    "port",
                                     "user",    "password",
                                     "dbname",  "connect_timeout",
                                     "sslmode", "application_name"};
    std::vector<const char*> values = {
        "127.0.0.1", port.c_str(), login.username.c_str(), login.password.c_str(), database.c_str(),
        "10",        "disable",    "corlane-emulator"};
    if (!options.empty()) {
        keys.push_back("options");
        values.push_back(options.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    Connection c(PQconnectdbParams(keys.data(), values.data(), 0));
    if (c) PQsetNoticeProcessor(c.get(), ignoreNotice, nullptr);
    return c;
}

}  // namespace

std::vector<std::string> PostgresPrograms::defaultDirs() {
    return {"/usr/lib/postgresql/15/bin"};
}

Result<PostgresPrograms> PostgresPrograms::find(const std::vector<std::string>& dirs) {
    PostgresPrograms p;
    std::vector<std::string> missing;
    auto locate = [&](std::string_view name, std::string& into) {
        if (auto path = findProgram(name, dirs)) {
            into = *path;
        } else {
            missing.emplace_back(name);
        }
    };
    locate("initdb", p.initdb);
    locate("postgres", p.postgres);
    locate("pg_dump", p.pgDump);
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing)
            list += (list.empty() ? "" : ", ") + m;
        return failf(
            "PostgreSQL is not installed on the emulator's machine ({} not found in "
            "/usr/lib/postgresql/15/bin or PATH)",
            list);
    }
    return p;
}

bool validPostgresIdentifier(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    auto lower = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
    if (!lower(name.front())) return false;
    for (char c : name)
        if (!lower(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

std::string postgresConnectionString(const PostgresLogin& login) {
    return fmt::format("postgresql://{}:{}@127.0.0.1:{}/{}?sslmode=disable", login.username,
                       login.password, login.port, login.database);
}

Result<void> PostgresCluster::create(const PostgresLogin& login) {
    if (auto r = makeOwnedDir(dir_, account_); !r) return r;
    const std::string pwfile = dir_ + "/initdb.pw";
    if (auto r = writeOwnedFile(pwfile, login.password + "\n", account_); !r) return r;
    EngineProcessSpec spec;
    spec.program = programs_.initdb;
    spec.args = {"-D",
                 dataDir(),
                 "-U",
                 login.username,
                 "--pwfile=" + pwfile,
                 "--auth=scram-sha-256",
                 "-E",
                 "UTF8",
                 "--no-locale",
                 "--no-sync"};
    spec.runAs = account_;
    spec.workDir = dir_;
    auto outcome = runToEnd(spec, std::chrono::seconds(120));
    std::error_code ec;
    fs::remove(pwfile, ec);
    if (!outcome) return failWrap("initdb", outcome.error());
    if (outcome->exitCode != 0)
        return failf("initdb failed (exit code {}): {}", outcome->exitCode,
                     trimEnd(outcome->output));
    {
        std::FILE* conf = std::fopen((dataDir() + "/postgresql.conf").c_str(), "a");
        if (!conf) return fail("cannot append to postgresql.conf");
        std::fwrite(kServerSettings.data(), 1, kServerSettings.size(), conf);
        std::fclose(conf);
    }
    auto port = start();
    if (!port) return std::unexpected(port.error());
    if (login.database == "postgres") return {};
    PostgresLogin admin = login;
    admin.port = *port;
    Connection c = connectTo(admin, "postgres");
    if (!c || PQstatus(c.get()) != CONNECTION_OK)
        return failf("connect to the new cluster: {}", trimEnd(PQerrorMessage(c.get())));
    char* quoted = PQescapeIdentifier(c.get(), login.database.c_str(), login.database.size());
    if (!quoted) return failf("quote database name: {}", trimEnd(PQerrorMessage(c.get())));
    std::string sql = fmt::format("CREATE DATABASE {}", quoted);
    PQfreemem(quoted);
    PGresult* res = PQexec(c.get(), sql.c_str());
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    std::string err = ok ? "" : trimEnd(PQresultErrorMessage(res));
    PQclear(res);
    if (!ok) return failf("create database: {}", err);
    return {};
}

Result<int> PostgresCluster::start() {
    return server_.start(
        "PostgreSQL",
        [this](int port) {
            EngineProcessSpec spec;
            spec.program = programs_.postgres;
            spec.args = {"-D", dataDir(), "-p", std::to_string(port)};
            spec.runAs = account_;
            spec.workDir = dir_;
            spec.outputFile = logFile();
            spec.stopSignal = SIGINT;  // fast shutdown: ends sessions, then stops
            return spec;
        },
        [this](Daemon& daemon, int port) {
            return waitUntilReady(daemon, port, std::chrono::seconds(60));
        },
        logFile());
}

Result<void> PostgresCluster::waitUntilReady(Daemon& daemon, int port,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string portText = std::to_string(port);
    const char* keys[] = {"host", "port", "dbname", "connect_timeout", nullptr};
    const char* values[] = {"127.0.0.1", portText.c_str(), "postgres", "2", nullptr};
    for (;;) {
        if (PQpingParams(keys, values, 0) == PQPING_OK) return {};
        if (!daemon.running()) return fail("the server exited");
        if (Clock::now() >= deadline) return fail("timed out waiting for connections");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PostgresCluster::stop() {
    server_.stop();
}

Result<int64_t> PostgresCluster::dump(const PostgresLogin& login, const std::string& file) {
    EngineProcessSpec spec;
    spec.program = programs_.pgDump;
    spec.args = {"-h",  "127.0.0.1",    "-p", std::to_string(login.port),
                 "-U",  login.username, "-d", login.database,
                 "-Fc", "-f",           file};
    // The environment keeps the password off the process list.
    spec.extraEnv = {"PGPASSWORD=" + login.password, "PGSSLMODE=disable", "PGCONNECT_TIMEOUT=10"};
    spec.runAs = account_;
    spec.workDir = dir_;
    auto outcome = runToEnd(spec, std::chrono::seconds(600));
    if (!outcome) return failWrap("pg_dump", outcome.error());
    if (outcome->exitCode != 0) {
        std::error_code ec;
        fs::remove(file, ec);
        return failf("pg_dump failed (exit code {}): {}", outcome->exitCode,
                     trimEnd(outcome->output));
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return failf("pg_dump wrote no file");
    return static_cast<int64_t>(st.st_size);
}

namespace {

// Gathers the results of one query text, one row at a time.
class SQLCollector {
  public:
    SQLCollector(PGconn* conn, SQLOutcome& out, std::size_t maxRows)
        : conn_(conn), out_(out), maxRows_(maxRows) {}

    void take(PGresult* res) {
        switch (PQresultStatus(res)) {
            case PGRES_SINGLE_TUPLE:
                if (!inRows_) startRows(res);
                if (rows_.size() < maxRows_) rows_.push_back(rowOf(res));
                break;
            case PGRES_TUPLES_OK:
                // The end of a statement's rows (all of them, for one that returned none):
                // only now do they replace those of an earlier statement.
                if (!inRows_) startRows(res);
                inRows_ = false;
                out_.columns = std::move(columns_);
                out_.rows = std::move(rows_);
                tags_.emplace_back(PQcmdStatus(res));
                break;
            case PGRES_COMMAND_OK:
                tags_.emplace_back(PQcmdStatus(res));
                break;
            case PGRES_COPY_IN:
                // There is no client-side data to send: end the copy, which fails it.
                PQputCopyEnd(conn_, "COPY FROM STDIN is not supported here");
                break;
            case PGRES_COPY_OUT: {
                char* buf = nullptr;
                while (PQgetCopyData(conn_, &buf, 0) > 0)
                    PQfreemem(buf);
                break;  // the result that follows carries the tag
            }
            case PGRES_EMPTY_QUERY:
                break;
            default:
                inRows_ = false;
                if (out_.exitCode == 0) {
                    out_.exitCode = 1;
                    out_.error = trimEnd(PQresultErrorMessage(res));
                }
                break;
        }
    }

    void finish() {
        for (const auto& t : tags_)
            if (!t.empty()) out_.output += (out_.output.empty() ? "" : "\n") + t;
    }

  private:
    // The columns and rows reported are those of the last statement that returned rows; a
    // statement that fails part way leaves them as they were.
    void startRows(PGresult* res) {
        inRows_ = true;
        columns_.clear();
        rows_.clear();
        for (int f = 0; f < PQnfields(res); ++f)
            columns_.emplace_back(PQfname(res, f));
    }

    static std::vector<std::string> rowOf(PGresult* res) {
        std::vector<std::string> row;
        for (int f = 0; f < PQnfields(res); ++f)
            row.emplace_back(PQgetisnull(res, 0, f) ? "" : PQgetvalue(res, 0, f));
        return row;
    }

    PGconn* conn_;
    SQLOutcome& out_;
    std::size_t maxRows_;
    bool inRows_ = false;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> rows_;
    std::vector<std::string> tags_;
};

}  // namespace

SQLOutcome executeSQL(const PostgresLogin& login, const std::string& query, int timeoutSeconds,
                      const SQLLimits& limits) {
    SQLOutcome out;
    const int seconds = timeoutSeconds > 0 ? timeoutSeconds : limits.defaultTimeoutSeconds;
    std::string options;
    if (seconds > 0)
        options = fmt::format("-c statement_timeout={}", static_cast<int64_t>(seconds) * 1000);
    Connection c = connectTo(login, login.database, options);
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
        out.exitCode = 2;
        out.error = "psql: error: " + trimEnd(c ? PQerrorMessage(c.get()) : "out of memory");
        return out;
    }
    if (!PQsendQuery(c.get(), query.c_str())) {
        out.exitCode = 1;
        out.error = trimEnd(PQerrorMessage(c.get()));
        return out;
    }
    // Without single-row mode libpq would hold each statement's whole result in memory.
    PQsetSingleRowMode(c.get());
    SQLCollector collect(c.get(), out, limits.maxRows);
    while (PGresult* res = PQgetResult(c.get())) {
        collect.take(res);
        PQclear(res);
    }
    collect.finish();
    return out;
}

}  // namespace vesk::emulator
