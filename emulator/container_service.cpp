/*
 * Serves container.v1 ContainerService on the shared ComputeService machinery, keeping containers
 * and their dev ports in two SQL tables. Each handler loads the caller's row through resources_,
 * which scopes it to the user, and acts on it. Row::from decodes a stored row, and describe turns
 * it into the reply message. Status is worked out from the phase at each read rather than stored.
 * Exposed ports live as one comma-joined column, while dev ports live in their own table and are
 * joined in by describe.
 */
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

// The containers table references users and projects, so those tables must exist before this
// migration runs. The unique index on subdomain is partial: any number of ports may have an empty
// subdomain, and only non-empty ones must be unique across all containers.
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

// Internet access is what the container was given (none by default).
bool internetOf(const SqlValue& networkConfig) {
    // When the stored config sets nothing, enable_network keeps the protobuf default of false, so
    // the container has no internet access.
    pb::NetworkConfig config;
    loadMessage(networkConfig, &config);
    return config.enable_network();
}

// The column list must keep the same order as the offsets read in Row::from (kOwnColumn through
// kOwnColumn + 4), or fields would be read from the wrong columns.
constexpr ComputeKind kKind{
    "containers", "container",
    "expose_ports, execution_count, last_executed_at, created_at, updated_at", internetOf};

pb::Status statusOf(Phase phase) {
    // One status for each of the four phases; statusFor uses this table's order to pick the status
    // for a phase.
    static constexpr pb::Status kByPhase[4] = {pb::STATUS_CREATING, pb::STATUS_STARTING,
                                               pb::STATUS_RUNNING, pb::STATUS_STOPPED};
    return statusFor(phase, kByPhase);
}

std::optional<CodeLanguage> codeLanguage(int language) {
    // Languages missing from this table, such as LANGUAGE_UNSPECIFIED, map to nullopt;
    // CreateContainer relies on that to reject them.
    static constexpr std::pair<int, CodeLanguage> kToolchains[] = {
        {pb::LANGUAGE_PYTHON, CodeLanguage::Python}, {pb::LANGUAGE_NODEJS, CodeLanguage::Node},
        {pb::LANGUAGE_GO, CodeLanguage::Go},         {pb::LANGUAGE_RUST, CodeLanguage::Rust},
        {pb::LANGUAGE_BASH, CodeLanguage::Bash},
    };
    return toolchainOf(kToolchains, language);
}

// A DNS label: 1 to 63 lower-case letters, digits and inner hyphens.
bool validSubdomain(std::string_view s) {
    // For example, "my-app" and "a1" pass, while "-app", "app-", "App" and a 64-character label
    // fail.
    if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Ports [8080, 3000] become "8080,3000", and no ports become "". describe splits this form back
// into numbers.
std::string joinPorts(const google::protobuf::RepeatedField<int32_t>& ports) {
    std::string out;
    for (int32_t p : ports) {
        if (!out.empty()) out += ',';
        out += std::to_string(p);
    }
    return out;
}

}  // namespace

// Shared compute columns come first, followed by this kind's own columns in the order kKind lists
// them.
struct ContainerService::Row : ComputeRecord {
    std::string exposePorts;
    int64_t executionCount = 0;
    SqlValue lastExecutedAt;
    int64_t createdAt = 0, updatedAt = 0;

    static Row from(const SqlRow& r) {
        Row c;
        c.readShared(r);
        constexpr std::size_t own = kOwnColumn;
        c.exposePorts = r.text(own);
        c.executionCount = r.integer(own + 1);
        c.lastExecutedAt = r[own + 2];
        c.createdAt = r.integer(own + 3);
        c.updatedAt = r.integer(own + 4);
        return c;
    }

    pb::Status status(const Settings& settings) const { return statusOf(phase(settings)); }
};

Result<std::unique_ptr<ContainerService>> ContainerService::open(Store& store,
                                                                 const Settings& settings,
                                                                 Sandbox& sandbox) {
    return openWith(store, settings, sandbox, "containers", kMigrations);
}

ContainerService::ContainerService(Store& store, const Settings& settings, Sandbox& sandbox)
    : ComputeService(store, settings, sandbox, kKind) {}

// With publicBaseURL B, subdomain "api" gives "B/dev/api/". With no subdomain, port 8080 gives
// "B/dev/<shortID>-8080/", so the URL is still distinct per container and port.
std::string ContainerService::devURL(const std::string& id, int32_t port,
                                     const std::string& subdomain) const {
    // Recorded and reported; the emulator does not serve it.
    if (!subdomain.empty()) return fmt::format("{}/dev/{}/", settings_.publicBaseURL, subdomain);
    return fmt::format("{}/dev/{}-{}/", settings_.publicBaseURL, shortID(id), port);
}

Result<pb::Container> ContainerService::describe(const Row& row) {
    pb::Container c;
    fillShared(store_, row, c);
    c.set_status(row.status(settings_));
    c.set_pod_name("ctr-" + shortID(row.id));
    // Walks the comma list one number at a time. When no comma is left, the rest of the string is
    // the last port and the view is emptied, which ends the loop.
    std::string_view ports = row.exposePorts;
    while (!ports.empty()) {
        auto comma = ports.find(',');
        c.add_expose_ports(std::stoi(std::string(ports.substr(0, comma))));
        ports.remove_prefix(comma == std::string_view::npos ? ports.size() : comma + 1);
    }
    // Ordered by port, so port_mappings always come out in ascending port order. Each port gets a
    // mapping and a URL keyed by its decimal string.
    auto dev = store_.query(
        "SELECT port, subdomain FROM container_dev_ports WHERE container_id = ? ORDER BY port",
        {row.id});
    if (!dev) return internalFail(dev.error());
    for (const auto& d : *dev) {
        auto port = static_cast<int32_t>(d.integer(0));
        std::string url = devURL(row.id, port, d.text(1));
        auto* m = c.add_port_mappings();
        fillPortMapping(*m, port);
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

Result<pb::CreateContainerResponse> ContainerService::CreateContainer(
    Ctx& ctx, const pb::CreateContainerRequest& request) {
    // All validation runs before anything is written: language, then every port, then name and
    // project. A failure leaves no row behind.
    if (!codeLanguage(request.language()))
        return rpcFail(connect::kInvalidArgument, "language is required");
    for (int32_t p : request.expose_ports())
        if (auto r = checkPort(p); !r) return std::unexpected(r.error());
    if (auto r = checkNewResource(store_, ctx.userID, request.name(), request.project_id()); !r)
        return std::unexpected(r.error());

    // The shared insert gets one extra column, the joined port list, and the response is read back
    // from the stored row so it matches what later Gets return.
    auto id = resources_.create(newCompute(ctx.userID, request), "expose_ports",
                                {joinPorts(request.expose_ports())});
    if (!id) return std::unexpected(id.error());
    return describedIn(ctx.userID, *id, &pb::CreateContainerResponse::mutable_container);
}

Result<pb::GetContainerResponse> ContainerService::GetContainer(
    Ctx& ctx, const pb::GetContainerRequest& request) {
    return describedIn(ctx.userID, request.id(), &pb::GetContainerResponse::mutable_container);
}

Result<pb::ListContainersResponse> ContainerService::ListContainers(
    Ctx& ctx, const pb::ListContainersRequest& request) {
    // Filtering happens in memory after fetching every owned row, so total can count all matches
    // and not just the page.
    if (request.limit() < 0 || request.offset() < 0)
        return rpcFail(connect::kInvalidArgument, "limit and offset cannot be negative");
    auto rows = resources_.ownedRows(ctx.userID, request.project_id());
    if (!rows) return std::unexpected(rows.error());
    pb::ListContainersResponse resp;
    int32_t matched = 0;
    for (const auto& r : *rows) {
        Row row = Row::from(r);
        if (request.language() != pb::LANGUAGE_UNSPECIFIED && row.language != request.language())
            continue;
        if (request.status() != pb::STATUS_UNSPECIFIED && row.status(settings_) != request.status())
            continue;
        // The index is taken before the page checks, so skipped matches still count toward total.
        // With offset 2 and limit 3, matches 2, 3 and 4 are described; total is 7 if seven match.
        int32_t index = matched++;
        if (index < request.offset()) continue;
        if (request.limit() > 0 && index >= request.offset() + request.limit()) continue;
        // Only rows on the page are described, which saves the dev-port query for the rest.
        auto c = describe(row);
        if (!c) return std::unexpected(c.error());
        *resp.add_containers() = std::move(*c);
    }
    resp.set_total(matched);
    return resp;
}

Result<pb::DeleteContainerResponse> ContainerService::DeleteContainer(
    Ctx& ctx, const pb::DeleteContainerRequest& request) {
    // The ownership lookup comes first, so a container of another user fails here and nothing is
    // removed.
    auto row = resources_.ownedAs<Row>(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    if (auto r = resources_.remove(ctx.userID, row->id); !r) return std::unexpected(r.error());
    pb::DeleteContainerResponse resp;
    resp.set_success(true);
    return resp;
}

Result<pb::ExecuteCodeResponse> ContainerService::ExecuteCode(
    Ctx& ctx, const pb::ExecuteCodeRequest& request) {
    auto row = resources_.ownedAs<Row>(ctx.userID, request.container_id());
    if (!row) return std::unexpected(row.error());
    // codeLanguage yields nullopt for an unknown stored language; runIn receives it as is.
    auto run = resources_.runIn(*row, codeLanguage(row->language), request.code());
    if (!run) return std::unexpected(run.error());
    pb::ResourceLimits limits;
    loadMessage(row->limits, &limits);
    // The request's timeout, when given, takes precedence over the container's own limit.
    run->timeout = runTimeout(request.timeout_seconds(), limits.timeout_seconds());

    CapturedOutput captured;
    auto outcome = resources_.runCaptured(*run, captured);
    if (!outcome) return std::unexpected(outcome.error());
    // The execution counter and timestamps are updated only after runCaptured succeeds, never for
    // a run that failed to start.
    int64_t now = unixMicros(settings_.now());
    (void)store_.exec(
        "UPDATE containers SET execution_count = execution_count + 1, last_executed_at = ?, "
        "updated_at = ? WHERE id = ?",
        {now, now, row->id});
    pb::ExecuteCodeResponse resp;
    auto* result = resp.mutable_result();
    result->set_stdout(std::move(captured.out));
    result->set_stderr(std::move(captured.err));
    result->set_exit_code(reportedExitCode(*outcome));
    return resp;
}

Result<pb::StartContainerResponse> ContainerService::StartContainer(
    Ctx& ctx, const pb::StartContainerRequest& request) {
    return startOwned(ctx.userID, request.id(), &pb::StartContainerResponse::mutable_container);
}

Result<pb::StopContainerResponse> ContainerService::StopContainer(
    Ctx& ctx, const pb::StopContainerRequest& request) {
    return stopOwned(ctx.userID, request.id(), std::chrono::seconds(2),
                     &pb::StopContainerResponse::mutable_container);
}

Result<pb::RegisterDevPortResponse> ContainerService::RegisterDevPort(
    Ctx& ctx, const pb::RegisterDevPortRequest& request) {
    auto row = resources_.ownedAs<Row>(ctx.userID, request.container_id());
    if (!row) return std::unexpected(row.error());
    if (auto r = checkPort(request.port()); !r) return std::unexpected(r.error());
    if (!request.subdomain().empty() && !validSubdomain(request.subdomain()))
        return rpcFail(connect::kInvalidArgument,
                       "subdomain must be 1 to 63 lower-case letters, digits and inner hyphens");
    // On a repeat registration of the same (container_id, port), only subdomain changes;
    // created_at keeps its first value.
    auto r = store_.exec(
        "INSERT INTO container_dev_ports (container_id, port, subdomain, created_at) "
        "VALUES (?, ?, ?, ?) ON CONFLICT (container_id, port) DO UPDATE SET "
        "subdomain = excluded.subdomain",
        {row->id, request.port(), request.subdomain(), unixMicros(settings_.now())});
    if (!r) {
        // A constraint error here can only come from the partial unique subdomain index, since the
        // (container_id, port) conflict is absorbed by the upsert. So it is reported as
        // AlreadyExists.
        if (r.error().kind() == kConstraintError)
            return rpcFail(connect::kAlreadyExists,
                           "subdomain is already taken: " + request.subdomain());
        return internalFail(r.error());
    }
    pb::RegisterDevPortResponse resp;
    // Built from the request rather than re-read, which yields the same URL describe would produce
    // for this port.
    resp.set_url(devURL(row->id, request.port(), request.subdomain()));
    auto* m = resp.mutable_port_mapping();
    fillPortMapping(*m, request.port());
    m->set_service_name(request.subdomain());
    return resp;
}

Result<pb::UnregisterDevPortResponse> ContainerService::UnregisterDevPort(
    Ctx& ctx, const pb::UnregisterDevPortRequest& request) {
    auto row = resources_.ownedAs<Row>(ctx.userID, request.container_id());
    if (!row) return std::unexpected(row.error());
    // Ownership is checked above, so removePort only ever touches ports of a container the caller
    // owns.
    if (auto r =
            resources_.removePort("container_dev_ports", "container_id", row->id, request.port());
        !r)
        return std::unexpected(r.error());
    pb::UnregisterDevPortResponse resp;
    resp.set_success(true);
    return resp;
}

Result<pb::SyncStatusResponse> ContainerService::SyncStatus(Ctx& ctx,
                                                            const pb::SyncStatusRequest& request) {
    // The status is worked out afresh on every read, so there is never anything to catch up.
    return describedIn(ctx.userID, request.id(), &pb::SyncStatusResponse::mutable_container);
}

}  // namespace vesk::emulator
