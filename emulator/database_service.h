// database.v1.DatabaseService: PostgreSQL clusters and Redis instances run for real (see
// postgres_service.h and redis_service.h); vector databases have no engine here, so their
// lifecycle and credentials are simulated (vectordb_service.h). This class hands each call to
// its kind.
//
// Records live in the state, per owner and project; a database is "creating" until
// settings.provisioningDelay has passed since it was made, then "running" until stopped. Each
// engine keeps its files in <dataDir>/postgres/<id> or <dataDir>/redis/<id>, and runs as the
// `postgres` or `redis` system account when the emulator runs as root. Engines that a record
// says are running are started again on first use after the emulator restarts; every engine is
// stopped when the service goes away.
//
// Choices the platform leaves open: names are unique per project and kind; the update and
// restore calls answer unimplemented.
#pragma once

#include <memory>

#include "database/v1/service.connect.h"
#include "emulator/platform.h"
#include "emulator/postgres_service.h"
#include "emulator/redis_service.h"
#include "emulator/store.h"
#include "emulator/vectordb_service.h"

namespace vesk::emulator {

class DatabaseService : public database::v1::DatabaseServiceHandler {
  public:
    // Brings the database tables up to date (after users and projects).
    static Result<std::unique_ptr<DatabaseService>> open(Store& store, const Settings& settings);
    // Stops every engine it started.
    ~DatabaseService() override;

    using Ctx = connect::CallContext;
    Result<database::v1::CreatePostgresResponse> CreatePostgres(
        Ctx& ctx, const database::v1::CreatePostgresRequest& request) override;
    Result<database::v1::GetPostgresResponse> GetPostgres(
        Ctx& ctx, const database::v1::GetPostgresRequest& request) override;
    Result<database::v1::ListPostgresResponse> ListPostgres(
        Ctx& ctx, const database::v1::ListPostgresRequest& request) override;
    Result<database::v1::Empty> DeletePostgres(
        Ctx& ctx, const database::v1::DeletePostgresRequest& request) override;
    Result<database::v1::StartPostgresResponse> StartPostgres(
        Ctx& ctx, const database::v1::StartPostgresRequest& request) override;
    Result<database::v1::StopPostgresResponse> StopPostgres(
        Ctx& ctx, const database::v1::StopPostgresRequest& request) override;
    Result<database::v1::GetPostgresCredentialsResponse> GetPostgresCredentials(
        Ctx& ctx, const database::v1::GetPostgresCredentialsRequest& request) override;
    Result<database::v1::BackupPostgresResponse> BackupPostgres(
        Ctx& ctx, const database::v1::BackupPostgresRequest& request) override;
    Result<database::v1::ListPostgresBackupsResponse> ListPostgresBackups(
        Ctx& ctx, const database::v1::ListPostgresBackupsRequest& request) override;
    Result<database::v1::ExecutePostgresSQLResponse> ExecutePostgresSQL(
        Ctx& ctx, const database::v1::ExecutePostgresSQLRequest& request) override;
    Result<database::v1::CreateRedisResponse> CreateRedis(
        Ctx& ctx, const database::v1::CreateRedisRequest& request) override;
    Result<database::v1::GetRedisResponse> GetRedis(
        Ctx& ctx, const database::v1::GetRedisRequest& request) override;
    Result<database::v1::ListRedisResponse> ListRedis(
        Ctx& ctx, const database::v1::ListRedisRequest& request) override;
    Result<database::v1::Empty> DeleteRedis(
        Ctx& ctx, const database::v1::DeleteRedisRequest& request) override;
    Result<database::v1::StartRedisResponse> StartRedis(
        Ctx& ctx, const database::v1::StartRedisRequest& request) override;
    Result<database::v1::StopRedisResponse> StopRedis(
        Ctx& ctx, const database::v1::StopRedisRequest& request) override;
    Result<database::v1::GetRedisCredentialsResponse> GetRedisCredentials(
        Ctx& ctx, const database::v1::GetRedisCredentialsRequest& request) override;
    Result<database::v1::Empty> FlushRedis(Ctx& ctx,
                                           const database::v1::FlushRedisRequest& request) override;
    Result<database::v1::CreateVectorDBResponse> CreateVectorDB(
        Ctx& ctx, const database::v1::CreateVectorDBRequest& request) override;
    Result<database::v1::GetVectorDBResponse> GetVectorDB(
        Ctx& ctx, const database::v1::GetVectorDBRequest& request) override;
    Result<database::v1::ListVectorDBResponse> ListVectorDB(
        Ctx& ctx, const database::v1::ListVectorDBRequest& request) override;
    Result<database::v1::Empty> DeleteVectorDB(
        Ctx& ctx, const database::v1::DeleteVectorDBRequest& request) override;
    Result<database::v1::StartVectorDBResponse> StartVectorDB(
        Ctx& ctx, const database::v1::StartVectorDBRequest& request) override;
    Result<database::v1::StopVectorDBResponse> StopVectorDB(
        Ctx& ctx, const database::v1::StopVectorDBRequest& request) override;
    Result<database::v1::GetVectorDBCredentialsResponse> GetVectorDBCredentials(
        Ctx& ctx, const database::v1::GetVectorDBCredentialsRequest& request) override;

  private:
    DatabaseService(Store& store, const Settings& settings)
        : postgres_(store, settings), redis_(store, settings), vectors_(store, settings) {}

    db::PostgresDatabases postgres_;
    db::RedisInstances redis_;
    db::VectorDatabases vectors_;
};

}  // namespace vesk::emulator
