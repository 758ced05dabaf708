// What the postgres, redis and vectordb command groups share: the display words of the
// database service's enumerations, the flag words that become them, credential masking, the
// views of records, credentials and SQL replies, and the road every command takes.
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
#include "internal/client/services.h"
#include "internal/cmd/app.h"
#include "internal/output/printer.h"
#include "internal/output/spinner.h"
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

// The road of the commands.

using DatabaseClient = database::v1::DatabaseServiceClient;
using Resolver = Result<std::string> (*)(App& app, const std::string& nameOrID);

// Runs `call` with a spinner showing `message` (none when empty); the spinner is gone before
// the result comes back.
template <typename Call>
auto withSpinner(App& app, std::string_view message, Call&& call) -> decltype(call()) {
    if (message.empty()) return call();
    auto spinner = output::NewSimpleSpinner(std::string(message), app.out);
    spinner->Start();
    auto result = call();
    spinner->Stop();
    return result;
}

// How one call on a resolved database goes: the spinner's message (empty: none) and the words
// that wrap its failure ("failed to start database").
struct CallText {
    std::string_view spinner;
    std::string_view failure;
};

// Checks the login, resolves `nameOrID` and makes `call(client, id)` as `text` says.
template <typename Call>
auto callResolved(App& app, const std::string& nameOrID, Resolver resolve, CallText text,
                  Call&& call)
    -> decltype(call(std::declval<DatabaseClient&>(), std::declval<const std::string&>())) {
    auto id = resolve(app, nameOrID);
    if (!id) return std::unexpected(id.error());
    auto& client = app.clients().database();
    auto reply = withSpinner(app, text.spinner, [&] { return call(client, *id); });
    if (!reply) return failWrap(text.failure, reply.error());
    return reply;
}

// A request carrying only the resolved ID.
template <typename Request>
Request byID(const std::string& id) {
    Request req;
    req.set_id(id);
    return req;
}

// The list requests: a filter on the active project unless `all` is set or none is active.
template <typename Request>
Request databaseListRequest(App& app, bool all) {
    Request req;
    if (!all && !app.cfg->ActiveProject.empty())
        req.mutable_filter()->set_project_id(app.cfg->ActiveProject);
    return req;
}

// One call on a resolved database whose reply `print` shows.
template <typename Request, typename Response, typename Print>
Result<void> runView(App& app, const std::string& nameOrID, Resolver resolve, CallText text,
                     Result<Response> (DatabaseClient::*method)(const Request&), Print&& print) {
    auto reply = callResolved(
        app, nameOrID, resolve, text,
        [&](DatabaseClient& c, const std::string& id) { return (c.*method)(byID<Request>(id)); });
    if (!reply) return std::unexpected(reply.error());
    print(*reply);
    return {};
}

// Start or stop: the call under its spinner, then "<done>: <name>".
template <typename Request, typename Response>
Result<void> runLifecycle(App& app, const std::string& nameOrID, Resolver resolve, CallText text,
                          std::string_view done,
                          Result<Response> (DatabaseClient::*method)(const Request&)) {
    return runView(app, nameOrID, resolve, text, method, [&](const Response& reply) {
        app.printer->Success("{}: {}", done, reply.database().name());
    });
}

// A list command: `empty` as information when nothing comes back, else the table.
template <typename Request, typename Response>
Result<void> runList(App& app, bool all, Result<Response> (DatabaseClient::*method)(const Request&),
                     std::string_view failure, std::string_view empty,
                     output::Table (*table)(const Response&)) {
    auto& client = app.clients().database();
    auto reply = (client.*method)(databaseListRequest<Request>(app, all));
    if (!reply) return failWrap(failure, reply.error());
    if (reply->databases().empty()) {
        app.printer->Info("{}", empty);
        return {};
    }
    return app.printer->Print(table(*reply));
}

// The warning line, then the question; false (after "Cancelled") unless answered "y" or "Y".
bool confirmDestruction(App& app, std::string_view warning, std::string_view prompt);

// A destructive call: after resolution and unless `yes`, the warning and the question (already
// worded); then the call and the success line.
struct ConfirmedText {
    std::string_view warning;
    std::string prompt;
    CallText call;
    std::string_view done;
};

template <typename Call>
Result<void> runConfirmed(App& app, const std::string& nameOrID, Resolver resolve, bool yes,
                          const ConfirmedText& text, Call&& call) {
    auto id = resolve(app, nameOrID);
    if (!id) return std::unexpected(id.error());
    if (!yes && !confirmDestruction(app, text.warning, text.prompt)) return {};
    auto& client = app.clients().database();
    auto reply = withSpinner(app, text.call.spinner, [&] { return call(client, *id); });
    if (!reply) return failWrap(text.call.failure, reply.error());
    app.printer->Success("{}", text.done);
    return {};
}

// A command that takes exactly one <name-or-id>.
std::unique_ptr<cli::Command> resourceCmd(const char* use, const char* shortHelp);

// delete and flush: "-y/--yes", the question unless given, then one call with an empty reply.
template <typename Request>
std::unique_ptr<cli::Command> confirmedCmd(
    App& app, Resolver resolve, const char* use, const char* shortHelp,
    std::function<ConfirmedText(const std::string& arg)> text,
    Result<database::v1::Empty> (DatabaseClient::*method)(const Request&)) {
    auto cmd = resourceCmd(use, shortHelp);
    auto yes = std::make_shared<bool>(false);
    cmd->flags().boolVar(yes.get(), "yes", "y", false, "skip confirmation");
    cmd->run = [&app, resolve, yes, text, method](cli::Command&, const cli::Args& a) {
        return runConfirmed(app, a[0], resolve, *yes, text(a[0]),
                            [method](DatabaseClient& c, const std::string& id) {
                                return (c.*method)(byID<Request>(id));
                            });
    };
    return cmd;
}

}  // namespace vesk::cmd
