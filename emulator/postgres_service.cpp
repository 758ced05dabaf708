#include "emulator/postgres_service.h"

#include <filesystem>

#include <fmt/format.h>

#include "emulator/jwt.h"
#include "internal/connect/protocol.h"
#include "internal/util/timefmt.h"

namespace vesk::emulator::db {

namespace pb = ::database::v1;
namespace fs = std::filesystem;

namespace {

const Kind kPostgres{"postgres_databases",
                     "version, memory_mb, cpu_cores, storage_gb, storage_type, ha_enabled, "
                     "ha_replicas, username, database_name, external_access, last_backup_at",
                     "PostgreSQL database not found"};

// The kind's own columns, after kOwn.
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

std::string defaultBackupName(int64_t micros) {
    return formatUTC(micros / 1000000, "backup-%Y%m%d-%H%M%S");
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

}  // namespace

Result<std::unique_ptr<PostgresCluster>> PostgresDatabases::makeCluster(const std::string& id) {
    auto programs = PostgresPrograms::find();
    if (!programs) return rpcFail(connect::kFailedPrecondition, programs.error().message());
    auto account = serviceAccount("postgres");
    if (!account) return rpcFail(connect::kFailedPrecondition, account.error().message());
    auto dir = clusters_.dir(id);
    if (!dir) return std::unexpected(dir.error());
    return std::make_unique<PostgresCluster>(std::move(*programs), std::move(*dir),
                                             std::move(*account));
}

Result<PostgresLogin> PostgresDatabases::postgresLogin(const SqlRow& row) {
    const std::string& id = row.text(kId);
    auto entry = clusters_.entry(id);
    std::lock_guard lock(entry->mu);
    if (!entry->engine) {
        auto cluster = makeCluster(id);
        if (!cluster) return std::unexpected(cluster.error());
        entry->engine = std::move(*cluster);
    }
    PostgresCluster& cluster = *entry->engine;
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

Result<pb::CreatePostgresResponse> PostgresDatabases::CreatePostgres(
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
        auto entry = clusters_.entry(id);
        std::lock_guard lock(entry->mu);
        entry->engine = std::move(*cluster);
    }
    auto row = ownedRow(store_, kPostgres, ctx, id);
    if (!row) return std::unexpected(row.error());
    pb::CreatePostgresResponse resp;
    fillPostgres(settings_, *row, *resp.mutable_database());
    return resp;
}

Result<pb::GetPostgresResponse> PostgresDatabases::GetPostgres(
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

Result<pb::ListPostgresResponse> PostgresDatabases::ListPostgres(
    Ctx& ctx, const pb::ListPostgresRequest& request) {
    return pageReply<pb::ListPostgresResponse>(
        listOwned(store_, settings_, kPostgres, ctx, request.filter()),
        [this](const SqlRow& row, pb::PostgresDatabase& d) { fillPostgres(settings_, row, d); });
}

Result<pb::Empty> PostgresDatabases::DeletePostgres(Ctx& ctx,
                                                    const pb::DeletePostgresRequest& request) {
    return deleteRecord(store_, kPostgres, ctx, request.id(),
                        [this](const std::string& id) { return clusters_.discard(id); });
}

Result<pb::StartPostgresResponse> PostgresDatabases::StartPostgres(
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

Result<pb::StopPostgresResponse> PostgresDatabases::StopPostgres(
    Ctx& ctx, const pb::StopPostgresRequest& request) {
    return stopRecord<pb::StopPostgresResponse>(
        store_, settings_, kPostgres, ctx, request.id(), fillPostgres,
        [this](const std::string& id) { clusters_.stop(id); });
}

Result<pb::GetPostgresCredentialsResponse> PostgresDatabases::GetPostgresCredentials(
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

Result<pb::BackupPostgresResponse> PostgresDatabases::BackupPostgres(
    Ctx& ctx, const pb::BackupPostgresRequest& request) {
    auto row = ownedRow(store_, kPostgres, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    if (auto r = requireRunning(settings_, *row); !r) return std::unexpected(r.error());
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
        auto entry = clusters_.entry(dbID);
        std::lock_guard lock(entry->mu);
        if (!entry->engine) return rpcFail(connect::kUnavailable, "the database stopped");
        PostgresCluster& cluster = *entry->engine;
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

Result<pb::ListPostgresBackupsResponse> PostgresDatabases::ListPostgresBackups(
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

Result<pb::ExecutePostgresSQLResponse> PostgresDatabases::ExecutePostgresSQL(
    Ctx& ctx, const pb::ExecutePostgresSQLRequest& request) {
    auto row = ownedRow(store_, kPostgres, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    if (request.query().empty()) return rpcFail(connect::kInvalidArgument, "query is required");
    if (auto r = requireRunning(settings_, *row); !r) return std::unexpected(r.error());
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

}  // namespace vesk::emulator::db
