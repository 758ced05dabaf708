#include "internal/cmd/database.h"
#include "internal/cmd/resolver.h"
#include "internal/cmd/root.h"

namespace vesk::cmd {

namespace {

namespace pb = ::database::v1;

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

struct CreateOptions {
    std::string name;
    int32_t memory = 256;
    std::string policy = "allkeys-lru";
    bool persistence = true;
};

Result<void> runCreate(App& app, const CreateOptions& o) {
    auto project = RequireProject(app);
    if (!project) return std::unexpected(project.error());
    pb::CreateRedisRequest req;
    req.set_project_id(*project);
    req.set_name(o.name);
    req.mutable_resources()->set_memory_mb(o.memory);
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
    auto o = std::make_shared<CreateOptions>();
    cmd->flags().int32Var(&o->memory, "memory", "", 256, "memory in MB");
    cmd->flags().stringVar(&o->policy, "maxmemory-policy", "", "allkeys-lru",
                           "maxmemory eviction policy");
    cmd->flags().boolVar(&o->persistence, "persistence", "", true, "enable persistence");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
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

    auto list = std::make_unique<cli::Command>("list", "List Redis instances");
    list->aliases = {"ls"};
    auto all = std::make_shared<bool>(false);
    list->flags().boolVar(all.get(), "all", "a", false, "list from all projects");
    list->run = [&app, all](cli::Command&, const cli::Args&) {
        return runList(app, *all, &DatabaseClient::ListRedis, "failed to list Redis",
                       "No Redis instances found", redisTable);
    };
    group->add(std::move(list));

    auto get = resourceCmd("get <name-or-id>", "Get Redis instance details");
    get->run = [&app](cli::Command&, const cli::Args& a) {
        return runView(
            app, a[0], resolveRedis, {"", "failed to get Redis"}, &DatabaseClient::GetRedis,
            [&](const pb::GetRedisResponse& r) { printRedisDetails(*app.printer, r.database()); });
    };
    group->add(std::move(get));

    auto start = resourceCmd("start <name-or-id>", "Start a stopped Redis instance");
    start->run = [&app](cli::Command&, const cli::Args& a) {
        return runLifecycle(app, a[0], resolveRedis, {"Starting Redis...", "failed to start Redis"},
                            "Redis started", &DatabaseClient::StartRedis);
    };
    group->add(std::move(start));

    auto stop = resourceCmd("stop <name-or-id>", "Stop a Redis instance");
    stop->run = [&app](cli::Command&, const cli::Args& a) {
        return runLifecycle(app, a[0], resolveRedis, {"Stopping Redis...", "failed to stop Redis"},
                            "Redis stopped", &DatabaseClient::StopRedis);
    };
    group->add(std::move(stop));

    group->add(confirmedCmd<pb::DeleteRedisRequest>(
        app, resolveRedis, "delete <name-or-id>", "Delete a Redis instance",
        [](const std::string& arg) {
            return ConfirmedText{
                "This will permanently delete all data!",
                fmt::format("Are you sure you want to delete Redis {}? [y/N] ", arg),
                {"", "failed to delete Redis"},
                "Redis instance deleted"};
        },
        &DatabaseClient::DeleteRedis));

    auto creds = resourceCmd("credentials <name-or-id>", "Get Redis connection credentials");
    auto show = std::make_shared<bool>(false);
    creds->flags().boolVar(show.get(), "show-password", "", false, "show password in output");
    creds->run = [&app, show](cli::Command&, const cli::Args& a) {
        return runView(app, a[0], resolveRedis, {"", "failed to get credentials"},
                       &DatabaseClient::GetRedisCredentials,
                       [&](const pb::GetRedisCredentialsResponse& r) {
                           printRedisCredentials(*app.printer, r.credentials(), *show);
                       });
    };
    group->add(std::move(creds));

    // The request's `async` stays false: the flush is done when the reply comes.
    group->add(confirmedCmd<pb::FlushRedisRequest>(
        app, resolveRedis, "flush <name-or-id>", "Flush all data from Redis",
        [](const std::string&) {
            return ConfirmedText{"This will delete ALL data in this Redis instance!",
                                 "Are you sure? [y/N] ",
                                 {"", "failed to flush Redis"},
                                 "Redis flushed"};
        },
        &DatabaseClient::FlushRedis));
    needsLogin(app, *group);
    return group;
}

}  // namespace vesk::cmd
