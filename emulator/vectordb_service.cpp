/*
 * Serves the vector database calls from store records alone: each handler checks ownership through
 * the shared database helpers and reads or writes one row in the kind's table. fillVector turns a
 * row into the response message and derives the host and ports from the row's ID and type instead
 * of storing them. Start, stop and delete hand the shared helpers callbacks that do nothing,
 * because there is no process and no data behind a record.
 */
#include "emulator/vectordb_service.h"

#include <fmt/format.h>

#include "emulator/jwt.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator::db {

namespace pb = ::database::v1;

namespace {

// The table name, this kind's own columns in the order the VectorCol indexes below follow, and the
// text used when a record is not found.
const Kind kVector{"vector_databases", "db_type, memory_mb, storage_gb, external_access",
                   "vector database not found"};

// The kind's own columns, after kOwn.
enum VectorCol : std::size_t { kVecType = kOwn, kVecMemory, kVecStorage, kVecExternal };

std::string simulatedHost(std::string_view id) {
    // Uses the first 8 characters of the ID (substr gives the whole ID if it is shorter), so an ID
    // beginning "3f2a9c81" gives "vectordb-3f2a9c81" followed by the fixed domain.
    return fmt::format("vectordb-{}.corlane.internal", id.substr(0, 8));
}

int vectorHTTPPort(int type) {
    // pgvector gets 5432 and gRPC port 0, meaning none; every other type gets 6333 for HTTP and
    // 6334 for gRPC.
    return type == pb::VECTOR_DB_TYPE_PGVECTOR ? 5432 : 6333;
}
int vectorGRPCPort(int type) {
    return type == pb::VECTOR_DB_TYPE_PGVECTOR ? 0 : 6334;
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

}  // namespace

Result<pb::CreateVectorDBResponse> VectorDatabases::CreateVectorDB(
    Ctx& ctx, const pb::CreateVectorDBRequest& request) {
    // Validates the project and name and then the resource limits before anything is written.
    if (auto r = checkNew(store_, kVector, ctx, request.project_id(), request.name()); !r)
        return std::unexpected(r.error());
    if (auto e = checkLimits(request.resources())) return std::unexpected(*e);
    std::string id = newUUID();
    // An unspecified type is stored as Qdrant, so later reads never see it as unspecified.
    int type = request.db_type() == pb::VECTOR_DB_TYPE_UNSPECIFIED ? pb::VECTOR_DB_TYPE_QDRANT
                                                                   : request.db_type();
    const auto& res = request.resources();
    int64_t t = nowMicros(settings_);
    // The 13 placeholders take the 13 values listed below, in order; the literal '', NULL and 0
    // fill columns that a new record always starts with. The record is created already in the
    // running state, and a zero memory or storage request is stored as 1024 MB or 10 GB.
    auto inserted = store_.exec(
        fmt::format("INSERT INTO {} ({}) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, NULL, 0, ?, "
                    "?, ?, ?, ?)",
                    kVector.table, kVector.columns()),
        {id, ctx.userID, request.project_id(), request.name(), kRunning, t, t, t, randomHex(24),
         type, res.memory_mb() ? res.memory_mb() : 1024, res.storage_gb() ? res.storage_gb() : 10,
         request.external_access_enabled()});
    if (!inserted) return insertFailure(inserted.error(), request.name());
    // Reads the row back, so the response shows the stored values, including the defaults chosen
    // above.
    auto row = ownedRow(store_, kVector, ctx, id);
    if (!row) return std::unexpected(row.error());
    pb::CreateVectorDBResponse resp;
    fillVector(settings_, *row, *resp.mutable_database());
    return resp;
}

Result<pb::GetVectorDBResponse> VectorDatabases::GetVectorDB(
    Ctx& ctx, const pb::GetVectorDBRequest& request) {
    return recordReply<pb::GetVectorDBResponse>(store_, settings_, kVector, ctx, request.id(),
                                                fillVector);
}

Result<pb::ListVectorDBResponse> VectorDatabases::ListVectorDB(
    Ctx& ctx, const pb::ListVectorDBRequest& request) {
    return pageReply<pb::ListVectorDBResponse>(
        listOwned(store_, settings_, kVector, ctx, request.filter()),
        [this](const SqlRow& row, pb::VectorDatabase& d) { fillVector(settings_, row, d); });
}

Result<pb::Empty> VectorDatabases::DeleteVectorDB(Ctx& ctx,
                                                  const pb::DeleteVectorDBRequest& request) {
    // Nothing runs and nothing is on disk: the record is all there is.
    return deleteRecord(store_, kVector, ctx, request.id(),
                        [](const std::string&) -> Result<void> { return {}; });
}

Result<pb::StartVectorDBResponse> VectorDatabases::StartVectorDB(
    Ctx& ctx, const pb::StartVectorDBRequest& request) {
    // The start callback returns 0 without doing anything, since there is nothing to launch.
    return startRecord<pb::StartVectorDBResponse>(store_, settings_, kVector, ctx, request.id(),
                                                  fillVector,
                                                  [](const SqlRow&) -> Result<int> { return 0; });
}

Result<pb::StopVectorDBResponse> VectorDatabases::StopVectorDB(
    Ctx& ctx, const pb::StopVectorDBRequest& request) {
    return stopRecord<pb::StopVectorDBResponse>(store_, settings_, kVector, ctx, request.id(),
                                                fillVector, [](const std::string&) {});
}

Result<pb::GetVectorDBCredentialsResponse> VectorDatabases::GetVectorDBCredentials(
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
    // Only types with a gRPC port get a gRPC URL, so pgvector credentials have an HTTP URL alone.
    if (grpc > 0) c->set_grpc_url(fmt::format("{}:{}", host, grpc));
    return resp;
}

}  // namespace vesk::emulator::db
