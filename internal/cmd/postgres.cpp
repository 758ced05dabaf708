/*
 * Builds the postgres command group. Create fills a request from its flags and needs the active
 * project. Get, start, stop, delete, credentials, backup and list-backups pass a name or ID to
 * shared helpers along with kPostgres and the call and print steps for that command. The sql
 * command resolves the database, then takes its query from a file, the remaining words or piped
 * standard input, and prints the reply. Name completion and the login requirement are attached
 * only after every subcommand is in the group.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "internal/cli/args.h"
#include "internal/cmd/database.h"
#include "internal/cmd/name_completion.h"
#include "internal/cmd/resolver.h"
#include "internal/cmd/root.h"
#include "internal/util/file_io.h"
#include "internal/util/timefmt.h"

namespace vesk::cmd {

namespace {

namespace pb = ::database::v1;

constexpr const char* kPostgresLong = "Create and manage PostgreSQL databases via CloudNativePG.";

constexpr const char* kCreateLong =
    "Create a new PostgreSQL database cluster.\n"
    "\n"
    "Versions: 14, 15, 16, 17\n"
    "\n"
    "Examples:\n"
    "  vesk postgres create mydb\n"
    "  vesk postgres create mydb --version 16 --storage 20\n"
    "  vesk postgres create mydb --ha --replicas 2 --memory 2048";

constexpr const char* kSQLLong =
    "Execute a SQL query against a running PostgreSQL database.\n"
    "\n"
    "The query can be provided as:\n"
    "  1. Positional arguments: vesk postgres sql mydb \"SELECT 1\"\n"
    "  2. A file:               vesk postgres sql mydb -f query.sql\n"
    "  3. Stdin:                echo \"SELECT 1\" | vesk postgres sql mydb\n"
    "\n"
    "Examples:\n"
    "  vesk postgres sql mydb \"SELECT version()\"\n"
    "  vesk postgres sql mydb \"SELECT * FROM pg_tables LIMIT 5\"\n"
    "  vesk postgres sql mydb -f schema.sql\n"
    "  vesk postgres sql mydb -f migration.sql -t 60\n"
    "  echo \"SELECT 1\" | vesk postgres sql mydb";

// Defaults mirror the flag defaults in newCreateCmd, so a run without flags sends version 16, 1024
// MB, 0.5 cores and 10 GB of nvme storage.
struct CreateOptions {
    std::string name;
    std::string version = "16";
    int32_t memory = 1024;
    double cpu = 0.5;
    int32_t storage = 10;
    std::string storageType = "nvme";
    bool ha = false;
    // Read only when ha is set; otherwise the value never reaches the request.
    int32_t replicas = 2;
};

struct SQLOptions {
    std::string nameOrID;
    std::vector<std::string> words;  // the query, when given on the command line
    std::string file;
    // Seconds, per the flag's help, sent unchanged in the request.
    int32_t timeout = 30;
    // Standard input is a pipe or a file (never a terminal, never a closed descriptor).
    bool stdinReadable = false;
};

// Pairs the name-or-ID resolver with the accessor for the database client, the form the shared
// helpers take.
const ResourceKind<DatabaseClient> kPostgres{resolvePostgres, &client::Services::database};

// Each CallText holds a spinner text and then a failure text; read-only calls leave the spinner
// text empty.
constexpr CallText kGet{"", "failed to get database"};
constexpr CallText kStart{"Starting database...", "failed to start database"};
constexpr CallText kStop{"Stopping database...", "failed to stop database"};
constexpr CallText kCredentials{"", "failed to get credentials"};
constexpr CallText kBackup{"Creating backup...", "failed to create backup"};
constexpr CallText kListBackups{"", "failed to list backups"};
constexpr CallText kSQL{"Executing query...", "failed to execute query"};

Result<void> runCreate(App& app, const CreateOptions& o) {
    // The project check comes first, so nothing is sent without an active project.
    auto project = RequireProject(app);
    if (!project) return std::unexpected(project.error());
    pb::CreatePostgresRequest req;
    req.set_project_id(*project);
    req.set_name(o.name);
    req.set_version(parsePostgresVersion(o.version));
    auto* res = req.mutable_resources();
    res->set_memory_mb(o.memory);
    res->set_cpu_cores(o.cpu);
    res->set_storage_gb(o.storage);
    req.set_storage_type(parseStorageType(o.storageType));
    // Without --ha the request carries no high-availability settings at all.
    if (o.ha) {
        req.mutable_ha_config()->set_enabled(true);
        req.mutable_ha_config()->set_replicas(o.replicas);
    }
    auto& client = app.clients().database();
    // The call runs inside withSpinner's lambda, and its result is what comes back.
    auto reply = withSpinner(app, "Creating PostgreSQL database...",
                             [&] { return client.CreatePostgres(req); });
    if (!reply) return failWrap("failed to create database", reply.error());
    const auto& db = reply->database();
    app.printer->Success("PostgreSQL database created: {}", db.name());
    app.printer->KeyValue("ID", db.id());
    app.printer->KeyValue("Status", formatDBStatus(db.status()));
    app.printer->KeyValue("Version", formatPostgresVersion(db.version()));
    return {};
}

Result<void> runBackup(App& app, const std::string& nameOrID) {
    // Given kPostgres and callByID, the helper resolves the argument and calls BackupPostgres by
    // ID; the lambda only prints the reply.
    return runView(app, kPostgres, nameOrID, kBackup, callByID(&DatabaseClient::BackupPostgres),
                   [&](const pb::BackupPostgresResponse& r) {
                       app.printer->Success("Backup created");
                       app.printer->KeyValue("Backup ID", r.backup_id());
                       app.printer->KeyValue("Started At",
                                             formatDateTime(r.started_at().seconds()));
                   });
}

Result<void> runListBackups(App& app, const std::string& nameOrID) {
    // The reply is needed here rather than printed in a lambda, because an empty list gets an info
    // line instead of an empty table.
    auto reply = callResolved(app, kPostgres, nameOrID, kListBackups,
                              [](DatabaseClient& c, const std::string& id) {
                                  pb::ListPostgresBackupsRequest req;
                                  req.set_database_id(id);
                                  return c.ListPostgresBackups(req);
                              });
    if (!reply) return std::unexpected(reply.error());
    if (reply->backups().empty()) {
        app.printer->Info("No backups found");
        return {};
    }
    // The printer's own result is returned, so a failure to print fails the command.
    return app.printer->Print(backupsTable(*reply));
}

// The query from the file, the words after the name, or piped standard input, in that order
// of preference; trimmed.
Result<std::string> chooseQuery(App& app, const SQLOptions& o) {
    std::string query;
    // A --file wins even when words follow the name or input is piped; neither of those is read
    // then.
    if (!o.file.empty()) {
        auto text = readFile(o.file);
        if (!text) return failWrap("failed to read file " + o.file, text.error());
        query = std::move(*text);
    } else if (!o.words.empty()) {
        // Words are joined with single spaces, so {"SELECT", "*", "FROM t"} becomes "SELECT * FROM
        // t".
        for (const auto& w : o.words)
            query += (query.empty() ? "" : " ") + w;
    } else if (o.stdinReadable) {
        // Reads standard input to its end, so a pipe that never closes keeps the command waiting.
        query.assign(std::istreambuf_iterator<char>(app.in), std::istreambuf_iterator<char>());
        if (app.in.bad()) return failf("failed to read stdin: {}", errnoText(errno));
    }
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto first = query.find_first_not_of(kSpace);
    // Text of only whitespace becomes empty, which runSQL reports as no query.
    if (first == std::string::npos) return std::string();
    // For "  SELECT 1\n" the first kept character is at 2 and the last at 9, giving 9 - 2 + 1 = 8
    // characters: "SELECT 1".
    return query.substr(first, query.find_last_not_of(kSpace) - first + 1);
}

Result<void> runSQL(App& app, const SQLOptions& o) {
    // The database is resolved before the query is chosen, so an unknown name fails before any
    // file or standard input is read.
    auto id = resolvePostgres(app, o.nameOrID);
    if (!id) return std::unexpected(id.error());
    auto query = chooseQuery(app, o);
    if (!query) return std::unexpected(query.error());
    if (query->empty())
        return fail("no SQL query provided. Pass as argument, --file, or pipe to stdin");
    pb::ExecutePostgresSQLRequest req;
    req.set_id(*id);
    req.set_query(*query);
    req.set_timeout(o.timeout);
    auto& client = app.clients().database();
    // The spinner and failure texts come from kSQL; printSQLReply's result becomes the command's
    // result.
    auto reply = withSpinner(app, kSQL.spinner, [&] { return client.ExecutePostgresSQL(req); });
    if (!reply) return failWrap(kSQL.failure, reply.error());
    return printSQLReply(*app.printer, *reply);
}

// Whether standard input may be read for a query: a pipe or a file, but not a terminal (which
// would wait for typing) and not a descriptor whose kind cannot be told.
bool stdinIsReadable() {
    struct stat st {};
    // A failing fstat, as for a closed descriptor, counts as not readable.
    if (::fstat(STDIN_FILENO, &st) != 0) return false;
    // Every character device is refused: a terminal, but also a device such as /dev/null; pipes
    // and regular files pass.
    return !S_ISCHR(st.st_mode);
}

// --- wiring -----------------------------------------------------------------------------------

std::unique_ptr<cli::Command> newCreateCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("create <name>", "Create a PostgreSQL database");
    cmd->longHelp = kCreateLong;
    cmd->argsRule = cli::exactArgs(1);
    // The flags write straight into the shared options, which the run lambda keeps alive; the name
    // is stored in them on each run.
    auto o = std::make_shared<CreateOptions>();
    auto& f = cmd->flags();
    f.stringVar(&o->version, "version", "", "16", "PostgreSQL version (14, 15, 16, 17)");
    f.int32Var(&o->memory, "memory", "", 1024, "memory in MB");
    f.float64Var(&o->cpu, "cpu", "", 0.5, "CPU cores");
    f.int32Var(&o->storage, "storage", "", 10, "storage in GB");
    f.stringVar(&o->storageType, "storage-type", "", "nvme", "storage type (nvme, ssd, hdd)");
    f.boolVar(&o->ha, "ha", "", false, "enable high availability");
    f.int32Var(&o->replicas, "replicas", "", 2, "number of replicas (with --ha)");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        o->name = a[0];
        return runCreate(app, *o);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newSQLCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("sql <name-or-id> [query]",
                                              "Execute SQL against a PostgreSQL database");
    cmd->longHelp = kSQLLong;
    // At least the name; every further argument is a word of the query.
    cmd->argsRule = cli::minimumNArgs(1);
    auto o = std::make_shared<SQLOptions>();
    cmd->flags().stringVar(&o->file, "file", "f", "", "read SQL query from file");
    cmd->flags().int32Var(&o->timeout, "timeout", "t", 30, "query timeout in seconds");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        // A copy per run keeps the name, words and stdin state out of the shared options.
        SQLOptions opts = *o;
        opts.nameOrID = a[0];
        opts.words.assign(a.begin() + 1, a.end());
        // Checked when the command runs, not when it is built, so it sees the standard input of
        // this run.
        opts.stdinReadable = stdinIsReadable();
        return runSQL(app, opts);
    };
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newPostgresCmd(App& app) {
    auto group = std::make_unique<cli::Command>("postgres", "Manage PostgreSQL databases");
    group->longHelp = kPostgresLong;
    group->add(newCreateCmd(app));
    // The listing goes through the shared database helper, given the Postgres list call, its two
    // texts and the table builder.
    group->add(listCommand(app, "List PostgreSQL databases", [](App& app, bool all) {
        return runDatabaseList(app, all, &DatabaseClient::ListPostgres,
                               {"failed to list databases", "No PostgreSQL databases found"},
                               postgresTable);
    }));
    group->add(oneArgCommand(
        app, "get <name-or-id>", "Get PostgreSQL database details",
        [](App& app, const std::string& arg) {
            return runView(app, kPostgres, arg, kGet, callByID(&DatabaseClient::GetPostgres),
                           [&](const pb::GetPostgresResponse& r) {
                               printPostgresDetails(*app.printer, r.database());
                           });
        }));
    group->add(oneArgCommand(app, "start <name-or-id>", "Start a stopped database",
                             [](App& app, const std::string& arg) {
                                 return runStateChange(
                                     app, kPostgres, arg,
                                     {kStart.spinner, kStart.failure, "Database started"},
                                     callByID(&DatabaseClient::StartPostgres), databaseName);
                             }));
    group->add(oneArgCommand(app, "stop <name-or-id>", "Stop (hibernate) a database",
                             [](App& app, const std::string& arg) {
                                 return runStateChange(
                                     app, kPostgres, arg,
                                     {kStop.spinner, kStop.failure, "Database stopped"},
                                     callByID(&DatabaseClient::StopPostgres), databaseName);
                             }));
    group->add(confirmedCommand(
        app, "delete <name-or-id>", "Delete a PostgreSQL database",
        [](App& app, const std::string& arg, bool yes) {
            // The bundle holds the warning, the question naming the argument as typed, the spinner
            // and failure texts, and the success line.
            return runConfirmed(
                app, kPostgres, arg, yes,
                {"This will permanently delete all data in this database!",
                 fmt::format("Are you sure you want to delete database {}? [y/N] ", arg),
                 {"Deleting database...", "failed to delete database"},
                 "Database deleted"},
                callByID(&DatabaseClient::DeletePostgres));
        }));

    // Shared between the flag bound below and the lambda, so the value parsed for --show-password
    // is what the print sees.
    auto show = std::make_shared<bool>(false);
    auto creds = oneArgCommand(
        app, "credentials <name-or-id>", "Get database connection credentials",
        [show](App& app, const std::string& arg) {
            return runView(app, kPostgres, arg, kCredentials,
                           callByID(&DatabaseClient::GetPostgresCredentials),
                           [&](const pb::GetPostgresCredentialsResponse& r) {
                               printPostgresCredentials(*app.printer, r.credentials(), *show);
                           });
        });
    // The flag is added after oneArgCommand builds the command and before the command joins the
    // group.
    creds->flags().boolVar(show.get(), "show-password", "", false, "show password in output");
    group->add(std::move(creds));

    group->add(oneArgCommand(app, "backup <name-or-id>", "Create a database backup", runBackup));
    group->add(
        oneArgCommand(app, "list-backups <name-or-id>", "List database backups", runListBackups));
    group->add(newSQLCmd(app));
    // Runs after every subcommand is added; only those whose first argument reads <name-or-id> get
    // names, so create is left out and sql is included.
    completeNames(app, *group, Named::Postgres);
    needsLogin(app, *group);
    return group;
}

}  // namespace vesk::cmd
