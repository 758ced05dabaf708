// The PostgreSQL calls of database.v1.DatabaseService: each database is a real cluster (see
// postgres_engine.h) with its files in <dataDir>/postgres/<id>.
//
// Choices the platform leaves open: every database runs the installed PostgreSQL 15 whatever
// version was asked for (the record keeps the version asked for); the login is "app" on
// database "app" unless the request names others; SQL and backups need a running database;
// backups are taken at once and listed newest first.
#pragma once

#include <memory>
#include <string>

#include "database/v1/service.connect.h"
#include "emulator/database_common.h"
#include "emulator/platform.h"
#include "emulator/postgres_engine.h"
#include "emulator/store.h"

namespace vesk::emulator::db {

class PostgresDatabases {
  public:
    PostgresDatabases(Store& store, const Settings& settings)
        : store_(store), settings_(settings), clusters_(settings, "postgres") {}
    // Tells every cluster to stop; they are waited for when this goes away.
    void requestStop() { clusters_.requestStop(); }

    using Ctx = connect::CallContext;
    Result<::database::v1::CreatePostgresResponse> CreatePostgres(
        Ctx& ctx, const ::database::v1::CreatePostgresRequest& request);
    Result<::database::v1::GetPostgresResponse> GetPostgres(
        Ctx& ctx, const ::database::v1::GetPostgresRequest& request);
    Result<::database::v1::ListPostgresResponse> ListPostgres(
        Ctx& ctx, const ::database::v1::ListPostgresRequest& request);
    Result<::database::v1::Empty> DeletePostgres(
        Ctx& ctx, const ::database::v1::DeletePostgresRequest& request);
    Result<::database::v1::StartPostgresResponse> StartPostgres(
        Ctx& ctx, const ::database::v1::StartPostgresRequest& request);
    Result<::database::v1::StopPostgresResponse> StopPostgres(
        Ctx& ctx, const ::database::v1::StopPostgresRequest& request);
    Result<::database::v1::GetPostgresCredentialsResponse> GetPostgresCredentials(
        Ctx& ctx, const ::database::v1::GetPostgresCredentialsRequest& request);
    Result<::database::v1::BackupPostgresResponse> BackupPostgres(
        Ctx& ctx, const ::database::v1::BackupPostgresRequest& request);
    Result<::database::v1::ListPostgresBackupsResponse> ListPostgresBackups(
        Ctx& ctx, const ::database::v1::ListPostgresBackupsRequest& request);
    Result<::database::v1::ExecutePostgresSQLResponse> ExecutePostgresSQL(
        Ctx& ctx, const ::database::v1::ExecutePostgresSQLRequest& request);

  private:
    // A cluster object for a record; it fails when the server programs are missing.
    Result<std::unique_ptr<PostgresCluster>> makeCluster(const std::string& id);
    // The login of a record's cluster, starting it when it does not run (after a restart).
    Result<PostgresLogin> postgresLogin(const SqlRow& row);

    Store& store_;
    const Settings& settings_;
    EngineTable<PostgresCluster> clusters_;
};

}  // namespace vesk::emulator::db
