/*
 * Builds the `redis` command group. The create command has its own flags and request. The list,
 * get, start, stop, delete, credentials and flush commands are assembled from the shared resource
 * helpers around kRedis. Each action gets the App at run time, resolves the <name-or-id> through
 * resolveRedis, calls the database service and prints through app.printer. Options bound to flags
 * live in shared objects that the run lambdas capture, so the parsed values are still there when
 * the command runs.
 */
#include "internal/cmd/database.h"
#include "internal/cmd/name_completion.h"
#include "internal/cmd/resolver.h"
#include "internal/cmd/root.h"

namespace vesk::cmd {

namespace {

namespace pb = ::database::v1;

// Ties the Redis resolver to the database service; every per-instance subcommand below resolves
// and calls through this one kind.
const ResourceKind<DatabaseClient> kRedis{resolveRedis, &client::Services::database};

constexpr const char* kCreateLong =
    "Create a new Redis instance.\n"
    "\n"
    "Maxmemory Policies:\n"
    "  noeviction     - Return error when memory limit reached\n"
    "  allkeys-lru    - Remove least recently used keys\n"
    "  allkeys-lfu    - Remove least frequently used keys\n"
    "  allkeys-random - Remove random keys\n"
    "  volatile-lru   - Remove LRU keys with TTL\n"
    "  volatile-lfu   - Remove LFU keys with TTL\n"
    "  volatile-random- Remove random keys with TTL\n"
    "  volatile-ttl   - Remove keys with shortest TTL\n"
    "\n"
    "Examples:\n"
    "  vesk redis create cache --memory 512\n"
    "  vesk redis create session --memory 1024 --maxmemory-policy allkeys-lru";

// Filled by flag parsing and by the positional name. These defaults match the defaults given to
// the flags, so runCreate sees the same values whether or not a flag was given.
struct CreateOptions {
    std::string name;
    int32_t memory = 256;
    std::string policy = "allkeys-lru";
    bool persistence = true;
};

// Fails before any request is built when no project can be required. Otherwise it sends one
// CreateRedis with the memory as resources.memory_mb, then prints the new instance's name, ID and
// status. A failed call comes back wrapped in "failed to create Redis".
Result<void> runCreate(App& app, const CreateOptions& o) {
    auto project = RequireProject(app);
    if (!project) return std::unexpected(project.error());
    pb::CreateRedisRequest req;
    req.set_project_id(*project);
    req.set_name(o.name);
    req.mutable_resources()->set_memory_mb(o.memory);
    // The policy text is converted here, at run time, after the flag has been parsed into the
    // options.
    req.set_maxmemory_policy(parseMaxmemoryPolicy(o.policy));
    req.set_persistence_enabled(o.persistence);
    auto& client = app.clients().database();
    auto reply =
        withSpinner(app, "Creating Redis instance...", [&] { return client.CreateRedis(req); });
    if (!reply) return failWrap("failed to create Redis", reply.error());
    const auto& db = reply->database();
    app.printer->Success("Redis instance created: {}", db.name());
    app.printer->KeyValue("ID", db.id());
    app.printer->KeyValue("Status", formatDBStatus(db.status()));
    return {};
}

std::unique_ptr<cli::Command> newCreateCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("create <name>", "Create a Redis instance");
    cmd->longHelp = kCreateLong;
    cmd->argsRule = cli::exactArgs(1);
    // Shared because the flag bindings hold addresses of its fields and the run lambda copies the
    // pointer, so the options stay alive as long as the command.
    auto o = std::make_shared<CreateOptions>();
    cmd->flags().int32Var(&o->memory, "memory", "", 256, "memory in MB");
    cmd->flags().stringVar(&o->policy, "maxmemory-policy", "", "allkeys-lru",
                           "maxmemory eviction policy");
    cmd->flags().boolVar(&o->persistence, "persistence", "", true, "enable persistence");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        // The name is stored only when the command runs, after the argument rule has ensured there
        // is exactly one argument.
        o->name = a[0];
        return runCreate(app, *o);
    };
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newRedisCmd(App& app) {
    auto group = std::make_unique<cli::Command>("redis", "Manage Redis databases");
    group->longHelp = "Create and manage Redis instances.";
    group->add(newCreateCmd(app));
    // The action receives the --all value; redisTable builds the rows, and the empty message is
    // shown when there are none.
    group->add(listCommand(app, "List Redis instances", [](App& app, bool all) {
        return runDatabaseList(app, all, &DatabaseClient::ListRedis,
                               {"failed to list Redis", "No Redis instances found"}, redisTable);
    }));
    group->add(oneArgCommand(app, "get <name-or-id>", "Get Redis instance details",
                             [](App& app, const std::string& arg) {
                                 // An empty spinner text means the lookup runs without a spinner;
                                 // only the failure words are given.
                                 return runView(app, kRedis, arg, {"", "failed to get Redis"},
                                                callByID(&DatabaseClient::GetRedis),
                                                [&](const pb::GetRedisResponse& r) {
                                                    printRedisDetails(*app.printer, r.database());
                                                });
                             }));
    group->add(oneArgCommand(
        app, "start <name-or-id>", "Start a stopped Redis instance",
        [](App& app, const std::string& arg) {
            // databaseName supplies the name shown after the success words, as in "Redis started:
            // <name>".
            return runStateChange(app, kRedis, arg,
                                  {"Starting Redis...", "failed to start Redis", "Redis started"},
                                  callByID(&DatabaseClient::StartRedis), databaseName);
        }));
    group->add(oneArgCommand(
        app, "stop <name-or-id>", "Stop a Redis instance", [](App& app, const std::string& arg) {
            return runStateChange(app, kRedis, arg,
                                  {"Stopping Redis...", "failed to stop Redis", "Redis stopped"},
                                  callByID(&DatabaseClient::StopRedis), databaseName);
        }));
    // The question quotes the argument as typed, not the resolved ID; with --yes neither the
    // warning nor the question appears, but resolution still happens first.
    group->add(confirmedCommand(
        app, "delete <name-or-id>", "Delete a Redis instance",
        [](App& app, const std::string& arg, bool yes) {
            return runConfirmed(
                app, kRedis, arg, yes,
                {"This will permanently delete all data!",
                 fmt::format("Are you sure you want to delete Redis {}? [y/N] ", arg),
                 {"", "failed to delete Redis"},
                 "Redis instance deleted"},
                callByID(&DatabaseClient::DeleteRedis));
        }));

    // Bound to --show-password of the credentials command only and read inside the view lambda
    // when it runs, so it is shared rather than a local the lambda would outlive.
    auto show = std::make_shared<bool>(false);
    auto creds = oneArgCommand(
        app, "credentials <name-or-id>", "Get Redis connection credentials",
        [show](App& app, const std::string& arg) {
            return runView(app, kRedis, arg, {"", "failed to get credentials"},
                           callByID(&DatabaseClient::GetRedisCredentials),
                           [&](const pb::GetRedisCredentialsResponse& r) {
                               printRedisCredentials(*app.printer, r.credentials(), *show);
                           });
        });
    // Added here because oneArgCommand gives its command no flags of its own.
    creds->flags().boolVar(show.get(), "show-password", "", false, "show password in output");
    group->add(std::move(creds));

    // The request's `async` stays false: the flush is done when the reply comes.
    group->add(confirmedCommand(app, "flush <name-or-id>", "Flush all data from Redis",
                                [](App& app, const std::string& arg, bool yes) {
                                    // Same confirmation flow as delete, with a fixed question that
                                    // does not name the instance.
                                    return runConfirmed(
                                        app, kRedis, arg, yes,
                                        {"This will delete ALL data in this Redis instance!",
                                         "Are you sure? [y/N] ",
                                         {"", "failed to flush Redis"},
                                         "Redis flushed"},
                                        callByID(&DatabaseClient::FlushRedis));
                                }));
    completeNames(app, *group, Named::Redis);
    needsLogin(app, *group);
    return group;
}

}  // namespace vesk::cmd
