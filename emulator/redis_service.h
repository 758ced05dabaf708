// The Redis calls of database.v1.DatabaseService: each instance is a real redis-server (see
// redis_engine.h) with its files in <dataDir>/redis/<id>.
//
// Choices the platform leaves open: flushes need a running instance; the credentials name the
// user "default".
#pragma once

#include <memory>
#include <string>

#include "database/v1/service.connect.h"
#include "emulator/database_common.h"
#include "emulator/platform.h"
#include "emulator/redis_engine.h"
#include "emulator/store.h"

namespace vesk::emulator::db {

class RedisInstances {
  public:
    RedisInstances(Store& store, const Settings& settings)
        : store_(store), settings_(settings), servers_(settings, "redis") {}
    // Tells every server to stop; they are waited for when this goes away.
    void requestStop() { servers_.requestStop(); }

    using Ctx = connect::CallContext;
    Result<::database::v1::CreateRedisResponse> CreateRedis(
        Ctx& ctx, const ::database::v1::CreateRedisRequest& request);
    Result<::database::v1::GetRedisResponse> GetRedis(
        Ctx& ctx, const ::database::v1::GetRedisRequest& request);
    Result<::database::v1::ListRedisResponse> ListRedis(
        Ctx& ctx, const ::database::v1::ListRedisRequest& request);
    Result<::database::v1::Empty> DeleteRedis(Ctx& ctx,
                                              const ::database::v1::DeleteRedisRequest& request);
    Result<::database::v1::StartRedisResponse> StartRedis(
        Ctx& ctx, const ::database::v1::StartRedisRequest& request);
    Result<::database::v1::StopRedisResponse> StopRedis(
        Ctx& ctx, const ::database::v1::StopRedisRequest& request);
    Result<::database::v1::GetRedisCredentialsResponse> GetRedisCredentials(
        Ctx& ctx, const ::database::v1::GetRedisCredentialsRequest& request);
    Result<::database::v1::Empty> FlushRedis(Ctx& ctx,
                                             const ::database::v1::FlushRedisRequest& request);

  private:
    // A server object for a record; it fails when redis-server is missing.
    Result<std::unique_ptr<RedisServer>> makeRedis(const std::string& id);
    // The port of a record's server, starting it when it does not run (after a restart).
    Result<int> redisPort(const SqlRow& row);

    Store& store_;
    const Settings& settings_;
    EngineTable<RedisServer> servers_;
};

}  // namespace vesk::emulator::db
