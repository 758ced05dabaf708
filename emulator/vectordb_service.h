// The vector database calls of database.v1.DatabaseService. No vector engine is packaged for
// Debian, so these databases are records alone: their lifecycle and credentials are simulated
// and nothing listens at their addresses.
#pragma once

#include "database/v1/service.connect.h"
#include "emulator/database_common.h"
#include "emulator/platform.h"
#include "emulator/store.h"

namespace vesk::emulator::db {

class VectorDatabases {
  public:
    VectorDatabases(Store& store, const Settings& settings) : store_(store), settings_(settings) {}

    using Ctx = connect::CallContext;
    Result<::database::v1::CreateVectorDBResponse> CreateVectorDB(
        Ctx& ctx, const ::database::v1::CreateVectorDBRequest& request);
    Result<::database::v1::GetVectorDBResponse> GetVectorDB(
        Ctx& ctx, const ::database::v1::GetVectorDBRequest& request);
    Result<::database::v1::ListVectorDBResponse> ListVectorDB(
        Ctx& ctx, const ::database::v1::ListVectorDBRequest& request);
    Result<::database::v1::Empty> DeleteVectorDB(
        Ctx& ctx, const ::database::v1::DeleteVectorDBRequest& request);
    Result<::database::v1::StartVectorDBResponse> StartVectorDB(
        Ctx& ctx, const ::database::v1::StartVectorDBRequest& request);
    Result<::database::v1::StopVectorDBResponse> StopVectorDB(
        Ctx& ctx, const ::database::v1::StopVectorDBRequest& request);
    Result<::database::v1::GetVectorDBCredentialsResponse> GetVectorDBCredentials(
        Ctx& ctx, const ::database::v1::GetVectorDBCredentialsRequest& request);

  private:
    Store& store_;
    const Settings& settings_;
};

}  // namespace vesk::emulator::db
