/*
 * Defines the `vectordb` command group, whose subcommands create, list, show, delete, start and
 * stop vector databases and print their credentials through the database service client. Only
 * `create` builds its request by hand here: it reads the active project, fills a
 * CreateVectorDBRequest from its flags and prints the reply. The other subcommands pass a resource
 * kind, message texts and a client method to the shared helpers (listCommand, runView,
 * runConfirmed, runStateChange). Those helpers turn the typed name or ID into an ID before the
 * call. Name completion and the login requirement are attached to the whole group last, after
 * every subcommand has been added.
 */
#include "internal/cmd/database.h"
#include "internal/cmd/name_completion.h"
#include "internal/cmd/resolver.h"
#include "internal/cmd/root.h"

namespace vesk::cmd {

namespace {

namespace pb = ::database::v1;

// Pairs resolveVectorDB with the database member of the client services; every subcommand here
// that takes a name-or-id passes this to the shared helpers so the argument is resolved before the
// call.
const ResourceKind<DatabaseClient> kVectorDB{resolveVectorDB, &client::Services::database};

constexpr const char* kCreateLong =
    "Create a new vector database.\n"
    "\n"
    "Types:\n"
    "  qdrant    Qdrant vector database (default)\n"
    "  pgvector  PostgreSQL with the pgvector extension\n"
    "\n"
    "Examples:\n"
    "  vesk vectordb create embeddings\n"
    "  vesk vectordb create embeddings --type qdrant --memory 2048\n"
    "  vesk vectordb create vectors --type pgvector --storage 50";

// Filled by the create flags and the positional argument; the initializers give the same defaults
// as the flags registered in newCreateCmd.
struct CreateOptions {
    // Not a flag: the run lambda copies the single positional argument in here on each run.
    std::string name;
    std::string type = "qdrant";
    int32_t memory = 1024;
    int32_t storage = 10;
    bool external = false;
};

Result<void> runCreate(App& app, const CreateOptions& o) {
    // Fails before any request is built when no project can be found, and its error is returned
    // unchanged.
    auto project = RequireProject(app);
    if (!project) return std::unexpected(project.error());
    pb::CreateVectorDBRequest req;
    req.set_project_id(*project);
    req.set_name(o.name);
    // The --type text is converted here, and the request is sent with whatever parseVectorDBType
    // returns; this function does not check it first.
    req.set_db_type(parseVectorDBType(o.type));
    req.mutable_resources()->set_memory_mb(o.memory);
    req.mutable_resources()->set_storage_gb(o.storage);
    req.set_external_access_enabled(o.external);
    auto& client = app.clients().database();
    // The spinner wraps only the CreateVectorDB call, so the output printed below comes after the
    // spinner is done.
    auto reply =
        withSpinner(app, "Creating vector database...", [&] { return client.CreateVectorDB(req); });
    // The client error is wrapped with a message saying which step failed; nothing is printed on
    // this path.
    if (!reply) return failWrap("failed to create vector database", reply.error());
    // The success output comes from the reply's record, not from the options, so it shows the
    // name, ID, status and type that the platform reports.
    const auto& db = reply->database();
    app.printer->Success("Vector database created: {}", db.name());
    app.printer->KeyValue("ID", db.id());
    app.printer->KeyValue("Status", formatDBStatus(db.status()));
    app.printer->KeyValue("Type", formatVectorDBType(db.db_type()));
    return {};
}

std::unique_ptr<cli::Command> newCreateCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("create <name>", "Create a vector database");
    cmd->longHelp = kCreateLong;
    cmd->argsRule = cli::exactArgs(1);
    // Shared ownership keeps the flag targets alive after this function returns: the flags write
    // into *o and the run lambda holds the pointer.
    auto o = std::make_shared<CreateOptions>();
    auto& f = cmd->flags();
    // Each flag default here matches the initializer in CreateOptions: qdrant, 1024 MB, 10 GB,
    // off.
    f.stringVar(&o->type, "type", "", "qdrant", "database type (qdrant, pgvector)");
    f.int32Var(&o->memory, "memory", "", 1024, "memory in MB");
    f.int32Var(&o->storage, "storage", "", 10, "storage in GB");
    f.boolVar(&o->external, "external", "", false, "enable external access");
    // app is captured by reference, so the App must outlive the command tree.
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        o->name = a[0];
        return runCreate(app, *o);
    };
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newVectorDBCmd(App& app) {
    auto group = std::make_unique<cli::Command>("vectordb", "Manage vector databases");
    group->longHelp = "Create and manage vector databases (Qdrant or pgvector).";
    group->add(newCreateCmd(app));
    // The bool handed in is the list command's all-projects switch, passed on to runDatabaseList
    // along with the list method, the failure and empty-result texts, and the table builder.
    group->add(listCommand(app, "List vector databases", [](App& app, bool all) {
        return runDatabaseList(app, all, &DatabaseClient::ListVectorDB,
                               {"failed to list vector databases", "No vector databases found"},
                               vectorDBTable);
    }));
    group->add(oneArgCommand(app, "get <name-or-id>", "Get vector database details",
                             [](App& app, const std::string& arg) {
                                 return runView(
                                     app, kVectorDB, arg, {"", "failed to get vector database"},
                                     callByID(&DatabaseClient::GetVectorDB),
                                     [&](const pb::GetVectorDBResponse& r) {
                                         // The lambda captures app by reference, and runView calls
                                         // it only while this frame is still active.
                                         printVectorDBDetails(*app.printer, r.database());
                                     });
                             }));
    // confirmedCommand passes in yes, which runConfirmed takes as already answered instead of
    // asking the question below.
    group->add(confirmedCommand(
        app, "delete <name-or-id>", "Delete a vector database",
        [](App& app, const std::string& arg, bool yes) {
            // The question does not name the database.
            return runConfirmed(app, kVectorDB, arg, yes,
                                {"This will permanently delete all data!",
                                 "Are you sure you want to delete this vector database? [y/N] ",
                                 {"", "failed to delete vector database"},
                                 "Vector database deleted"},
                                callByID(&DatabaseClient::DeleteVectorDB));
        }));
    group->add(oneArgCommand(app, "start <name-or-id>", "Start a stopped vector database",
                             [](App& app, const std::string& arg) {
                                 // databaseName is passed to runStateChange, as nameOfResource is
                                 // in the vm group's start and stop.
                                 return runStateChange(
                                     app, kVectorDB, arg,
                                     {"Starting vector database...",
                                      "failed to start vector database", "Vector database started"},
                                     callByID(&DatabaseClient::StartVectorDB), databaseName);
                             }));
    group->add(oneArgCommand(
        app, "stop <name-or-id>", "Stop a vector database", [](App& app, const std::string& arg) {
            return runStateChange(app, kVectorDB, arg,
                                  {"Stopping vector database...", "failed to stop vector database",
                                   "Vector database stopped"},
                                  callByID(&DatabaseClient::StopVectorDB), databaseName);
        }));

    // Owned jointly by the credentials lambda and, through show.get(), by the flag registered
    // below, so the flag's value is still there when the command runs.
    auto show = std::make_shared<bool>(false);
    auto creds = oneArgCommand(
        app, "credentials <name-or-id>", "Get vector database connection credentials",
        [show](App& app, const std::string& arg) {
            return runView(app, kVectorDB, arg, {"", "failed to get credentials"},
                           callByID(&DatabaseClient::GetVectorDBCredentials),
                           [&](const pb::GetVectorDBCredentialsResponse& r) {
                               // The --show-api-key value decides how printVectorDBCredentials
                               // handles the API key.
                               printVectorDBCredentials(*app.printer, r.credentials(), *show);
                           });
        });
    creds->flags().boolVar(show.get(), "show-api-key", "", false, "show API key in output");
    group->add(std::move(creds));
    // Attaches completion to the group after every subcommand above is in place.
    completeNames(app, *group, Named::VectorDB);
    needsLogin(app, *group);
    return group;
}

}  // namespace vesk::cmd
