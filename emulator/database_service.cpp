/*
 * Serves the database service by handing each call to one of three per-kind members, postgres_,
 * redis_ and vectors_, all built from the same Store and Settings. open runs the single
 * "databases" migration, which creates the Postgres, Redis and vector tables plus a Postgres
 * backups table. Only after that migration succeeds does open build the service. Each kind's table
 * declares UNIQUE (owner_id, project_id, name), so a name is unique only within one owner, project
 * and kind, and the same name may exist under two kinds. owner_id is declared to cascade from
 * users(id), and backups from postgres_databases(id). The destructor signals only the two members
 * that run engines.
 */
#include "emulator/database_service.h"

#include <array>

namespace vesk::emulator {

namespace pb = ::database::v1;

namespace {

// Every kind's table starts with the same twelve columns, so that owning, listing and status
// work alike; the kind's own columns follow. All kinds' tables came in one step.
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

}  // namespace

// The constructor is private, so this is the only way to get a service, and it never yields one
// whose tables failed to migrate.
Result<std::unique_ptr<DatabaseService>> DatabaseService::open(Store& store,
                                                               const Settings& settings) {
    // The migration error is returned unchanged, and no per-kind member is constructed, so nothing
    // touches the store's tables or starts an engine when the schema step fails.
    if (auto r = store.migrate("databases", kMigrations); !r) return std::unexpected(r.error());
    // Plain new rather than std::make_unique, because make_unique cannot reach the private
    // constructor from outside the class.
    return std::unique_ptr<DatabaseService>(new DatabaseService(store, settings));
}

// vectors_ gets no stop request: of the three members, only postgres_ and redis_ are asked to stop
// here.
DatabaseService::~DatabaseService() {
    // Every server is told first and waited for after (as the members go), so that they shut
    // down side by side.
    postgres_.requestStop();
    redis_.requestStop();
}

// Every Postgres call below passes ctx and request straight to postgres_ and returns its Result as
// is, errors included, so validation, ownership checks and status codes all come from that member.
Result<pb::CreatePostgresResponse> DatabaseService::CreatePostgres(
    Ctx& ctx, const pb::CreatePostgresRequest& request) {
    return postgres_.CreatePostgres(ctx, request);
}

Result<pb::GetPostgresResponse> DatabaseService::GetPostgres(
    Ctx& ctx, const pb::GetPostgresRequest& request) {
    return postgres_.GetPostgres(ctx, request);
}

Result<pb::ListPostgresResponse> DatabaseService::ListPostgres(
    Ctx& ctx, const pb::ListPostgresRequest& request) {
    return postgres_.ListPostgres(ctx, request);
}

Result<pb::Empty> DatabaseService::DeletePostgres(Ctx& ctx,
                                                  const pb::DeletePostgresRequest& request) {
    return postgres_.DeletePostgres(ctx, request);
}

Result<pb::StartPostgresResponse> DatabaseService::StartPostgres(
    Ctx& ctx, const pb::StartPostgresRequest& request) {
    return postgres_.StartPostgres(ctx, request);
}

Result<pb::StopPostgresResponse> DatabaseService::StopPostgres(
    Ctx& ctx, const pb::StopPostgresRequest& request) {
    return postgres_.StopPostgres(ctx, request);
}

Result<pb::GetPostgresCredentialsResponse> DatabaseService::GetPostgresCredentials(
    Ctx& ctx, const pb::GetPostgresCredentialsRequest& request) {
    return postgres_.GetPostgresCredentials(ctx, request);
}

// Backups are forwarded like the rest; their rows live in postgres_backups, which the schema ties
// to the parent database with ON DELETE CASCADE.
Result<pb::BackupPostgresResponse> DatabaseService::BackupPostgres(
    Ctx& ctx, const pb::BackupPostgresRequest& request) {
    return postgres_.BackupPostgres(ctx, request);
}

Result<pb::ListPostgresBackupsResponse> DatabaseService::ListPostgresBackups(
    Ctx& ctx, const pb::ListPostgresBackupsRequest& request) {
    return postgres_.ListPostgresBackups(ctx, request);
}

// No checks are added here, so whatever limits apply to the submitted SQL are the ones postgres_
// enforces.
Result<pb::ExecutePostgresSQLResponse> DatabaseService::ExecutePostgresSQL(
    Ctx& ctx, const pb::ExecutePostgresSQLRequest& request) {
    return postgres_.ExecutePostgresSQL(ctx, request);
}

// Redis calls are forwarded to redis_ in the same way, with its Result returned unchanged.
Result<pb::CreateRedisResponse> DatabaseService::CreateRedis(
    Ctx& ctx, const pb::CreateRedisRequest& request) {
    return redis_.CreateRedis(ctx, request);
}

Result<pb::GetRedisResponse> DatabaseService::GetRedis(Ctx& ctx,
                                                       const pb::GetRedisRequest& request) {
    return redis_.GetRedis(ctx, request);
}

Result<pb::ListRedisResponse> DatabaseService::ListRedis(Ctx& ctx,
                                                         const pb::ListRedisRequest& request) {
    return redis_.ListRedis(ctx, request);
}

Result<pb::Empty> DatabaseService::DeleteRedis(Ctx& ctx, const pb::DeleteRedisRequest& request) {
    return redis_.DeleteRedis(ctx, request);
}

Result<pb::StartRedisResponse> DatabaseService::StartRedis(Ctx& ctx,
                                                           const pb::StartRedisRequest& request) {
    return redis_.StartRedis(ctx, request);
}

Result<pb::StopRedisResponse> DatabaseService::StopRedis(Ctx& ctx,
                                                         const pb::StopRedisRequest& request) {
    return redis_.StopRedis(ctx, request);
}

Result<pb::GetRedisCredentialsResponse> DatabaseService::GetRedisCredentials(
    Ctx& ctx, const pb::GetRedisCredentialsRequest& request) {
    return redis_.GetRedisCredentials(ctx, request);
}

// FlushRedis answers Empty on success, so callers learn of a failure only through the error in the
// Result.
Result<pb::Empty> DatabaseService::FlushRedis(Ctx& ctx, const pb::FlushRedisRequest& request) {
    return redis_.FlushRedis(ctx, request);
}

// Vector database calls go to vectors_, the one member not asked to stop in the destructor.
Result<pb::CreateVectorDBResponse> DatabaseService::CreateVectorDB(
    Ctx& ctx, const pb::CreateVectorDBRequest& request) {
    return vectors_.CreateVectorDB(ctx, request);
}

Result<pb::GetVectorDBResponse> DatabaseService::GetVectorDB(
    Ctx& ctx, const pb::GetVectorDBRequest& request) {
    return vectors_.GetVectorDB(ctx, request);
}

Result<pb::ListVectorDBResponse> DatabaseService::ListVectorDB(
    Ctx& ctx, const pb::ListVectorDBRequest& request) {
    return vectors_.ListVectorDB(ctx, request);
}

Result<pb::Empty> DatabaseService::DeleteVectorDB(Ctx& ctx,
                                                  const pb::DeleteVectorDBRequest& request) {
    return vectors_.DeleteVectorDB(ctx, request);
}

Result<pb::StartVectorDBResponse> DatabaseService::StartVectorDB(
    Ctx& ctx, const pb::StartVectorDBRequest& request) {
    return vectors_.StartVectorDB(ctx, request);
}

Result<pb::StopVectorDBResponse> DatabaseService::StopVectorDB(
    Ctx& ctx, const pb::StopVectorDBRequest& request) {
    return vectors_.StopVectorDB(ctx, request);
}

// Credentials are read through vectors_ like the Postgres and Redis ones; the service adds no
// layer of its own.
Result<pb::GetVectorDBCredentialsResponse> DatabaseService::GetVectorDBCredentials(
    Ctx& ctx, const pb::GetVectorDBCredentialsRequest& request) {
    return vectors_.GetVectorDBCredentials(ctx, request);
}

}  // namespace vesk::emulator
