#include "emulator/container_service.h"

#include <array>

#include <fmt/format.h>

#include "emulator/compute_common.h"
#include "emulator/jwt.h"
#include "emulator/project_service.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {

namespace pb = ::container::v1;

namespace {

constexpr std::array<std::string_view, 1> kMigrations = {
    R"sql(
    CREATE TABLE containers (
        id TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
        name TEXT NOT NULL,
        language INTEGER NOT NULL,
        state TEXT NOT NULL DEFAULT 'active',
        restarted INTEGER NOT NULL DEFAULT 0,
        ready_at INTEGER NOT NULL,
        resource_limits TEXT,
        network_config TEXT,
        expose_ports TEXT NOT NULL DEFAULT '',
        execution_count INTEGER NOT NULL DEFAULT 0,
        last_executed_at INTEGER,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        UNIQUE (project_id, name)
    );
    CREATE INDEX containers_by_owner ON containers (owner_id, created_at, id);
    CREATE TABLE container_dev_ports (
        container_id TEXT NOT NULL REFERENCES containers(id) ON DELETE CASCADE,
        port INTEGER NOT NULL,
        subdomain TEXT NOT NULL DEFAULT '',
        created_at INTEGER NOT NULL,
        PRIMARY KEY (container_id, port)
    );
    CREATE UNIQUE INDEX container_dev_ports_subdomain ON container_dev_ports (subdomain)
        WHERE subdomain != '';
    )sql",
};

constexpr std::string_view kColumns =
    "id, owner_id, project_id, name, language, state, restarted, ready_at, resource_limits, "
    "network_config, expose_ports, execution_count, last_executed_at, created_at, updated_at";

pb::Status statusOf(Phase phase) {
    static constexpr pb::Status kByPhase[4] = {pb::STATUS_CREATING, pb::STATUS_STARTING,
                                               pb::STATUS_RUNNING, pb::STATUS_STOPPED};
    return statusFor(phase, kByPhase);
}

std::optional<CodeLanguage> codeLanguage(int language) {
    switch (language) {
        case pb::LANGUAGE_PYTHON:
            return CodeLanguage::Python;
        case pb::LANGUAGE_NODEJS:
            return CodeLanguage::Node;
        case pb::LANGUAGE_GO:
            return CodeLanguage::Go;
        case pb::LANGUAGE_RUST:
            return CodeLanguage::Rust;
        case pb::LANGUAGE_BASH:
            return CodeLanguage::Bash;
        default:
            return std::nullopt;
    }
}

// A DNS label: 1 to 63 lower-case letters, digits and inner hyphens.
bool validSubdomain(std::string_view s) {
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string joinPorts(const google::protobuf::RepeatedField<int32_t>& ports) {
    std::string out;
    for (int32_t p : ports) {
        if (!out.empty()) out += ',';
        out += std::to_string(p);
    }
    return out;
}

}  // namespace

struct ContainerService::Row {
    std::string id, ownerID, projectID, name;
    int language = 0;
    std::string state;
    bool restarted = false;
    int64_t readyAt = 0;
    SqlValue limits, network;
    std::string exposePorts;
    int64_t executionCount = 0;
    SqlValue lastExecutedAt;
    int64_t createdAt = 0, updatedAt = 0;

    static Row from(const SqlRow& r) {
        Row c;
        c.id = r.text(0);
        c.ownerID = r.text(1);
        c.projectID = r.text(2);
        c.name = r.text(3);
        c.language = static_cast<int>(r.integer(4));
        c.state = r.text(5);
        c.restarted = r.integer(6) != 0;
        c.readyAt = r.integer(7);
        c.limits = r[8];
        c.network = r[9];
        c.exposePorts = r.text(10);
        c.executionCount = r.integer(11);
        c.lastExecutedAt = r[12];
        c.createdAt = r.integer(13);
        c.updatedAt = r.integer(14);
        return c;
    }

    // Internet access is what the container was given (none by default).
    bool internet() const {
        pb::NetworkConfig config;
        loadMessage(network, &config);
        return config.enable_network();
    }

    pb::Status status(const Settings& settings) const {
        return statusOf(phaseOf(state, restarted, readyAt, settings));
    }
};

Result<std::unique_ptr<ContainerService>> ContainerService::open(Store& store,
                                                                 const Settings& settings,
                                                                 Sandbox& sandbox) {
    if (auto r = store.migrate("containers", kMigrations); !r) return std::unexpected(r.error());
    return std::unique_ptr<ContainerService>(new ContainerService(store, settings, sandbox));
}

ContainerService::ContainerService(Store& store, const Settings& settings, Sandbox& sandbox)
    : store_(store), settings_(settings), runner_(scratchDir(settings), &sandbox) {}

ContainerService::~ContainerService() {
    endRuns();
}

Result<ContainerService::Row> ContainerService::ownedContainer(const std::string& userID,
                                                               const std::string& id) {
    if (id.empty()) return rpcFail(connect::kInvalidArgument, "container id is required");
    auto row = store_.queryOne(
        fmt::format("SELECT {} FROM containers WHERE id = ? AND owner_id = ?", kColumns),
        {id, userID});
    if (!row) return internalFail(row.error());
    // Another user's container reads as missing, so IDs cannot be probed.
    if (!*row) return rpcFail(connect::kNotFound, "container not found: " + id);
    return Row::from(**row);
}

std::string ContainerService::devURL(const std::string& id, int32_t port,
                                     const std::string& subdomain) const {
    // Recorded and reported; the emulator does not serve it.
    if (!subdomain.empty()) return fmt::format("{}/dev/{}/", settings_.publicBaseURL, subdomain);
    return fmt::format("{}/dev/{}-{}/", settings_.publicBaseURL, shortID(id), port);
}

Result<pb::Container> ContainerService::describe(const Row& row) {
    pb::Container c;
    c.set_id(row.id);
    c.set_owner_id(row.ownerID);
    c.set_project_id(row.projectID);
    c.set_name(row.name);
    c.set_language(static_cast<pb::Language>(row.language));
    c.set_status(row.status(settings_));
    if (!loadMessage(row.limits, c.mutable_resource_limits())) c.clear_resource_limits();
    if (!loadMessage(row.network, c.mutable_network_config())) c.clear_network_config();
    c.set_pod_name("ctr-" + shortID(row.id));
    c.set_pod_namespace(projectNamespace(store_, row.projectID));
    std::string_view ports = row.exposePorts;
    while (!ports.empty()) {
        auto comma = ports.find(',');
        c.add_expose_ports(std::stoi(std::string(ports.substr(0, comma))));
        ports.remove_prefix(comma == std::string_view::npos ? ports.size() : comma + 1);
    }
    auto dev = store_.query(
        "SELECT port, subdomain FROM container_dev_ports WHERE container_id = ? ORDER BY port",
        {row.id});
    if (!dev) return internalFail(dev.error());
    for (const auto& d : *dev) {
        auto port = static_cast<int32_t>(d.integer(0));
        std::string url = devURL(row.id, port, d.text(1));
        auto* m = c.add_port_mappings();
        m->set_container_port(port);
        m->set_host_port(port);
        m->set_protocol("tcp");
        m->set_service_name(d.text(1));
        (*c.mutable_dev_port_urls())[std::to_string(port)] = url;
    }
    c.set_execution_count(row.executionCount);
    setTimestamp(c.mutable_created_at(), row.createdAt);
    setTimestamp(c.mutable_updated_at(), row.updatedAt);
    if (!row.lastExecutedAt.isNull())
        setTimestamp(c.mutable_last_executed_at(), row.lastExecutedAt.integer());
    return c;
}

Result<pb::Container> ContainerService::describeByID(const std::string& userID,
                                                     const std::string& id) {
    auto row = ownedContainer(userID, id);
    if (!row) return std::unexpected(row.error());
    return describe(*row);
}

Result<std::filesystem::path> ContainerService::directoryFor(const Identity& who,
                                                             const std::string& id) {
    auto row = ownedContainer(who.userID, id);
    if (!row) return std::unexpected(row.error());
    return resourceDir(settings_, "containers", row->id);
}

Result<bool> ContainerService::internetFor(const Identity& who, const std::string& id) {
    auto row = ownedContainer(who.userID, id);
    if (!row) return std::unexpected(row.error());
    return row->internet();
}

Result<pb::Status> ContainerService::statusFor(const Identity& who, const std::string& id) {
    auto row = ownedContainer(who.userID, id);
    if (!row) return std::unexpected(row.error());
    return row->status(settings_);
}

Result<int> ContainerService::countInProject(std::string_view projectID) {
    return emulator::countInProject(store_, "containers", projectID);
}

Result<pb::CreateContainerResponse> ContainerService::CreateContainer(
    Ctx& ctx, const pb::CreateContainerRequest& request) {
    if (!codeLanguage(request.language()))
        return rpcFail(connect::kInvalidArgument, "language is required");
    for (int32_t p : request.expose_ports())
        if (!validPort(p))
            return rpcFail(connect::kInvalidArgument,
                           fmt::format("invalid port {}: must be between 1 and 65535", p));
    if (auto r = checkNewResource(store_, ctx.userID, request.name(), request.project_id()); !r)
        return std::unexpected(r.error());

    std::string id = newUUID();
    int64_t now = unixMicros(settings_.now());
    auto dir = resourceDir(settings_, "containers", id);
    if (auto r = makeResourceDir(dir); !r) return internalFail(r.error());
    auto inserted = store_.exec(
        "INSERT INTO containers (id, owner_id, project_id, name, language, ready_at, "
        "resource_limits, network_config, expose_ports, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, ctx.userID, request.project_id(), request.name(), static_cast<int>(request.language()),
         readyAt(settings_),
         storedMessage(request.has_resource_limits(), request.resource_limits()),
         storedMessage(request.has_network_config(), request.network_config()),
         joinPorts(request.expose_ports()), now, now});
    if (!inserted) {
        removeResourceDir(dir);
        if (inserted.error().kind() == kConstraintError)
            return rpcFail(connect::kAlreadyExists,
                           fmt::format("a container named \"{}\" already exists in this project",
                                       request.name()));
        return internalFail(inserted.error());
    }
    auto c = describeByID(ctx.userID, id);
    if (!c) return std::unexpected(c.error());
    pb::CreateContainerResponse resp;
    *resp.mutable_container() = std::move(*c);
    return resp;
}

Result<pb::GetContainerResponse> ContainerService::GetContainer(
    Ctx& ctx, const pb::GetContainerRequest& request) {
    auto c = describeByID(ctx.userID, request.id());
    if (!c) return std::unexpected(c.error());
    pb::GetContainerResponse resp;
    *resp.mutable_container() = std::move(*c);
    return resp;
}

Result<pb::ListContainersResponse> ContainerService::ListContainers(
    Ctx& ctx, const pb::ListContainersRequest& request) {
    if (request.limit() < 0 || request.offset() < 0)
        return rpcFail(connect::kInvalidArgument, "limit and offset cannot be negative");
    auto rows = store_.query(fmt::format("SELECT {} FROM containers WHERE owner_id = ? AND "
                                         "(? = '' OR project_id = ?) ORDER BY created_at, id",
                                         kColumns),
                             {ctx.userID, request.project_id(), request.project_id()});
    if (!rows) return internalFail(rows.error());
    pb::ListContainersResponse resp;
    int32_t matched = 0;
    for (const auto& r : *rows) {
        Row row = Row::from(r);
        if (request.language() != pb::LANGUAGE_UNSPECIFIED && row.language != request.language())
            continue;
        if (request.status() != pb::STATUS_UNSPECIFIED && row.status(settings_) != request.status())
            continue;
        int32_t index = matched++;
        if (index < request.offset()) continue;
        if (request.limit() > 0 && index >= request.offset() + request.limit()) continue;
        auto c = describe(row);
        if (!c) return std::unexpected(c.error());
        *resp.add_containers() = std::move(*c);
    }
    resp.set_total(matched);
    return resp;
}

Result<pb::DeleteContainerResponse> ContainerService::DeleteContainer(
    Ctx& ctx, const pb::DeleteContainerRequest& request) {
    auto row = ownedContainer(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    runner_.terminate(row->id, std::chrono::milliseconds(0));
    auto deleted =
        store_.exec("DELETE FROM containers WHERE id = ? AND owner_id = ?", {row->id, ctx.userID});
    if (!deleted) return internalFail(deleted.error());
    removeResourceDir(resourceDir(settings_, "containers", row->id));
    pb::DeleteContainerResponse resp;
    resp.set_success(true);
    return resp;
}

Result<pb::ExecuteCodeResponse> ContainerService::ExecuteCode(
    Ctx& ctx, const pb::ExecuteCodeRequest& request) {
    auto row = ownedContainer(ctx.userID, request.container_id());
    if (!row) return std::unexpected(row.error());
    auto status = row->status(settings_);
    if (status != pb::STATUS_RUNNING)
        return rpcFail(connect::kFailedPrecondition,
                       fmt::format("container is not running (status: {})",
                                   statusWord(pb::Status_Name(status))));
    auto language = codeLanguage(row->language);
    if (!language)
        return rpcFail(connect::kFailedPrecondition, "the container has no language to run code");
    pb::ResourceLimits limits;
    loadMessage(row->limits, &limits);
    CodeRun run;
    run.language = *language;
    run.code = request.code();
    run.home = run.workDir = resourceDir(settings_, "containers", row->id);
    run.internet = row->internet();
    run.timeout = runTimeout(request.timeout_seconds(), limits.timeout_seconds());
    run.tag = row->id;

    CapturedOutput captured;
    auto outcome = runner_.run(run, captured.sink());
    if (!outcome) return std::unexpected(outcome.error());
    int64_t now = unixMicros(settings_.now());
    (void)store_.exec(
        "UPDATE containers SET execution_count = execution_count + 1, last_executed_at = ?, "
        "updated_at = ? WHERE id = ?",
        {now, now, row->id});
    if (outcome->timedOut) captured.err += timeoutNote(run.timeout);
    pb::ExecuteCodeResponse resp;
    auto* result = resp.mutable_result();
    result->set_stdout(std::move(captured.out));
    result->set_stderr(std::move(captured.err));
    result->set_exit_code(reportedExitCode(*outcome));
    return resp;
}

Result<pb::StartContainerResponse> ContainerService::StartContainer(
    Ctx& ctx, const pb::StartContainerRequest& request) {
    auto row = ownedContainer(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    if (auto r = markStarted(store_, settings_, "containers", row->id); !r)
        return std::unexpected(r.error());
    auto c = describeByID(ctx.userID, row->id);
    if (!c) return std::unexpected(c.error());
    pb::StartContainerResponse resp;
    *resp.mutable_container() = std::move(*c);
    return resp;
}

Result<pb::StopContainerResponse> ContainerService::StopContainer(
    Ctx& ctx, const pb::StopContainerRequest& request) {
    auto row = ownedContainer(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    if (row->state != "stopped") {
        runner_.terminate(row->id, std::chrono::seconds(2));
        if (auto r = markStopped(store_, settings_, "containers", row->id); !r)
            return std::unexpected(r.error());
    }
    auto c = describeByID(ctx.userID, row->id);
    if (!c) return std::unexpected(c.error());
    pb::StopContainerResponse resp;
    *resp.mutable_container() = std::move(*c);
    return resp;
}

Result<pb::RegisterDevPortResponse> ContainerService::RegisterDevPort(
    Ctx& ctx, const pb::RegisterDevPortRequest& request) {
    auto row = ownedContainer(ctx.userID, request.container_id());
    if (!row) return std::unexpected(row.error());
    if (!validPort(request.port()))
        return rpcFail(connect::kInvalidArgument,
                       fmt::format("invalid port {}: must be between 1 and 65535", request.port()));
    if (!request.subdomain().empty() && !validSubdomain(request.subdomain()))
        return rpcFail(connect::kInvalidArgument,
                       "subdomain must be 1 to 63 lower-case letters, digits and inner hyphens");
    auto r = store_.exec(
        "INSERT INTO container_dev_ports (container_id, port, subdomain, created_at) "
        "VALUES (?, ?, ?, ?) ON CONFLICT (container_id, port) DO UPDATE SET "
        "subdomain = excluded.subdomain",
        {row->id, request.port(), request.subdomain(), unixMicros(settings_.now())});
    if (!r) {
        if (r.error().kind() == kConstraintError)
            return rpcFail(connect::kAlreadyExists,
                           "subdomain is already taken: " + request.subdomain());
        return internalFail(r.error());
    }
    pb::RegisterDevPortResponse resp;
    resp.set_url(devURL(row->id, request.port(), request.subdomain()));
    auto* m = resp.mutable_port_mapping();
    m->set_container_port(request.port());
    m->set_host_port(request.port());
    m->set_protocol("tcp");
    m->set_service_name(request.subdomain());
    return resp;
}

Result<pb::UnregisterDevPortResponse> ContainerService::UnregisterDevPort(
    Ctx& ctx, const pb::UnregisterDevPortRequest& request) {
    auto row = ownedContainer(ctx.userID, request.container_id());
    if (!row) return std::unexpected(row.error());
    auto n = store_.exec("DELETE FROM container_dev_ports WHERE container_id = ? AND port = ?",
                         {row->id, request.port()});
    if (!n) return internalFail(n.error());
    if (*n == 0)
        return rpcFail(connect::kNotFound, fmt::format("port {} is not exposed", request.port()));
    pb::UnregisterDevPortResponse resp;
    resp.set_success(true);
    return resp;
}

Result<pb::SyncStatusResponse> ContainerService::SyncStatus(Ctx& ctx,
                                                            const pb::SyncStatusRequest& request) {
    // The status is worked out afresh on every read, so there is never anything to catch up.
    auto c = describeByID(ctx.userID, request.id());
    if (!c) return std::unexpected(c.error());
    pb::SyncStatusResponse resp;
    *resp.mutable_container() = std::move(*c);
    return resp;
}

}  // namespace vesk::emulator
