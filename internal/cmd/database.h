// What the postgres, redis and vectordb command groups share: the display words of the
// database service's enumerations, the flag words that become them, credential masking, the
// views of records, credentials and SQL replies, and the list requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "database/v1/service.connect.h"
#include "internal/cli/args.h"
#include "internal/cli/command.h"
#include "internal/cmd/app.h"
#include "internal/cmd/resource_kit.h"
#include "internal/output/printer.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// What a hidden secret shows as, whatever its length.
inline constexpr std::string_view kSecretMask = "********";

// "running" for DATABASE_STATUS_RUNNING; a number the enumeration does not know as its digits.
std::string formatDBStatus(int status);
// The enumeration's full name ("POSTGRES_VERSION_16"), or the number's digits.
std::string formatPostgresVersion(int version);
// "14" to "17" exactly; anything else is 16.
database::v1::PostgresVersion parsePostgresVersion(std::string_view flag);
// "nvme", "ssd" or "hdd" in any case; anything else is NVMe.
database::v1::StorageType parseStorageType(std::string_view flag);
// Redis's policy words in any case; anything else is allkeys-lru.
database::v1::RedisMaxmemoryPolicy parseMaxmemoryPolicy(std::string_view flag);
// The policy word, or "unknown".
std::string formatMaxmemoryPolicy(int policy);
// "pgvector" in any case is pgvector; anything else is Qdrant.
database::v1::VectorDBType parseVectorDBType(std::string_view flag);
// "qdrant", "pgvector" or "unknown".
std::string formatVectorDBType(int type);

// `text` with the first occurrence of `secret` replaced by the mask. An empty secret occurs
// nowhere: the text comes back unchanged.
std::string maskSecret(std::string_view text, std::string_view secret);

// Views. Each writes what its command prints on success.
void printPostgresDetails(output::Printer& out, const database::v1::PostgresDatabase& db);
void printPostgresCredentials(output::Printer& out, const database::v1::PostgresCredentials& c,
                              bool showPassword);
output::Table postgresTable(const database::v1::ListPostgresResponse& reply);
output::Table backupsTable(const database::v1::ListPostgresBackupsResponse& reply);
// The reply of `postgres sql`: a table of rows, the service's output text, or (for a non-zero
// exit code) its error on standard error and the command's failure.
Result<void> printSQLReply(output::Printer& out, const database::v1::ExecutePostgresSQLResponse& r);

void printRedisDetails(output::Printer& out, const database::v1::RedisDatabase& db);
void printRedisCredentials(output::Printer& out, const database::v1::RedisCredentials& c,
                           bool showPassword);
output::Table redisTable(const database::v1::ListRedisResponse& reply);

void printVectorDBDetails(output::Printer& out, const database::v1::VectorDatabase& db);
void printVectorDBCredentials(output::Printer& out, const database::v1::VectorDBCredentials& c,
                              bool showAPIKey);
output::Table vectorDBTable(const database::v1::ListVectorDBResponse& reply);

// What the commands share.

using DatabaseClient = database::v1::DatabaseServiceClient;

// The list requests: a filter on the active project unless `all` is set or none is active.
template <typename Request>
Request databaseListRequest(App& app, bool all) {
    Request req;
    if (!all && !app.cfg->ActiveProject.empty())
        req.mutable_filter()->set_project_id(app.cfg->ActiveProject);
    return req;
}

// A list command of the database service: `text.empty` when nothing comes back, else the table.
template <typename Request, typename Response>
Result<void> runDatabaseList(App& app, bool all,
                             Result<Response> (DatabaseClient::*method)(const Request&),
                             const ListText& text, output::Table (*table)(const Response&)) {
    return showList(app, text,
                    (app.clients().database().*method)(databaseListRequest<Request>(app, all)),
                    table);
}

// The name a start or stop reply carries (empty when it carries no database).
inline constexpr auto databaseName = [](const auto& reply) -> Result<std::string> {
    return reply.database().name();
};

}  // namespace vesk::cmd
