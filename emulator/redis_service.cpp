/*
 * Handles the Redis RPCs of database.v1. Records live in the redis_instances table and go through
 * the shared kind helpers (checkNew, ownedRow, listOwned, startRecord, stopRecord, deleteRecord).
 * Each record that should run is backed by a RedisServer kept in servers_ under its ID. redisPort
 * is the one place that creates or restarts a server and saves its port, which also covers servers
 * gone after an emulator restart. CreateRedis inserts the record first, then configures and starts
 * the server, and removes the record and directory again if startup fails.
 */
#include "emulator/redis_service.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "emulator/jwt.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator::db {

namespace pb = ::database::v1;

namespace {

// These columns follow the shared ones, and their order must match RedisCol.
const Kind kRedis{"redis_instances", "memory_mb, persistence, policy, external_access",
                  "Redis instance not found"};

// The kind's own columns, after kOwn.
enum RedisCol : std::size_t {
    // The indices continue from the shared columns: memory is at kOwn, persistence at kOwn + 1,
    // and so on.
    kRedisMemory = kOwn,
    kRedisPersistence,
    kRedisPolicy,
    kRedisExternal
};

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
        // An unspecified or unknown policy falls back to allkeys-lru, the same as the
        // RedisSettings default.
        default:
            return "allkeys-lru";
    }
}

void fillRedis(const Settings& settings, const SqlRow& row, pb::RedisDatabase& d) {
    fillShared(settings, row, d);
    setTimestamp(d.mutable_updated_at(), row.integer(kUpdated));
    d.mutable_resources()->set_memory_mb(asInt(row, kRedisMemory));
    d.set_persistence_enabled(row.integer(kRedisPersistence) != 0);
    d.set_maxmemory_policy(static_cast<pb::RedisMaxmemoryPolicy>(row.integer(kRedisPolicy)));
    // Example: an ID beginning "abcdef12" gives "redis-abcdef12".
    d.set_service_name("redis-" + row.text(kId).substr(0, 8));
    // Host and port are set only when listening(row) holds for the record.
    if (listening(row)) {
        d.set_internal_host(std::string(kLoopback));
        d.set_port(asInt(row, kPort));
    }
    d.set_external_access_enabled(row.integer(kRedisExternal) != 0);
}

}  // namespace

Result<std::unique_ptr<RedisServer>> RedisInstances::makeRedis(const std::string& id) {
    auto program = findRedisServer();
    // A missing redis-server or service account is a precondition failure. Directory errors are
    // passed on unchanged.
    if (!program) return rpcFail(connect::kFailedPrecondition, program.error().message());
    auto account = serviceAccount("redis");
    if (!account) return rpcFail(connect::kFailedPrecondition, account.error().message());
    auto dir = servers_.dir(id);
    if (!dir) return std::unexpected(dir.error());
    return std::make_unique<RedisServer>(std::move(*program), std::move(*dir), std::move(*account));
}

Result<int> RedisInstances::redisPort(const SqlRow& row) {
    const std::string& id = row.text(kId);
    auto entry = servers_.entry(id);
    // The per-ID lock keeps two concurrent calls from both creating or starting a server for the
    // same record.
    std::lock_guard lock(entry->mu);
    // After an emulator restart the table has no engine for a record that is still marked running,
    // so one is created here.
    if (!entry->engine) {
        auto server = makeRedis(id);
        if (!server) return std::unexpected(server.error());
        entry->engine = std::move(*server);
    }
    if (!entry->engine->running()) {
        // The configuration is written afresh: it is derived from the record alone.
        RedisSettings s{row.text(kSecret), asInt(row, kRedisMemory),
                        redisPolicyWord(asInt(row, kRedisPolicy)),
                        row.integer(kRedisPersistence) != 0};
        if (auto r = entry->engine->configure(s); !r) return internalFail(r.error());
        auto port = entry->engine->start();
        if (!port) return internalFail(port.error());
        // The new port is saved so later reads of the record show it. A server that is already
        // running returns its port without touching the record.
        if (auto r = setPort(store_, kRedis, id, *port); !r) return std::unexpected(r.error());
    }
    return entry->engine->port();
}

Result<pb::CreateRedisResponse> RedisInstances::CreateRedis(Ctx& ctx,
                                                            const pb::CreateRedisRequest& request) {
    if (auto r = checkNew(store_, kRedis, ctx, request.project_id(), request.name()); !r)
        return std::unexpected(r.error());
    if (auto e = checkLimits(request.resources())) return std::unexpected(*e);
    std::string id = newUUID();
    // The server object is made before the insert, so a missing redis-server fails before any
    // record exists.
    auto server = makeRedis(id);
    if (!server) return std::unexpected(server.error());
    std::string password = randomHex(16);
    // A memory size of 0 means the default of 256 MB.
    int memory = request.resources().memory_mb() ? request.resources().memory_mb() : 256;
    int64_t t = nowMicros(settings_);
    // The record is stored as running before the server is started, and the port is filled in
    // after a successful start.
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
    // On a failed start the process, directory and record are all removed, so a failed create
    // leaves nothing behind.
    if (!port) {
        (*server)->stop();
        (void)servers_.deleteDir(id);
        (void)removeRecord(store_, kRedis, id);
        return internalFail(wrap("start Redis", port.error()));
    }
    if (auto r = setPort(store_, kRedis, id, *port); !r) return std::unexpected(r.error());
    {
        auto entry = servers_.entry(id);
        std::lock_guard lock(entry->mu);
        entry->engine = std::move(*server);
    }
    // Read back so the response includes the saved port.
    auto row = ownedRow(store_, kRedis, ctx, id);
    if (!row) return std::unexpected(row.error());
    pb::CreateRedisResponse resp;
    fillRedis(settings_, *row, *resp.mutable_database());
    return resp;
}

Result<pb::GetRedisResponse> RedisInstances::GetRedis(Ctx& ctx,
                                                      const pb::GetRedisRequest& request) {
    auto row = ownedRow(store_, kRedis, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    pb::GetRedisResponse resp;
    // A record marked running is brought back up if its server is gone.
    if (row->text(kState) == kRunning) {
        auto port = redisPort(*row);
        // A failed start still answers successfully, but with status ERROR, the reason and no
        // host, so the record stays visible.
        if (!port) {
            fillRedis(settings_, *row, *resp.mutable_database());
            resp.mutable_database()->set_status(pb::DATABASE_STATUS_ERROR);
            resp.mutable_database()->set_error_message(connect::errorMessage(port.error()));
            resp.mutable_database()->clear_internal_host();
            return resp;
        }
        // Read again because redisPort may have written a new port.
        row = ownedRow(store_, kRedis, ctx, request.id());
        if (!row) return std::unexpected(row.error());
        fillRedis(settings_, *row, *resp.mutable_database());
        // The key count is filled in only when DBSIZE succeeds. Any failure leaves total_keys
        // unset, and the call still succeeds.
        if (auto keys = redisCommand(*port, row->text(kSecret), {"DBSIZE"});
            keys && keys->kind == RespReply::Kind::Integer)
            resp.mutable_database()->set_total_keys(std::atoll(keys->text.c_str()));
        return resp;
    }
    fillRedis(settings_, *row, *resp.mutable_database());
    return resp;
}

Result<pb::ListRedisResponse> RedisInstances::ListRedis(Ctx& ctx,
                                                        const pb::ListRedisRequest& request) {
    return pageReply<pb::ListRedisResponse>(
        listOwned(store_, settings_, kRedis, ctx, request.filter()),
        [this](const SqlRow& row, pb::RedisDatabase& d) { fillRedis(settings_, row, d); });
}

Result<pb::Empty> RedisInstances::DeleteRedis(Ctx& ctx, const pb::DeleteRedisRequest& request) {
    return deleteRecord(store_, kRedis, ctx, request.id(),
                        [this](const std::string& id) { return servers_.discard(id); });
}

Result<pb::StartRedisResponse> RedisInstances::StartRedis(Ctx& ctx,
                                                          const pb::StartRedisRequest& request) {
    return startRecord<pb::StartRedisResponse>(
        store_, settings_, kRedis, ctx, request.id(), fillRedis,
        [this](const SqlRow& row) { return redisPort(row); });
}

Result<pb::StopRedisResponse> RedisInstances::StopRedis(Ctx& ctx,
                                                        const pb::StopRedisRequest& request) {
    return stopRecord<pb::StopRedisResponse>(store_, settings_, kRedis, ctx, request.id(),
                                             fillRedis,
                                             [this](const std::string& id) { servers_.stop(id); });
}

Result<pb::GetRedisCredentialsResponse> RedisInstances::GetRedisCredentials(
    Ctx& ctx, const pb::GetRedisCredentialsRequest& request) {
    auto row = ownedRow(store_, kRedis, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    // For a stopped record this is the last port saved. For a running one it is replaced by the
    // live port, which may require a restart.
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

Result<pb::Empty> RedisInstances::FlushRedis(Ctx& ctx, const pb::FlushRedisRequest& request) {
    auto row = ownedRow(store_, kRedis, ctx, request.id());
    if (!row) return std::unexpected(row.error());
    // This check comes first so that a stopped instance is refused rather than started by
    // redisPort.
    if (auto r = requireRunning(settings_, *row); !r) return std::unexpected(r.error());
    auto port = redisPort(*row);
    if (!port) return std::unexpected(port.error());
    std::vector<std::string> command = {"FLUSHALL"};
    // With async set this becomes "FLUSHALL ASYNC".
    if (request.async()) command.emplace_back("ASYNC");
    auto reply = redisCommand(*port, row->text(kSecret), command);
    if (!reply) return internalFail(wrap("flush", reply.error()));
    // A Redis error reply arrives as a successful read, so it is turned into an internal error
    // here.
    if (reply->kind == RespReply::Kind::Error) return internalFail(Error("flush: " + reply->text));
    return pb::Empty();
}

}  // namespace vesk::emulator::db
