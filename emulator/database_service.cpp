#include "emulator/database_service.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "emulator/jwt.h"
#include "emulator/project_service.h"
#include "emulator/rpc_util.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {

namespace pb = ::database::v1;

namespace {

namespace fs = std::filesystem;

// Every kind's table starts with the same twelve columns, so that owning, listing and status
// work alike; the kind's own columns follow.
constexpr std::array<std::string_view, 1> kMigrations = {
    R"sql(
    CREATE TABLE postgres_databases (
        id TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        project_id TEXT NOT NULL,
        name TEXT NOT NULL,
        state TEXT NOT NULL,
        status_message TEXT NOT NULL DEFAULT '',
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        started_at INTEGER,
        stopped_at INTEGER,
        port INTEGER NOT NULL DEFAULT 0,
        secret TEXT NOT NULL,
        version INTEGER NOT NULL,
        memory_mb INTEGER NOT NULL,
        cpu_cores REAL NOT NULL,
        storage_gb INTEGER NOT NULL,
        storage_type INTEGER NOT NULL,
        ha_enabled INTEGER NOT NULL,
        ha_replicas INTEGER NOT NULL,
        username TEXT NOT NULL,
        database_name TEXT NOT NULL,
        external_access INTEGER NOT NULL,
        last_backup_at INTEGER,
        UNIQUE (owner_id, project_id, name)
    );
    CREATE TABLE postgres_backups (
        id TEXT PRIMARY KEY,
        database_id TEXT NOT NULL REFERENCES postgres_databases(id) ON DELETE CASCADE,
        name TEXT NOT NULL,
        size_bytes INTEGER NOT NULL,
        status TEXT NOT NULL,
        started_at INTEGER NOT NULL,
        completed_at INTEGER
    );
    CREATE INDEX postgres_backups_by_database ON postgres_backups (database_id, started_at);
    CREATE TABLE redis_instances (
        id TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        project_id TEXT NOT NULL,
        name TEXT NOT NULL,
        state TEXT NOT NULL,
        status_message TEXT NOT NULL DEFAULT '',
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        started_at INTEGER,
        stopped_at INTEGER,
        port INTEGER NOT NULL DEFAULT 0,
        secret TEXT NOT NULL,
        memory_mb INTEGER NOT NULL,
        persistence INTEGER NOT NULL,
        policy INTEGER NOT NULL,
        external_access INTEGER NOT NULL,
        UNIQUE (owner_id, project_id, name)
    );
    CREATE TABLE vector_databases (
        id TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        project_id TEXT NOT NULL,
        name TEXT NOT NULL,
        state TEXT NOT NULL,
        status_message TEXT NOT NULL DEFAULT '',
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        started_at INTEGER,
        stopped_at INTEGER,
        port INTEGER NOT NULL DEFAULT 0,
        secret TEXT NOT NULL,
        db_type INTEGER NOT NULL,
        memory_mb INTEGER NOT NULL,
        storage_gb INTEGER NOT NULL,
        external_access INTEGER NOT NULL,
        UNIQUE (owner_id, project_id, name)
    );
    )sql",
};

// Indexes of the shared columns.
enum Col : std::size_t {
    kId,
    kOwner,
    kProject,
    kName,
    kState,
    kStatusMessage,
    kCreated,
    kUpdated,
    kStartedAt,
    kStoppedAt,
    kPort,
    kSecret,
    kOwn  // the kind's first own column
};

constexpr std::string_view kSharedColumns =
    "id, owner_id, project_id, name, state, status_message, created_at, updated_at, "
    "started_at, stopped_at, port, secret";

constexpr std::string_view kRunning = "running";
constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kLoopback = "127.0.0.1";
constexpr int kDefaultPageSize = 100;
constexpr int kMaxPageSize = 1000;

// One kind of database: its table, its own columns and the words of its messages.
struct Kind {
    std::string_view table;
    std::string_view ownColumns;
    std::string_view notFound;  // "PostgreSQL database not found"
    std::string columns() const { return fmt::format("{}, {}", kSharedColumns, ownColumns); }
};

const Kind kPostgres{"postgres_databases",
                     "version, memory_mb, cpu_cores, storage_gb, storage_type, ha_enabled, "
                     "ha_replicas, username, database_name, external_access, last_backup_at",
                     "PostgreSQL database not found"};
const Kind kRedis{"redis_instances", "memory_mb, persistence, policy, external_access",
                  "Redis instance not found"};
const Kind kVector{"vector_databases", "db_type, memory_mb, storage_gb, external_access",
                   "vector database not found"};

// Postgres's own columns, after kOwn.
enum PgCol : std::size_t {
    kPgVersion = kOwn,
    kPgMemory,
    kPgCpu,
    kPgStorage,
    kPgStorageType,
    kPgHA,
    kPgReplicas,
    kPgUser,
    kPgDatabase,
    kPgExternal,
    kPgLastBackup
};
enum RedisCol : std::size_t {
    kRedisMemory = kOwn,
    kRedisPersistence,
    kRedisPolicy,
    kRedisExternal
};
enum VectorCol : std::size_t { kVecType = kOwn, kVecMemory, kVecStorage, kVecExternal };

template <typename Timestamp>
void setOptionalTimestamp(Timestamp* ts, const SqlRow& row, std::size_t col) {
    if (!row.isNull(col)) setTimestamp(ts, row.integer(col));
}

int32_t asInt(const SqlRow& row, std::size_t col) {
    return static_cast<int32_t>(row.integer(col));
}

// Names are shown in tables and prompts: printable, at most 63 bytes.
std::optional<Error> checkName(std::string_view name) {
    if (name.empty()) return connect::rpcError(connect::kInvalidArgument, "name is required");
    if (name.size() > 63)
        return connect::rpcError(connect::kInvalidArgument, "name is longer than 63 bytes");
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return connect::rpcError(connect::kInvalidArgument, "name contains control characters");
    return std::nullopt;
}

std::optional<Error> checkLimits(const pb::ResourceLimits& r) {
    if (r.memory_mb() < 0 || r.storage_gb() < 0 || r.cpu_cores() < 0 || r.max_connections() < 0)
        return connect::rpcError(connect::kInvalidArgument, "resource limits must not be negative");
    return std::nullopt;
}

std::string redisPolicyWord(int policy) {
    switch (policy) {
        case pb::REDIS_MAXMEMORY_POLICY_NOEVICTION:
            return "noeviction";
        case pb::REDIS_MAXMEMORY_POLICY_ALLKEYS_LFU:
            return "allkeys-lfu";
        case pb::REDIS_MAXMEMORY_POLICY_ALLKEYS_RANDOM:
            return "allkeys-random";
        case pb::REDIS_MAXMEMORY_POLICY_VOLATILE_LRU:
            return "volatile-lru";
        case pb::REDIS_MAXMEMORY_POLICY_VOLATILE_LFU:
            return "volatile-lfu";
        case pb::REDIS_MAXMEMORY_POLICY_VOLATILE_RANDOM:
            return "volatile-random";
        case pb::REDIS_MAXMEMORY_POLICY_VOLATILE_TTL:
            return "volatile-ttl";
        default:
            return "allkeys-lru";
    }
}

std::string simulatedHost(std::string_view id) {
    return fmt::format("vectordb-{}.corlane.internal", id.substr(0, 8));
}

int vectorHTTPPort(int type) {
    return type == pb::VECTOR_DB_TYPE_PGVECTOR ? 5432 : 6333;
}
int vectorGRPCPort(int type) {
    return type == pb::VECTOR_DB_TYPE_PGVECTOR ? 0 : 6334;
}

std::string defaultBackupName(int64_t micros) {
    std::time_t t = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "backup-%Y%m%d-%H%M%S", &tm);
    return buf;
}

int64_t nowMicros(const Settings& settings) {
    return unixMicros(settings.now());
}

// The status a record reads as: "creating" until the provisioning delay has passed.
int statusOf(const Settings& settings, const SqlRow& row) {
    const std::string& state = row.text(kState);
    if (state == kStopped) return pb::DATABASE_STATUS_STOPPED;
    if (state != kRunning) return pb::DATABASE_STATUS_ERROR;
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(settings.provisioningDelay);
    if (nowMicros(settings) < row.integer(kCreated) + delay.count())
        return pb::DATABASE_STATUS_CREATING;
    return pb::DATABASE_STATUS_RUNNING;
}

// What a failed INSERT of a new record answers.
std::unexpected<Error> insertFailure(const Error& e, const std::string& name) {
    if (e.kind() == kConstraintError)
        return rpcFail(connect::kAlreadyExists,
                       fmt::format("a database named \"{}\" already exists in this project", name));
    return internalFail(e);
}

// The caller's record `id` of this kind.
Result<SqlRow> ownedRow(Store& store, const Kind& kind, const connect::CallContext& ctx,
                        const std::string& id) {
    if (id.empty()) return rpcFail(connect::kInvalidArgument, "id is required");
    auto row = store.queryOne(
        fmt::format("SELECT {} FROM {} WHERE id = ? AND owner_id = ?", kind.columns(), kind.table),
        {id, ctx.userID});
    if (!row) return internalFail(row.error());
    // Another user's database reads as missing, so IDs cannot be probed.
    if (!*row) return rpcFail(connect::kNotFound, fmt::format("{}: {}", kind.notFound, id));
    return std::move(**row);
}

// A new database needs a name, a project of the caller's, and no namesake of its kind there.
Result<void> checkNew(Store& store, const Kind& kind, const connect::CallContext& ctx,
                      const std::string& projectID, const std::string& name) {
    if (projectID.empty()) return rpcFail(connect::kInvalidArgument, "project_id is required");
    if (auto e = checkName(name)) return std::unexpected(*e);
    auto ownedProject = projectOwnedBy(store, projectID, ctx.userID);
    if (!ownedProject) return internalFail(ownedProject.error());
    if (!*ownedProject) return rpcFail(connect::kNotFound, "project not found: " + projectID);
    auto taken = store.queryOne(
        fmt::format("SELECT 1 FROM {} WHERE owner_id = ? AND project_id = ? AND name = ?",
                    kind.table),
        {ctx.userID, projectID, name});
    if (!taken) return internalFail(taken.error());
    if (*taken) return insertFailure(Error("taken").withKind(std::string(kConstraintError)), name);
    return {};
}

// Records running or stopped, with the port the engine listens on (0 when none).
Result<void> setState(Store& store, const Settings& settings, const Kind& kind,
                      const std::string& id, std::string_view state, int port) {
    auto r =
        store.exec(fmt::format("UPDATE {} SET state = ?1, port = ?2, updated_at = ?3, "
                               "started_at = CASE WHEN ?1 = 'running' THEN ?3 ELSE started_at END, "
                               "stopped_at = CASE WHEN ?1 = 'stopped' THEN ?3 ELSE stopped_at END "
                               "WHERE id = ?4",
                               kind.table),
                   {state, port, nowMicros(settings), id});
    if (!r) return internalFail(r.error());
    return {};
}

Result<void> setPort(Store& store, const Kind& kind, const std::string& id, int port) {
    auto r = store.exec(fmt::format("UPDATE {} SET port = ? WHERE id = ?", kind.table), {port, id});
    if (!r) return internalFail(r.error());
    return {};
}

Result<void> removeRecord(Store& store, const Kind& kind, const std::string& id) {
    auto r = store.exec(fmt::format("DELETE FROM {} WHERE id = ?", kind.table), {id});
    if (!r) return internalFail(r.error());
    return {};
}

struct Page {
    std::vector<SqlRow> rows;
    int32_t total = 0;
    std::string nextToken;
};

// The caller's records in creation order, narrowed by the filter and cut to one page.
Result<Page> listOwned(Store& store, const Settings& settings, const Kind& kind,
                       const connect::CallContext& ctx, const pb::ListFilter& filter) {
    if (filter.page_size() < 0)
        return rpcFail(connect::kInvalidArgument, "page_size must not be negative");
    std::size_t offset = 0;
    if (!filter.page_token().empty()) {
        const std::string& t = filter.page_token();
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), offset);
        if (ec != std::errc() || end != t.data() + t.size())
            return rpcFail(connect::kInvalidArgument, "invalid page_token");
    }
    std::size_t size = static_cast<std::size_t>(
        filter.page_size() == 0 ? kDefaultPageSize : std::min(filter.page_size(), kMaxPageSize));
    auto rows = store.query(
        fmt::format("SELECT {} FROM {} WHERE owner_id = ?1 AND (?2 = '' OR project_id = ?2) "
                    "ORDER BY created_at, id",
                    kind.columns(), kind.table),
        {ctx.userID, filter.project_id()});
    if (!rows) return internalFail(rows.error());
    std::vector<SqlRow> matching;
    for (auto& row : *rows) {
        int status = statusOf(settings, row);
        bool wanted = filter.statuses().empty();
        for (int s : filter.statuses())
            wanted = wanted || s == status;
        if (wanted) matching.push_back(std::move(row));
    }
    Page page;
    page.total = static_cast<int32_t>(matching.size());
    for (std::size_t i = offset; i < matching.size() && page.rows.size() < size; ++i)
        page.rows.push_back(std::move(matching[i]));
    if (offset + page.rows.size() < matching.size())
        page.nextToken = std::to_string(offset + page.rows.size());
    return page;
}

template <typename Response, typename Fill>
Result<Response> pageReply(Result<Page> page, Fill fill) {
    if (!page) return std::unexpected(page.error());
    Response resp;
    for (const auto& row : page->rows)
        fill(row, *resp.add_databases());
    resp.set_next_page_token(page->nextToken);
    resp.set_total_count(page->total);
    return resp;
}

}  // namespace

// --- records as messages --------------------------------------------------------------------

namespace {

template <typename Record>
void fillShared(const Settings& settings, const SqlRow& row, Record& d) {
    d.set_id(row.text(kId));
    d.set_owner_id(row.text(kOwner));
    d.set_project_id(row.text(kProject));
    d.set_name(row.text(kName));
    d.set_status(static_cast<pb::DatabaseStatus>(statusOf(settings, row)));
    d.set_status_message(row.text(kStatusMessage));
    setTimestamp(d.mutable_created_at(), row.integer(kCreated));
    setOptionalTimestamp(d.mutable_started_at(), row, kStartedAt);
    setOptionalTimestamp(d.mutable_stopped_at(), row, kStoppedAt);
}

bool listening(const SqlRow& row) {
    return row.text(kState) == kRunning && row.integer(kPort) > 0;
}

void fillPostgres(const Settings& settings, const SqlRow& row, pb::PostgresDatabase& d) {
    fillShared(settings, row, d);
    d.set_version(static_cast<pb::PostgresVersion>(row.integer(kPgVersion)));
    auto* res = d.mutable_resources();
    res->set_memory_mb(asInt(row, kPgMemory));
    res->set_cpu_cores(row[kPgCpu].real());
    res->set_storage_gb(asInt(row, kPgStorage));
    d.set_storage_type(static_cast<pb::StorageType>(row.integer(kPgStorageType)));
    if (row.integer(kPgHA) != 0) {
        d.mutable_ha_config()->set_enabled(true);
        d.mutable_ha_config()->set_replicas(asInt(row, kPgReplicas));
    }
    d.set_cluster_name("pg-" + row.text(kId).substr(0, 8));
    if (listening(row)) {
        auto* conn = d.mutable_connection_info();
        conn->set_internal_host(std::string(kLoopback));
        conn->set_internal_port(asInt(row, kPort));
        conn->set_database_name(row.text(kPgDatabase));
        conn->set_ssl_mode("disable");
    }
    d.set_external_access_enabled(row.integer(kPgExternal) != 0);
    setOptionalTimestamp(d.mutable_last_backup_at(), row, kPgLastBackup);
}

void fillRedis(const Settings& settings, const SqlRow& row, pb::RedisDatabase& d) {
    fillShared(settings, row, d);
    setTimestamp(d.mutable_updated_at(), row.integer(kUpdated));
    d.mutable_resources()->set_memory_mb(asInt(row, kRedisMemory));
    d.set_persistence_enabled(row.integer(kRedisPersistence) != 0);
    d.set_maxmemory_policy(static_cast<pb::RedisMaxmemoryPolicy>(row.integer(kRedisPolicy)));
    d.set_service_name("redis-" + row.text(kId).substr(0, 8));
    if (listening(row)) {
        d.set_internal_host(std::string(kLoopback));
        d.set_port(asInt(row, kPort));
    }
    d.set_external_access_enabled(row.integer(kRedisExternal) != 0);
}

void fillVector(const Settings& settings, const SqlRow& row, pb::VectorDatabase& d) {
    fillShared(settings, row, d);
    setTimestamp(d.mutable_updated_at(), row.integer(kUpdated));
    int type = asInt(row, kVecType);
    d.set_db_type(static_cast<pb::VectorDBType>(type));
    d.mutable_resources()->set_memory_mb(asInt(row, kVecMemory));
    d.mutable_resources()->set_storage_gb(asInt(row, kVecStorage));
    d.set_internal_host(simulatedHost(row.text(kId)));
    d.set_http_port(vectorHTTPPort(type));
    d.set_grpc_port(vectorGRPCPort(type));
    d.set_external_access_enabled(row.integer(kVecExternal) != 0);
}

// The record `id` as the reply's `database`.
template <typename Response, typename Fill>
Result<Response> recordReply(Store& store, const Settings& settings, const Kind& kind,
                             const connect::CallContext& ctx, const std::string& id, Fill fill) {
    auto row = ownedRow(store, kind, ctx, id);
    if (!row) return std::unexpected(row.error());
    Response resp;
    fill(settings, *row, *resp.mutable_database());
    return resp;
}

// Brings the engine up (`engine` gives its port), records the database as running and
// answers with the record. Starting a running database only makes sure its engine runs.
template <typename Response, typename Fill, typename Engine>
Result<Response> startRecord(Store& store, const Settings& settings, const Kind& kind,
                             const connect::CallContext& ctx, const std::string& id, Fill fill,
                             Engine engine) {
    auto row = ownedRow(store, kind, ctx, id);
    if (!row) return std::unexpected(row.error());
    auto port = engine(*row);
    if (!port) return std::unexpected(port.error());
    if (row->text(kState) != kRunning) {
        if (auto r = setState(store, settings, kind, row->text(kId), kRunning, *port); !r)
            return std::unexpected(r.error());
    }
    return recordReply<Response>(store, settings, kind, ctx, id, fill);
}

// Stops the engine (`stop` takes the ID) and records the database as stopped.
template <typename Response, typename Fill, typename Stop>
Result<Response> stopRecord(Store& store, const Settings& settings, const Kind& kind,
                            const connect::CallContext& ctx, const std::string& id, Fill fill,
                            Stop stop) {
    auto row = ownedRow(store, kind, ctx, id);
    if (!row) return std::unexpected(row.error());
    stop(row->text(kId));
    if (row->text(kState) != kStopped) {
        if (auto r = setState(store, settings, kind, row->text(kId), kStopped, 0); !r)
            return std::unexpected(r.error());
    }
    return recordReply<Response>(store, settings, kind, ctx, id, fill);
}

// Removes the engine's files (`remove` takes the ID) and then the record.
template <typename Remove>
Result<pb::Empty> deleteRecord(Store& store, const Kind& kind, const connect::CallContext& ctx,
                               const std::string& id, Remove remove) {
    auto row = ownedRow(store, kind, ctx, id);
    if (!row) return std::unexpected(row.error());
    if (auto r = remove(row->text(kId)); !r) return std::unexpected(r.error());
    if (auto r = removeRecord(store, kind, row->text(kId)); !r) return std::unexpected(r.error());
    return pb::Empty();
}

}  // namespace

// --- engines --------------------------------------------------------------------------------

struct DatabaseService::PostgresEntry {
    std::mutex mu;
    std::unique_ptr<PostgresCluster> cluster;
};

struct DatabaseService::RedisEntry {
    std::mutex mu;
    std::unique_ptr<RedisServer> server;
};

Result<std::unique_ptr<DatabaseService>> DatabaseService::open(Store& store,
                                                               const Settings& settings) {
    if (auto r = store.migrate("databases", kMigrations); !r) return std::unexpected(r.error());
    return std::unique_ptr<DatabaseService>(new DatabaseService(store, settings));
}

DatabaseService::~DatabaseService() {
    std::lock_guard lock(mu_);
    // Every server is told first and waited for after, so that they shut down side by side.
    for (auto& [id, e] : postgres_)
        if (e->cluster) e->cluster->requestStop();
    for (auto& [id, e] : redis_)
        if (e->server) e->server->requestStop();
    postgres_.clear();
    redis_.clear();
}

std::shared_ptr<DatabaseService::PostgresEntry> DatabaseService::postgresEntry(
    const std::string& id) {
    std::lock_guard lock(mu_);
    auto& e = postgres_[id];
    if (!e) e = std::make_shared<PostgresEntry>();
    return e;
}

std::shared_ptr<DatabaseService::RedisEntry> DatabaseService::redisEntry(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& e = redis_[id];
    if (!e) e = std::make_shared<RedisEntry>();
    return e;
}

void DatabaseService::forget(const std::string& id) {
    std::lock_guard lock(mu_);
    postgres_.erase(id);
    redis_.erase(id);
}

Result<std::string> DatabaseService::engineDir(std::string_view kind, const std::string& id) {
    if (settings_.dataDir.empty())
        return rpcFail(connect::kFailedPrecondition, "the emulator runs without a data directory");
    // Servers that run under their own account must be able to pass through to their
    // directories, though not to list them.
    struct stat st {};
    if (::stat(settings_.dataDir.c_str(), &st) == 0 && (st.st_mode & 0011) != 0011)
        ::chmod(settings_.dataDir.c_str(), (st.st_mode & 07777) | 0011);
    std::string dir = settings_.dataDir + "/" + std::string(kind);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return internalFail(Error(fmt::format("create {}: {}", dir, ec.message())));
    ::chmod(dir.c_str(), 0711);
    // Named after the record's ID alone, which the service made itself.
    return dir + "/" + id;
}

Result<std::unique_ptr<PostgresCluster>> DatabaseService::makeCluster(const std::string& id) {
    auto programs = PostgresPrograms::find();
    if (!programs) return rpcFail(connect::kFailedPrecondition, programs.error().message());
    auto account = serviceAccount("postgres");
    if (!account) return rpcFail(connect::kFailedPrecondition, account.error().message());
    auto dir = engineDir("postgres", id);
    if (!dir) return std::unexpected(dir.error());
    return std::make_unique<PostgresCluster>(std::move(*programs), std::move(*dir),
                                             std::move(*account));
}

Result<std::unique_ptr<RedisServer>> DatabaseService::makeRedis(const std::string& id) {
    auto program = findRedisServer();
    if (!program) return rpcFail(connect::kFailedPrecondition, program.error().message());
    auto account = serviceAccount("redis");
    if (!account) return rpcFail(connect::kFailedPrecondition, account.error().message());
    auto dir = engineDir("redis", id);
    if (!dir) return std::unexpected(dir.error());
    return std::make_unique<RedisServer>(std::move(*program), std::move(*dir), std::move(*account));
}

Result<PostgresLogin> DatabaseService::postgresLogin(const SqlRow& row) {
    const std::string& id = row.text(kId);
    auto entry = postgresEntry(id);
    std::lock_guard lock(entry->mu);
    if (!entry->cluster) {
        auto cluster = makeCluster(id);
        if (!cluster) return std::unexpected(cluster.error());
        entry->cluster = std::move(*cluster);
    }
    PostgresCluster& cluster = *entry->cluster;
    if (!cluster.running()) {
        if (!fs::exists(cluster.dataDir() + "/PG_VERSION"))
            return rpcFail(connect::kFailedPrecondition,
                           "the database's files are missing from the emulator's data directory");
        auto port = cluster.start();
        if (!port) return internalFail(port.error());
        if (auto r = setPort(store_, kPostgres, id, *port); !r) return std::unexpected(r.error());
    }
    return PostgresLogin{cluster.port(), row.text(kPgUser), row.text(kSecret),
                         row.text(kPgDatabase)};
}

Result<int> DatabaseService::redisPort(const SqlRow& row) {
    const std::string& id = row.text(kId);
    auto entry = redisEntry(id);
    std::lock_guard lock(entry->mu);
    if (!entry->server) {
        auto server = makeRedis(id);
        if (!server) return std::unexpected(server.error());
        entry->server = std::move(*server);
    }
    if (!entry->server->running()) {
        // The configuration is written afresh: it is derived from the record alone.
        RedisSettings s{row.text(kSecret), asInt(row, kRedisMemory),
                        redisPolicyWord(asInt(row, kRedisPolicy)),
                        row.integer(kRedisPersistence) != 0};
        if (auto r = entry->server->configure(s); !r) return internalFail(r.error());
        auto port = entry->server->start();
        if (!port) return internalFail(port.error());
        if (auto r = setPort(store_, kRedis, id, *port); !r) return std::unexpected(r.error());
    }
    return entry->server->port();
}

void DatabaseService::stopEngine(const std::string& id) {
    std::shared_ptr<PostgresEntry> pg;
    std::shared_ptr<RedisEntry> redis;
    {
        std::lock_guard lock(mu_);
        if (auto it = postgres_.find(id); it != postgres_.end()) pg = it->second;
        if (auto it = redis_.find(id); it != redis_.end()) redis = it->second;
    }
    if (pg) {
        std::lock_guard lock(pg->mu);
        if (pg->cluster) pg->cluster->stop();
    }
    if (redis) {
        std::lock_guard lock(redis->mu);
        if (redis->server) redis->server->stop();
    }
}

// Engines act only while their record reads as running.
Result<void> DatabaseService::requireRunning(const SqlRow& row) {
    int status = statusOf(settings_, row);
    if (status == pb::DATABASE_STATUS_RUNNING) return {};
    return rpcFail(connect::kFailedPrecondition,
                   fmt::format("database {} is not running ({})", row.text(kName),
                               status == pb::DATABASE_STATUS_CREATING  ? "creating"
                               : status == pb::DATABASE_STATUS_STOPPED ? "stopped"
                                                                       : "error"));
}

// --- PostgreSQL -----------------------------------------------------------------------------

Result<pb::CreatePostgresResponse> DatabaseService::CreatePostgres(
    Ctx& ctx, const pb::CreatePostgresRequest& request) {
    if (auto r = checkNew(store_, kPostgres, ctx, request.project_id(), request.name()); !r)
        return std::unexpected(r.error());
    if (auto e = checkLimits(request.resources())) return std::unexpected(*e);
    if (request.ha_config().replicas() < 0)
        return rpcFail(connect::kInvalidArgument, "replicas must not be negative");
    std::string username = request.username().empty() ? "app" : request.username();
    std::string database = request.database_name().empty() ? "app" : request.database_name();
    if (!validPostgresIdentifier(username) || !validPostgresIdentifier(database))
        return rpcFail(connect::kInvalidArgument,
                       "username and database_name must be lower-case letters, digits and '_', "
                       "starting with a letter or '_'");
    std::string id = newUUID();
    // The engine is checked before anything is recorded.
    auto cluster = makeCluster(id);
    if (!cluster) return std::unexpected(cluster.error());
    std::string password = randomHex(16);
    const auto& res = request.resources();
    int version = request.version() == pb::POSTGRES_VERSION_UNSPECIFIED ? pb::POSTGRES_VERSION_16
                                                                        : request.version();
    int64_t t = nowMicros(settings_);
    auto inserted = store_.exec(
        fmt::format("INSERT INTO {} ({}) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, NULL, 0, ?, "
                    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL)",
                    kPostgres.table, kPostgres.columns()),
        {id, ctx.userID, request.project_id(), request.name(), kRunning, t, t, t, password, version,
         res.memory_mb() ? res.memory_mb() : 1024, res.cpu_cores() ? res.cpu_cores() : 0.5,
         res.storage_gb() ? res.storage_gb() : 10,
         static_cast<int>(request.storage_type() ? request.storage_type() : pb::STORAGE_TYPE_NVME),
         request.ha_config().enabled(), request.ha_config().replicas(), username, database,
         request.external_access_enabled()});
    if (!inserted) return insertFailure(inserted.error(), request.name());
    PostgresLogin login{0, username, password, database};
    if (auto made = (*cluster)->create(login); !made) {
        (*cluster)->stop();
        std::error_code ec;
        fs::remove_all((*cluster)->dir(), ec);
        (void)removeRecord(store_, kPostgres, id);
        return internalFail(wrap("create PostgreSQL cluster", made.error()));
    }
    if (auto r = setPort(store_, kPostgres, id, (*cluster)->port()); !r)
        return std::unexpected(r.error());
    {
        auto entry = postgresEntry(id);
        std::lock_guard lock(entry->mu);
        entry->cluster = std::move(*cluster);
    }
    auto row = ownedRow(store_, kPostgres, ctx, id);
    if (!row) return std::unexpected(row.error());
    pb::CreatePostgresResponse resp;
    fillPostgres(settings_, *row, *resp.mutable_database());
    return resp;
}

Result<pb::GetPostgresResponse> DatabaseService::GetPostgres(
    Ctx& ctx, const pb::GetPostgresRequest& request) {
    auto row = ownedRow(store_, kPostgres, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    pb::GetPostgresResponse resp;
    if (row->text(kState) == kRunning) {
        // After a restart the engine starts on first use; a failure shows in the status.
        if (auto login = postgresLogin(*row); !login) {
            fillPostgres(settings_, *row, *resp.mutable_database());
            resp.mutable_database()->set_status(pb::DATABASE_STATUS_ERROR);
            resp.mutable_database()->set_status_message(connect::errorMessage(login.error()));
            resp.mutable_database()->clear_connection_info();
            return resp;
        }
        row = ownedRow(store_, kPostgres, ctx, request.id());
        if (!row) return std::unexpected(row.error());
    }
    fillPostgres(settings_, *row, *resp.mutable_database());
    return resp;
}

Result<pb::ListPostgresResponse> DatabaseService::ListPostgres(
    Ctx& ctx, const pb::ListPostgresRequest& request) {
    return pageReply<pb::ListPostgresResponse>(
        listOwned(store_, settings_, kPostgres, ctx, request.filter()),
        [this](const SqlRow& row, pb::PostgresDatabase& d) { fillPostgres(settings_, row, d); });
}

Result<pb::Empty> DatabaseService::DeletePostgres(Ctx& ctx,
                                                  const pb::DeletePostgresRequest& request) {
    return deleteRecord(store_, kPostgres, ctx, request.id(),
                        [this](const std::string& id) { return deleteEngine("postgres", id); });
}

Result<pb::StartPostgresResponse> DatabaseService::StartPostgres(
    Ctx& ctx, const pb::StartPostgresRequest& request) {
    return startRecord<pb::StartPostgresResponse>(store_, settings_, kPostgres, ctx, request.id(),
                                                  fillPostgres,
                                                  [this](const SqlRow& row) -> Result<int> {
                                                      auto login = postgresLogin(row);
                                                      if (!login)
                                                          return std::unexpected(login.error());
                                                      return login->port;
                                                  });
}

Result<pb::StopPostgresResponse> DatabaseService::StopPostgres(
    Ctx& ctx, const pb::StopPostgresRequest& request) {
    return stopRecord<pb::StopPostgresResponse>(store_, settings_, kPostgres, ctx, request.id(),
                                                fillPostgres,
                                                [this](const std::string& id) { stopEngine(id); });
}

Result<pb::GetPostgresCredentialsResponse> DatabaseService::GetPostgresCredentials(
    Ctx& ctx, const pb::GetPostgresCredentialsRequest& request) {
    auto row = ownedRow(store_, kPostgres, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    PostgresLogin login{asInt(*row, kPort), row->text(kPgUser), row->text(kSecret),
                        row->text(kPgDatabase)};
    if (row->text(kState) == kRunning) {
        auto running = postgresLogin(*row);
        if (!running) return std::unexpected(running.error());
        login = *running;
    }
    pb::GetPostgresCredentialsResponse resp;
    auto* c = resp.mutable_credentials();
    c->set_host(std::string(kLoopback));
    c->set_port(login.port);
    c->set_database(login.database);
    c->set_username(login.username);
    c->set_password(login.password);
    c->set_ssl_mode("disable");
    c->set_connection_string(postgresConnectionString(login));
    return resp;
}

Result<pb::BackupPostgresResponse> DatabaseService::BackupPostgres(
    Ctx& ctx, const pb::BackupPostgresRequest& request) {
    auto row = ownedRow(store_, kPostgres, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    if (auto r = requireRunning(*row); !r) return std::unexpected(r.error());
    std::string name = request.backup_name();
    if (name.size() > 100 || (!name.empty() && checkName(name.substr(0, 63))))
        return rpcFail(connect::kInvalidArgument, "invalid backup_name");
    auto login = postgresLogin(*row);
    if (!login) return std::unexpected(login.error());
    const std::string& dbID = row->text(kId);
    std::string backupID = newUUID();
    int64_t started = nowMicros(settings_);
    if (name.empty()) name = defaultBackupName(started);
    Result<int64_t> size = 0;
    {
        auto entry = postgresEntry(dbID);
        std::lock_guard lock(entry->mu);
        if (!entry->cluster) return rpcFail(connect::kUnavailable, "the database stopped");
        PostgresCluster& cluster = *entry->cluster;
        auto account = serviceAccount("postgres");
        if (!account) return rpcFail(connect::kFailedPrecondition, account.error().message());
        std::string dir = cluster.dir() + "/backups";
        if (auto r = makeOwnedDir(dir, *account); !r) return internalFail(r.error());
        size = cluster.dump(*login, dir + "/" + backupID + ".dump");
    }
    if (!size) return internalFail(wrap("backup failed", size.error()));
    int64_t completed = nowMicros(settings_);
    auto r = store_.transaction([&]() -> Result<void> {
        auto ins = store_.exec(
            "INSERT INTO postgres_backups (id, database_id, name, size_bytes, status, started_at, "
            "completed_at) VALUES (?, ?, ?, ?, 'completed', ?, ?)",
            {backupID, dbID, name, *size, started, completed});
        if (!ins) return std::unexpected(ins.error());
        auto upd = store_.exec("UPDATE postgres_databases SET last_backup_at = ? WHERE id = ?",
                               {completed, dbID});
        if (!upd) return std::unexpected(upd.error());
        return {};
    });
    if (!r) return internalFail(r.error());
    pb::BackupPostgresResponse resp;
    resp.set_backup_id(backupID);
    resp.set_backup_name(name);
    setTimestamp(resp.mutable_started_at(), started);
    return resp;
}

Result<pb::ListPostgresBackupsResponse> DatabaseService::ListPostgresBackups(
    Ctx& ctx, const pb::ListPostgresBackupsRequest& request) {
    auto row = ownedRow(store_, kPostgres, ctx, request.database_id());
    if (!row) return std::unexpected(row.error());
    auto rows = store_.query(
        "SELECT id, name, database_id, size_bytes, status, started_at, completed_at "
        "FROM postgres_backups WHERE database_id = ? ORDER BY started_at DESC, id",
        {row->text(kId)});
    if (!rows) return internalFail(rows.error());
    pb::ListPostgresBackupsResponse resp;
    for (const auto& b : *rows) {
        auto* out = resp.add_backups();
        out->set_id(b.text(0));
        out->set_name(b.text(1));
        out->set_database_id(b.text(2));
        out->set_size_bytes(b.integer(3));
        out->set_status(b.text(4));
        setTimestamp(out->mutable_started_at(), b.integer(5));
        setOptionalTimestamp(out->mutable_completed_at(), b, 6);
    }
    return resp;
}

Result<pb::ExecutePostgresSQLResponse> DatabaseService::ExecutePostgresSQL(
    Ctx& ctx, const pb::ExecutePostgresSQLRequest& request) {
    auto row = ownedRow(store_, kPostgres, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    if (request.query().empty()) return rpcFail(connect::kInvalidArgument, "query is required");
    if (auto r = requireRunning(*row); !r) return std::unexpected(r.error());
    auto login = postgresLogin(*row);
    if (!login) return std::unexpected(login.error());
    SQLOutcome outcome = executeSQL(*login, request.query(), request.timeout());
    pb::ExecutePostgresSQLResponse resp;
    resp.set_output(outcome.output);
    resp.set_error(outcome.error);
    resp.set_exit_code(outcome.exitCode);
    for (auto& c : outcome.columns)
        resp.add_columns(std::move(c));
    for (auto& r : outcome.rows) {
        auto* out = resp.add_rows();
        for (auto& v : r)
            out->add_values(std::move(v));
    }
    return resp;
}

// --- Redis ----------------------------------------------------------------------------------

Result<pb::CreateRedisResponse> DatabaseService::CreateRedis(
    Ctx& ctx, const pb::CreateRedisRequest& request) {
    if (auto r = checkNew(store_, kRedis, ctx, request.project_id(), request.name()); !r)
        return std::unexpected(r.error());
    if (auto e = checkLimits(request.resources())) return std::unexpected(*e);
    std::string id = newUUID();
    auto server = makeRedis(id);
    if (!server) return std::unexpected(server.error());
    std::string password = randomHex(16);
    int memory = request.resources().memory_mb() ? request.resources().memory_mb() : 256;
    int64_t t = nowMicros(settings_);
    auto inserted = store_.exec(
        fmt::format("INSERT INTO {} ({}) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, NULL, 0, ?, "
                    "?, ?, ?, ?)",
                    kRedis.table, kRedis.columns()),
        {id, ctx.userID, request.project_id(), request.name(), kRunning, t, t, t, password, memory,
         request.persistence_enabled(), static_cast<int>(request.maxmemory_policy()),
         request.external_access_enabled()});
    if (!inserted) return insertFailure(inserted.error(), request.name());
    RedisSettings s{password, memory, redisPolicyWord(request.maxmemory_policy()),
                    request.persistence_enabled()};
    auto port = [&]() -> Result<int> {
        if (auto r = (*server)->configure(s); !r) return std::unexpected(r.error());
        return (*server)->start();
    }();
    if (!port) {
        (*server)->stop();
        (void)deleteDir("redis", id);
        (void)removeRecord(store_, kRedis, id);
        return internalFail(wrap("start Redis", port.error()));
    }
    if (auto r = setPort(store_, kRedis, id, *port); !r) return std::unexpected(r.error());
    {
        auto entry = redisEntry(id);
        std::lock_guard lock(entry->mu);
        entry->server = std::move(*server);
    }
    auto row = ownedRow(store_, kRedis, ctx, id);
    if (!row) return std::unexpected(row.error());
    pb::CreateRedisResponse resp;
    fillRedis(settings_, *row, *resp.mutable_database());
    return resp;
}

Result<pb::GetRedisResponse> DatabaseService::GetRedis(Ctx& ctx,
                                                       const pb::GetRedisRequest& request) {
    auto row = ownedRow(store_, kRedis, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    pb::GetRedisResponse resp;
    if (row->text(kState) == kRunning) {
        auto port = redisPort(*row);
        if (!port) {
            fillRedis(settings_, *row, *resp.mutable_database());
            resp.mutable_database()->set_status(pb::DATABASE_STATUS_ERROR);
            resp.mutable_database()->set_error_message(connect::errorMessage(port.error()));
            resp.mutable_database()->clear_internal_host();
            return resp;
        }
        row = ownedRow(store_, kRedis, ctx, request.id());
        if (!row) return std::unexpected(row.error());
        fillRedis(settings_, *row, *resp.mutable_database());
        if (auto keys = redisCommand(*port, row->text(kSecret), {"DBSIZE"});
            keys && keys->kind == RespReply::Kind::Integer)
            resp.mutable_database()->set_total_keys(std::atoll(keys->text.c_str()));
        return resp;
    }
    fillRedis(settings_, *row, *resp.mutable_database());
    return resp;
}

Result<pb::ListRedisResponse> DatabaseService::ListRedis(Ctx& ctx,
                                                         const pb::ListRedisRequest& request) {
    return pageReply<pb::ListRedisResponse>(
        listOwned(store_, settings_, kRedis, ctx, request.filter()),
        [this](const SqlRow& row, pb::RedisDatabase& d) { fillRedis(settings_, row, d); });
}

Result<pb::Empty> DatabaseService::DeleteRedis(Ctx& ctx, const pb::DeleteRedisRequest& request) {
    return deleteRecord(store_, kRedis, ctx, request.id(),
                        [this](const std::string& id) { return deleteEngine("redis", id); });
}

Result<pb::StartRedisResponse> DatabaseService::StartRedis(Ctx& ctx,
                                                           const pb::StartRedisRequest& request) {
    return startRecord<pb::StartRedisResponse>(
        store_, settings_, kRedis, ctx, request.id(), fillRedis,
        [this](const SqlRow& row) { return redisPort(row); });
}

Result<pb::StopRedisResponse> DatabaseService::StopRedis(Ctx& ctx,
                                                         const pb::StopRedisRequest& request) {
    return stopRecord<pb::StopRedisResponse>(store_, settings_, kRedis, ctx, request.id(),
                                             fillRedis,
                                             [this](const std::string& id) { stopEngine(id); });
}

Result<pb::GetRedisCredentialsResponse> DatabaseService::GetRedisCredentials(
    Ctx& ctx, const pb::GetRedisCredentialsRequest& request) {
    auto row = ownedRow(store_, kRedis, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    int port = asInt(*row, kPort);
    if (row->text(kState) == kRunning) {
        auto running = redisPort(*row);
        if (!running) return std::unexpected(running.error());
        port = *running;
    }
    const std::string& password = row->text(kSecret);
    pb::GetRedisCredentialsResponse resp;
    auto* c = resp.mutable_credentials();
    c->set_host(std::string(kLoopback));
    c->set_port(port);
    c->set_password(password);
    // The user "default" is what redis-cli and the client libraries expect with a password.
    c->set_connection_url(fmt::format("redis://default:{}@{}:{}", password, kLoopback, port));
    c->set_cluster_ip(std::string(kLoopback));
    return resp;
}

Result<pb::Empty> DatabaseService::FlushRedis(Ctx& ctx, const pb::FlushRedisRequest& request) {
    auto row = ownedRow(store_, kRedis, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    if (auto r = requireRunning(*row); !r) return std::unexpected(r.error());
    auto port = redisPort(*row);
    if (!port) return std::unexpected(port.error());
    std::vector<std::string> command = {"FLUSHALL"};
    if (request.async()) command.emplace_back("ASYNC");
    auto reply = redisCommand(*port, row->text(kSecret), command);
    if (!reply) return internalFail(wrap("flush", reply.error()));
    if (reply->kind == RespReply::Kind::Error) return internalFail(Error("flush: " + reply->text));
    return pb::Empty();
}

// --- vector databases (simulated) -----------------------------------------------------------

Result<pb::CreateVectorDBResponse> DatabaseService::CreateVectorDB(
    Ctx& ctx, const pb::CreateVectorDBRequest& request) {
    if (auto r = checkNew(store_, kVector, ctx, request.project_id(), request.name()); !r)
        return std::unexpected(r.error());
    if (auto e = checkLimits(request.resources())) return std::unexpected(*e);
    std::string id = newUUID();
    int type = request.db_type() == pb::VECTOR_DB_TYPE_UNSPECIFIED ? pb::VECTOR_DB_TYPE_QDRANT
                                                                   : request.db_type();
    const auto& res = request.resources();
    int64_t t = nowMicros(settings_);
    auto inserted = store_.exec(
        fmt::format("INSERT INTO {} ({}) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, NULL, 0, ?, "
                    "?, ?, ?, ?)",
                    kVector.table, kVector.columns()),
        {id, ctx.userID, request.project_id(), request.name(), kRunning, t, t, t, randomHex(24),
         type, res.memory_mb() ? res.memory_mb() : 1024, res.storage_gb() ? res.storage_gb() : 10,
         request.external_access_enabled()});
    if (!inserted) return insertFailure(inserted.error(), request.name());
    auto row = ownedRow(store_, kVector, ctx, id);
    if (!row) return std::unexpected(row.error());
    pb::CreateVectorDBResponse resp;
    fillVector(settings_, *row, *resp.mutable_database());
    return resp;
}

Result<pb::GetVectorDBResponse> DatabaseService::GetVectorDB(
    Ctx& ctx, const pb::GetVectorDBRequest& request) {
    return recordReply<pb::GetVectorDBResponse>(store_, settings_, kVector, ctx, request.id(),
                                                fillVector);
}

Result<pb::ListVectorDBResponse> DatabaseService::ListVectorDB(
    Ctx& ctx, const pb::ListVectorDBRequest& request) {
    return pageReply<pb::ListVectorDBResponse>(
        listOwned(store_, settings_, kVector, ctx, request.filter()),
        [this](const SqlRow& row, pb::VectorDatabase& d) { fillVector(settings_, row, d); });
}

Result<pb::Empty> DatabaseService::DeleteVectorDB(Ctx& ctx,
                                                  const pb::DeleteVectorDBRequest& request) {
    // Nothing runs and nothing is on disk: the record is all there is.
    return deleteRecord(store_, kVector, ctx, request.id(),
                        [](const std::string&) -> Result<void> { return {}; });
}

Result<pb::StartVectorDBResponse> DatabaseService::StartVectorDB(
    Ctx& ctx, const pb::StartVectorDBRequest& request) {
    return startRecord<pb::StartVectorDBResponse>(store_, settings_, kVector, ctx, request.id(),
                                                  fillVector,
                                                  [](const SqlRow&) -> Result<int> { return 0; });
}

Result<pb::StopVectorDBResponse> DatabaseService::StopVectorDB(
    Ctx& ctx, const pb::StopVectorDBRequest& request) {
    return stopRecord<pb::StopVectorDBResponse>(store_, settings_, kVector, ctx, request.id(),
                                                fillVector, [](const std::string&) {});
}

Result<pb::GetVectorDBCredentialsResponse> DatabaseService::GetVectorDBCredentials(
    Ctx& ctx, const pb::GetVectorDBCredentialsRequest& request) {
    auto row = ownedRow(store_, kVector, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    int type = asInt(*row, kVecType);
    std::string host = simulatedHost(row->text(kId));
    int http = vectorHTTPPort(type);
    int grpc = vectorGRPCPort(type);
    pb::GetVectorDBCredentialsResponse resp;
    auto* c = resp.mutable_credentials();
    c->set_host(host);
    c->set_http_port(http);
    c->set_grpc_port(grpc);
    c->set_api_key(row->text(kSecret));
    c->set_http_url(fmt::format("http://{}:{}", host, http));
    if (grpc > 0) c->set_grpc_url(fmt::format("{}:{}", host, grpc));
    return resp;
}

// --- removal --------------------------------------------------------------------------------

Result<void> DatabaseService::deleteDir(std::string_view kind, const std::string& id) {
    auto dir = engineDir(kind, id);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) return internalFail(Error(fmt::format("remove {}: {}", *dir, ec.message())));
    return {};
}

Result<void> DatabaseService::deleteEngine(std::string_view kind, const std::string& id) {
    stopEngine(id);
    forget(id);
    if (settings_.dataDir.empty()) return {};
    return deleteDir(kind, id);
}

}  // namespace vesk::emulator
