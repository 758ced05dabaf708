/*
 * Serves the workspace RPCs on top of the shared compute machinery. Each handler first has
 * resources_ confirm that the caller owns the workspace. It then reads or changes rows in the
 * workspaces and workspace_ports tables. Row::from and describe turn a row into a Workspace
 * message, with the status worked out from the row's phase and the current settings. Execute and
 * StreamExecute both go through prepareRun, hand the run to resources_, and then call
 * recordExecution. Exposed ports are only stored; their URLs and host names are built from
 * settings and the workspace id.
 */
#include "emulator/workspace_service.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "emulator/compute_common.h"
#include "emulator/jwt.h"
#include "emulator/project_service.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {

namespace pb = ::workspace::v1;

namespace {

// Cascading deletes mean that removing a user or project drops its workspaces, and removing a
// workspace drops its ports. UNIQUE (project_id, name) keeps names unique within a project. The
// (workspace_id, port) primary key is what ExposePort's ON CONFLICT upsert relies on.
constexpr std::array<std::string_view, 1> kMigrations = {
    R"sql(
    CREATE TABLE workspaces (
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
        github_repo TEXT NOT NULL DEFAULT '',
        github_branch TEXT NOT NULL DEFAULT '',
        require_gpu INTEGER NOT NULL DEFAULT 0,
        execution_count INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL,
        UNIQUE (project_id, name)
    );
    CREATE INDEX workspaces_by_owner ON workspaces (owner_id, created_at, id);
    CREATE TABLE workspace_ports (
        workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
        port INTEGER NOT NULL,
        public INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL,
        PRIMARY KEY (workspace_id, port)
    );
    )sql",
};

// Internet access is what the workspace was given; one made without a network configuration
// has none.
bool internetOf(const SqlValue& networkConfig) {
    common::v1::NetworkConfig config;
    loadMessage(networkConfig, &config);
    return config.enabled();
}

// The own-column list is read back by position in Row::from, starting at kOwnColumn. Reordering it
// means changing those offsets too.
constexpr ComputeKind kKind{
    "workspaces", "workspace",
    "github_repo, github_branch, require_gpu, execution_count, created_at, updated_at", internetOf};

pb::WorkspaceStatus statusOf(Phase phase) {
    // One status per phase, in the order statusFor indexes them: creating, starting, running,
    // stopped.
    static constexpr pb::WorkspaceStatus kByPhase[4] = {
        pb::WORKSPACE_STATUS_CREATING, pb::WORKSPACE_STATUS_STARTING, pb::WORKSPACE_STATUS_RUNNING,
        pb::WORKSPACE_STATUS_STOPPED};
    return statusFor(phase, kByPhase);
}

std::optional<CodeLanguage> codeLanguage(int language) {
    // A language missing from this table gives no toolchain. CreateWorkspace turns that into
    // "language is required", so LANGUAGE_UNSPECIFIED cannot be stored.
    static constexpr std::pair<int, CodeLanguage> kToolchains[] = {
        {pb::LANGUAGE_PYTHON, CodeLanguage::Python},
        {pb::LANGUAGE_NODEJS, CodeLanguage::Node},
        {pb::LANGUAGE_GO, CodeLanguage::Go},
        {pb::LANGUAGE_RUST, CodeLanguage::Rust},
        {pb::LANGUAGE_JAVA, CodeLanguage::Java},
        {pb::LANGUAGE_WORKSPACE, CodeLanguage::Bash},  // a general-purpose environment: its shell
    };
    return toolchainOf(kToolchains, language);
}

// Where an exposed port would be reached. Recorded and reported; the emulator does not serve it.
std::string portURL(const Settings& settings, const std::string& id, int32_t port) {
    return fmt::format("{}/ports/{}/{}/", settings.publicBaseURL, id, port);
}
std::string portHost(const std::string& id, int32_t port) {
    // The port comes first, so port 8080 gives "8080-" followed by the short id and
    // ".workspace.localhost".
    return fmt::format("{}-{}.workspace.localhost", port, shortID(id));
}

// A relative path inside the workspace; nothing that climbs out or starts at the root.
std::optional<std::filesystem::path> insideDir(const std::filesystem::path& dir,
                                               const std::string& rel) {
    // An empty working_dir means the workspace directory itself.
    if (rel.empty()) return dir;
    std::filesystem::path p(rel);
    // A NUL byte is refused because the OS would cut the path short at that point.
    if (p.is_absolute() || rel.find('\0') != std::string::npos) return std::nullopt;
    // Any ".." component is refused, even where the path stays inside, as in "a/../b". A path like
    // "a/./b" passes.
    for (const auto& part : p)
        if (part == "..") return std::nullopt;
    return dir / p;
}

}  // namespace

struct WorkspaceService::Row : ComputeRecord {
    std::string githubRepo, githubBranch;
    bool requireGPU = false;
    int64_t executionCount = 0;
    int64_t createdAt = 0, updatedAt = 0;

    // readShared consumes the shared columns first. The workspace's own columns follow at
    // kOwnColumn, in kKind's order.
    static Row from(const SqlRow& r) {
        Row w;
        w.readShared(r);
        constexpr std::size_t own = kOwnColumn;
        w.githubRepo = r.text(own);
        w.githubBranch = r.text(own + 1);
        w.requireGPU = r.integer(own + 2) != 0;
        w.executionCount = r.integer(own + 3);
        w.createdAt = r.integer(own + 4);
        w.updatedAt = r.integer(own + 5);
        return w;
    }
};

Result<std::unique_ptr<WorkspaceService>> WorkspaceService::open(Store& store,
                                                                 const Settings& settings,
                                                                 Sandbox& sandbox) {
    return openWith(store, settings, sandbox, "workspaces", kMigrations);
}

WorkspaceService::WorkspaceService(Store& store, const Settings& settings, Sandbox& sandbox)
    : ComputeService(store, settings, sandbox, kKind) {}

// The backend is always reported as Kubernetes. The pod and volume names come from the short id,
// as "ws-<short>" and "ws-<short>-data". A failed port query fails the whole description rather
// than returning it without ports.
Result<pb::Workspace> WorkspaceService::describe(const Row& row) {
    pb::Workspace w;
    fillShared(store_, row, w);
    w.set_status(statusOf(row.phase(settings_)));
    w.set_backend(pb::BACKEND_KUBERNETES);
    w.set_pod_name("ws-" + shortID(row.id));
    w.set_pvc_name("ws-" + shortID(row.id) + "-data");
    auto ports = store_.query(
        "SELECT port FROM workspace_ports WHERE workspace_id = ? ORDER BY port", {row.id});
    if (!ports) return internalFail(ports.error());
    // Ports come back in ascending order, each with the external URL the emulator records but does
    // not serve.
    for (const auto& p : *ports) {
        auto* m = w.add_port_mappings();
        auto port = static_cast<int32_t>(p.integer(0));
        fillPortMapping(*m, port);
        m->set_external_url(portURL(settings_, row.id, port));
    }
    w.set_github_repo(row.githubRepo);
    w.set_github_branch(row.githubBranch);
    w.set_require_gpu(row.requireGPU);
    setTimestamp(w.mutable_created_at(), row.createdAt);
    setTimestamp(w.mutable_updated_at(), row.updatedAt);
    w.set_execution_count(row.executionCount);
    return w;
}

Result<pb::CreateWorkspaceResponse> WorkspaceService::CreateWorkspace(
    Ctx& ctx, const pb::CreateWorkspaceRequest& request) {
    // An empty owner_id means the caller. Any other value must equal the caller's id.
    if (!request.owner_id().empty() && request.owner_id() != ctx.userID)
        return rpcFail(connect::kPermissionDenied, "cannot create workspaces for another user");
    if (!codeLanguage(request.language()))
        return rpcFail(connect::kInvalidArgument, "language is required");
    // Name and project checks run only after the language check, and their errors are passed on
    // unchanged.
    if (auto r = checkNewResource(store_, ctx.userID, request.name(), request.project_id()); !r)
        return std::unexpected(r.error());

    // The shared columns come from newCompute. Only the three workspace columns the request sets
    // are added here; execution_count starts at its default.
    auto id = resources_.create(
        newCompute(ctx.userID, request), "github_repo, github_branch, require_gpu",
        {request.github_repo(), request.github_branch(), request.require_gpu()});
    if (!id) return std::unexpected(id.error());
    // The new row is read back, so the response looks exactly like a GetWorkspace reply.
    return describedIn(ctx.userID, *id, &pb::CreateWorkspaceResponse::mutable_workspace);
}

Result<pb::GetWorkspaceResponse> WorkspaceService::GetWorkspace(
    Ctx& ctx, const pb::GetWorkspaceRequest& request) {
    return describedIn(ctx.userID, request.id(), &pb::GetWorkspaceResponse::mutable_workspace);
}

Result<pb::ListWorkspacesResponse> WorkspaceService::ListWorkspaces(
    Ctx& ctx, const pb::ListWorkspacesRequest& request) {
    // owner_id cannot widen the view: a caller only ever lists their own workspaces.
    auto rows = resources_.ownedRows(ctx.userID, request.project_id());
    if (!rows) return std::unexpected(rows.error());
    std::vector<pb::Workspace> matching;
    for (const auto& r : *rows) {
        // Filtering happens after describe because status is derived on each read, not taken from
        // a column. A single failed description fails the whole list.
        auto ws = describe(Row::from(r));
        if (!ws) return std::unexpected(ws.error());
        if (request.language() != pb::LANGUAGE_UNSPECIFIED && ws->language() != request.language())
            continue;
        if (!request.statuses().empty() &&
            std::find(request.statuses().begin(), request.statuses().end(), ws->status()) ==
                request.statuses().end())
            continue;
        matching.push_back(std::move(*ws));
    }
    // The page token is a plain decimal offset. For unsigned values from_chars rejects "-1", and
    // the end check rejects trailing text such as "3x".
    std::size_t offset = 0;
    if (!request.page().page_token().empty()) {
        const std::string& t = request.page().page_token();
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), offset);
        if (ec != std::errc() || p != t.data() + t.size())
            return rpcFail(connect::kInvalidArgument, "invalid page_token");
    }
    // A page_size of zero or below returns every match from the offset on.
    std::size_t size = request.page().page_size() > 0
                           ? static_cast<std::size_t>(request.page().page_size())
                           : matching.size();
    pb::ListWorkspacesResponse resp;
    for (std::size_t i = offset; i < matching.size() && i < offset + size; ++i)
        *resp.add_workspaces() = std::move(matching[i]);
    // For example, with 5 matches and page_size 2: no token returns items 0 and 1 with token "2".
    // Token "4" returns item 4 and, since 6 is not below 5, no next token. An offset past the end
    // gives an empty page.
    if (offset + size < matching.size())
        resp.mutable_page()->set_next_page_token(std::to_string(offset + size));
    // total_count counts every match after filtering, not just this page.
    resp.mutable_page()->set_total_count(static_cast<int32_t>(matching.size()));
    return resp;
}

Result<google::protobuf::Empty> WorkspaceService::DeleteWorkspace(
    Ctx& ctx, const pb::DeleteWorkspaceRequest& request) {
    auto row = resources_.ownedAs<Row>(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    Phase phase = row->phase(settings_);
    // The phase comes from the row and the current settings. The error message names that phase
    // through phaseWord.
    if (phase != Phase::Stopped && !request.force())
        return rpcFail(connect::kFailedPrecondition,
                       fmt::format("workspace is {}; stop it first or delete it with force",
                                   phaseWord(phase)));
    if (auto r = resources_.remove(ctx.userID, row->id); !r) return std::unexpected(r.error());
    return google::protobuf::Empty{};
}

Result<pb::StartWorkspaceResponse> WorkspaceService::StartWorkspace(
    Ctx& ctx, const pb::StartWorkspaceRequest& request) {
    return startOwned(ctx.userID, request.id(), &pb::StartWorkspaceResponse::mutable_workspace);
}

Result<pb::StopWorkspaceResponse> WorkspaceService::StopWorkspace(
    Ctx& ctx, const pb::StopWorkspaceRequest& request) {
    // The grace period is clamped, so 90 becomes 30 seconds and -5 becomes 0.
    auto grace = std::chrono::seconds(std::clamp(request.timeout_seconds(), 0, 30));
    return stopOwned(ctx.userID, request.id(), grace,
                     &pb::StopWorkspaceResponse::mutable_workspace);
}

Result<CodeRun> WorkspaceService::prepareRun(const Ctx& ctx, const pb::ExecutionRequest& request) {
    auto row = resources_.ownedAs<Row>(ctx.userID, request.workspace_id());
    if (!row) return std::unexpected(row.error());
    // runIn receives the toolchain looked up from the stored language, and its errors are returned
    // unchanged.
    auto run = resources_.runIn(*row, codeLanguage(row->language), request.code());
    if (!run) return run;
    // working_dir is resolved against the run's home directory, never the emulator's own working
    // directory.
    auto workDir = insideDir(run->home, request.working_dir());
    if (!workDir)
        return rpcFail(connect::kInvalidArgument,
                       "working_dir must be a relative path inside the workspace");
    run->workDir = *workDir;
    run->stdinData = request.stdin();
    // Environment variables are copied from the request map. The timeout is derived from the
    // requested seconds by runTimeout.
    run->env = {request.env_vars().begin(), request.env_vars().end()};
    run->timeout = runTimeout(request.timeout_seconds());
    return run;
}

void WorkspaceService::recordExecution(const std::string& id) {
    (void)store_.exec(
        "UPDATE workspaces SET execution_count = execution_count + 1, updated_at = ? WHERE id = ?",
        {unixMicros(settings_.now()), id});
}

namespace {

// The result fields every run fills the same way.
void fillResult(pb::ExecutionResult& r, const CodeOutcome& o,
                std::chrono::system_clock::time_point started) {
    // Each result gets a fresh id that is not stored anywhere.
    r.set_execution_id(newUUID());
    r.set_exit_code(reportedExitCode(o));
    r.set_duration_ms(o.duration.count());
    r.set_timed_out(o.timedOut);
    // executed_at is the time the run started, not when it ended.
    setTimestamp(r.mutable_executed_at(), unixMicros(started));
}

}  // namespace

Result<pb::ExecutionResult> WorkspaceService::Execute(Ctx& ctx,
                                                      const pb::ExecutionRequest& request) {
    auto run = prepareRun(ctx, request);
    if (!run) return std::unexpected(run.error());
    CapturedOutput captured;
    // started is taken before the run, so it matches the executed_at that fillResult reports.
    auto started = settings_.now();
    auto outcome = resources_.runCaptured(*run, captured);
    if (!outcome) return std::unexpected(outcome.error());
    // Runs that timed out are counted too. Only a run that produced no outcome skips the count.
    recordExecution(run->tag);
    pb::ExecutionResult result;
    fillResult(result, *outcome, started);
    result.set_stdout(std::move(captured.out));
    result.set_stderr(std::move(captured.err));
    return result;
}

Result<void> WorkspaceService::StreamExecute(
    Ctx& ctx, const pb::StreamExecutionRequest& request,
    connect::StreamWriter<pb::StreamExecutionResponse>& stream) {
    auto run = prepareRun(ctx, request.request());
    if (!run) return std::unexpected(run.error());
    // Each output piece is stamped with the time it is sent, and the stream's send result is
    // handed back to the caller.
    auto send = [&](pb::OutputType type, std::string_view data) {
        pb::StreamExecutionResponse msg;
        auto* o = msg.mutable_output();
        o->set_type(type);
        o->set_data(std::string(data));
        setTimestamp(o->mutable_timestamp(), unixMicros(settings_.now()));
        return stream.send(msg);
    };
    auto started = settings_.now();
    auto outcome = resources_.run(*run, [&](OutputStream which, std::string_view piece) {
        return send(which == OutputStream::Stdout ? pb::OUTPUT_TYPE_STDOUT : pb::OUTPUT_TYPE_STDERR,
                    piece);
    });
    if (!outcome) return std::unexpected(outcome.error());
    recordExecution(run->tag);
    // A timeout is reported as a system output message before the final result, and a failed send
    // of that note ends the call with its error.
    if (outcome->timedOut)
        if (auto r = send(pb::OUTPUT_TYPE_SYSTEM, timeoutNote(run->timeout)); !r) return r;
    pb::StreamExecutionResponse last;
    // The final message carries only the result fields; stdout and stderr have already gone out as
    // pieces.
    fillResult(*last.mutable_result(), *outcome, started);
    return stream.send(last);
}

Result<pb::GetWorkspaceStatusResponse> WorkspaceService::GetWorkspaceStatus(
    Ctx& ctx, const pb::GetWorkspaceStatusRequest& request) {
    // This gives the status alone, without the port query and message building that describe does.
    auto row = resources_.ownedAs<Row>(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    pb::GetWorkspaceStatusResponse resp;
    resp.set_id(row->id);
    resp.set_status(statusOf(row->phase(settings_)));
    return resp;
}

Result<pb::SyncWorkspaceStatusResponse> WorkspaceService::SyncWorkspaceStatus(
    Ctx& ctx, const pb::SyncWorkspaceStatusRequest& request) {
    // The status is worked out afresh on every read, so there is never anything to catch up.
    return describedIn(ctx.userID, request.id(),
                       &pb::SyncWorkspaceStatusResponse::mutable_workspace);
}

Result<pb::ExposePortResponse> WorkspaceService::ExposePort(Ctx& ctx,
                                                            const pb::ExposePortRequest& request) {
    auto row = resources_.ownedAs<Row>(ctx.userID, request.workspace_id());
    if (!row) return std::unexpected(row.error());
    // The port range is checked before anything is written.
    if (auto r = checkPort(request.port()); !r) return std::unexpected(r.error());
    // Exposing a port again changes only its public flag. created_at keeps the time of the first
    // exposure.
    auto r = store_.exec(
        "INSERT INTO workspace_ports (workspace_id, port, public, created_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (workspace_id, port) DO UPDATE SET public = excluded.public",
        {row->id, request.port(), request.public_(), unixMicros(settings_.now())});
    if (!r) return internalFail(r.error());
    pb::ExposePortResponse resp;
    resp.set_port(request.port());
    resp.set_url(portURL(settings_, row->id, request.port()));
    resp.set_hostname(portHost(row->id, request.port()));
    return resp;
}

Result<pb::UnexposePortResponse> WorkspaceService::UnexposePort(
    Ctx& ctx, const pb::UnexposePortRequest& request) {
    auto row = resources_.ownedAs<Row>(ctx.userID, request.workspace_id());
    if (!row) return std::unexpected(row.error());
    // Removal goes through the shared helper, which is given the port table and its key column.
    if (auto r = resources_.removePort("workspace_ports", "workspace_id", row->id, request.port());
        !r)
        return std::unexpected(r.error());
    pb::UnexposePortResponse resp;
    resp.set_success(true);
    return resp;
}

Result<pb::ListExposedPortsResponse> WorkspaceService::ListExposedPorts(
    Ctx& ctx, const pb::ListExposedPortsRequest& request) {
    auto row = resources_.ownedAs<Row>(ctx.userID, request.workspace_id());
    if (!row) return std::unexpected(row.error());
    // This is the same ordered query describe uses, so both list the ports in the same ascending
    // order.
    auto ports = store_.query(
        "SELECT port FROM workspace_ports WHERE workspace_id = ? ORDER BY port", {row->id});
    if (!ports) return internalFail(ports.error());
    pb::ListExposedPortsResponse resp;
    for (const auto& p : *ports) {
        auto port = static_cast<int32_t>(p.integer(0));
        auto* e = resp.add_ports();
        e->set_port(port);
        e->set_url(portURL(settings_, row->id, port));
        e->set_hostname(portHost(row->id, port));
    }
    return resp;
}

}  // namespace vesk::emulator
