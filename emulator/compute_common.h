// What the workspace and container services share: the lifecycle of a resource, its row and
// directory, its code runs and exposed ports, how long code may run, keeping contract messages
// in the state, and the calls both answer the same way (ComputeService).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "emulator/code_runner.h"
#include "emulator/platform.h"
#include "emulator/rpc_util.h"
#include "emulator/store.h"
#include "internal/util/error.h"

namespace vesk::emulator {

// The phases a workspace or container goes through, in the platform's own terms; each service
// maps them onto its contract's status numbers.
enum class Phase { Creating, Starting, Running, Stopped };

// A stored resource's phase: "stopped" stays stopped; otherwise it is creating (or starting,
// after a start) until `readyAt`, then running.
Phase phaseOf(std::string_view state, bool restarted, int64_t readyAtMicros,
              const Settings& settings);

// The word users see for a phase: "creating", "starting", "running" or "stopped", as the
// contracts' status names end.
std::string_view phaseWord(Phase phase);

// The time a resource becomes ready when made or started now.
int64_t readyAt(const Settings& settings);

// The toolchain that runs code of a contract's `language`, from the kind's table of them;
// nullopt for a language that cannot run code (or none).
std::optional<CodeLanguage> toolchainOf(std::span<const std::pair<int, CodeLanguage>> table,
                                        int language);

// Time limits of code runs: 30 s when none is asked for, at most an hour.
std::chrono::seconds runTimeout(int32_t requestedSeconds, int32_t fallbackSeconds = 30);

// <dataDir>/<kind>/<id>: named only by the platform's own ID, never by user text.
std::filesystem::path resourceDir(const Settings& settings, std::string_view kind,
                                  std::string_view id);
// Creates it (owner-only).
Result<void> makeResourceDir(const std::filesystem::path& dir);
void removeResourceDir(const std::filesystem::path& dir);

// A contract message kept in a TEXT column (hex of its bytes; NULL when absent).
std::optional<std::string> hexBytes(const std::string& bytes);
template <typename Message>
std::optional<std::string> storedMessage(bool present, const Message& m) {
    if (!present) return std::nullopt;
    return hexBytes(m.SerializeAsString());
}
// Parses what storedMessage wrote into `out`; false when the column is NULL.
bool loadHexInto(const SqlValue& column, std::string& bytes);
template <typename Message>
bool loadMessage(const SqlValue& column, Message* out) {
    std::string bytes;
    if (!loadHexInto(column, bytes)) return false;
    return out->ParseFromString(bytes);
}

// The status word of a contract value name: its last "_"-separated piece, lower-cased.
std::string statusWord(std::string_view valueName);

// Indexed by Phase: the contract's status number for each phase.
template <typename Status>
Status statusFor(Phase phase, const Status (&byPhase)[4]) {
    return byPhase[static_cast<int>(phase)];
}

// Where code files wait while they run.
std::filesystem::path scratchDir(const Settings& settings);

// The checks every new workspace or container passes: a name (at most 128 bytes) and a project
// of the caller's.
Result<void> checkNewResource(Store& store, const std::string& userID, const std::string& name,
                              const std::string& projectID);

// A port a user may expose: 1 to 65535 (invalid_argument for any other).
Result<void> checkPort(int32_t port);

// A port mapping reached by the same number inside and out, over TCP.
template <typename Mapping>
void fillPortMapping(Mapping& m, int32_t port) {
    m.set_container_port(port);
    m.set_host_port(port);
    m.set_protocol("tcp");
}

// The short form of an ID used in generated names ("ws-1a2b3c4d").
inline std::string shortID(std::string_view id) {
    return std::string(id.substr(0, 8));
}

// The project's namespace, or "" when it has none.
std::string projectNamespace(Store& store, std::string_view projectID);

// One kind of compute resource as its service keeps it.
struct ComputeKind {
    std::string_view table;  // "workspaces"; also the directory its resources' directories are in
    std::string_view noun;   // "workspace", as messages name it
    std::string_view ownColumns;  // what the service reads of a row after kComputeColumns
    // Whether a stored network configuration (NULL: none was given) lets code reach the internet.
    bool (*internet)(const SqlValue& networkConfig);
};

// The columns every workspace and container row starts with.
inline constexpr std::string_view kComputeColumns =
    "id, owner_id, project_id, name, language, state, restarted, ready_at, resource_limits, "
    "network_config";

// What kComputeColumns hold.
struct ComputeRecord {
    static constexpr std::size_t kOwnColumn = 10;  // the index of a kind's first own column

    std::string id, ownerID, projectID, name;
    int language = 0;
    std::string state;
    bool restarted = false;
    int64_t readyAt = 0;
    SqlValue limits, network;

    // Reads the first kOwnColumn columns of `r`.
    void readShared(const SqlRow& r);
    Phase phase(const Settings& settings) const {
        return phaseOf(state, restarted, readyAt, settings);
    }
};

// The shared columns of a new workspace or container.
struct NewCompute {
    std::string ownerID, projectID, name;
    int language = 0;
    std::optional<std::string> limits, network;  // as storedMessage keeps them
};

// What a create request (CreateWorkspaceRequest, CreateContainerRequest) gives them.
template <typename Request>
NewCompute newCompute(const std::string& ownerID, const Request& r) {
    return {ownerID,
            r.project_id(),
            r.name(),
            static_cast<int>(r.language()),
            storedMessage(r.has_resource_limits(), r.resource_limits()),
            storedMessage(r.has_network_config(), r.network_config())};
}

// What the terminal and SSH endpoints need to know of a workspace or container.
struct ComputeAccess {
    std::filesystem::path directory;
    bool internet = false;
    Phase phase = Phase::Creating;
};

// The fields of a Workspace or Container message that the shared columns give; the service
// sets the status and what is its own.
template <typename Message>
void fillShared(Store& store, const ComputeRecord& row, Message& m) {
    m.set_id(row.id);
    m.set_owner_id(row.ownerID);
    m.set_project_id(row.projectID);
    m.set_name(row.name);
    // Each contract has its own Language enum.
    m.set_language(static_cast<std::remove_cvref_t<decltype(m.language())>>(row.language));
    if (!loadMessage(row.limits, m.mutable_resource_limits())) m.clear_resource_limits();
    if (!loadMessage(row.network, m.mutable_network_config())) m.clear_network_config();
    m.set_pod_namespace(projectNamespace(store, row.projectID));
}

// `message` as the field of a reply that `field` gives (mutable_workspace, mutable_container).
template <typename Response, typename Message>
Result<Response> replyWith(Result<Message> message, Message* (Response::*field)()) {
    if (!message) return std::unexpected(message.error());
    Response resp;
    *(resp.*field)() = std::move(*message);
    return resp;
}

// The resources of one kind: their rows, their directories under the data directory and the
// code that runs in them (tagged with their IDs, so that stopping a resource ends its runs).
class ComputeResources {
  public:
    ComputeResources(Store& store, const Settings& settings, Sandbox& sandbox, ComputeKind kind)
        : store_(store),
          settings_(settings),
          kind_(kind),
          runner_(scratchDir(settings), &sandbox) {}
    ~ComputeResources() { endRuns(); }

    // Ends every code run in progress and refuses new ones.
    void endRuns() { runner_.killAll(); }

    // The caller's row `id`: invalid_argument without an ID, not_found for a resource that is
    // missing or another user's (so that IDs cannot be probed).
    Result<SqlRow> owned(const std::string& userID, const std::string& id);
    // The same, read by the service's `Row::from`.
    template <typename Row>
    Result<Row> ownedAs(const std::string& userID, const std::string& id) {
        auto row = owned(userID, id);
        if (!row) return std::unexpected(row.error());
        return Row::from(*row);
    }
    // The caller's rows, oldest first; only those of `projectID` unless it is empty.
    Result<std::vector<SqlRow>> ownedRows(const std::string& userID, const std::string& projectID);
    std::filesystem::path dir(const std::string& id) const {
        return resourceDir(settings_, kind_.table, id);
    }
    Result<int> countInProject(std::string_view projectID);
    Result<ComputeAccess> accessFor(const std::string& userID, const std::string& id);
    bool internet(const ComputeRecord& row) const { return kind_.internet(row.network); }

    // Makes a new resource: its directory, then its row of `shared` and the kind's own
    // `columns` (a fixed list, never user text) with their `values`. When the row cannot be
    // made the directory goes again, and a namesake in the project answers already_exists.
    // Returns the new ID.
    Result<std::string> create(const NewCompute& shared, std::string_view columns,
                               SqlParams values);
    // A stopped resource starts (and is "starting" until ready); any other is left as it is.
    Result<void> start(const std::string& id);
    // Ends the resource's code runs (killed after `grace`) and marks it stopped, unless it is
    // stopped already.
    Result<void> stop(const ComputeRecord& row, std::chrono::milliseconds grace);
    // Ends the resource's code runs at once, then removes its row and its directory.
    Result<void> remove(const std::string& userID, const std::string& id);

    // A run of `code` in `row`'s resource, which must be running and have a `language`: in its
    // directory, with its internet access, tagged with its ID. The caller adds the rest.
    Result<CodeRun> runIn(const ComputeRecord& row, std::optional<CodeLanguage> language,
                          const std::string& code) const;
    Result<CodeOutcome> run(const CodeRun& run, const OutputSink& sink) {
        return runner_.run(run, sink);
    }
    // Runs `run` to its end into `captured`; a run that timed out says so at the end of the
    // error output.
    Result<CodeOutcome> runCaptured(const CodeRun& run, CapturedOutput& captured);

    // Removes the exposed `port` of resource `id` from `table`, where `column` holds the
    // resource's ID; not_found when it is not exposed.
    Result<void> removePort(std::string_view table, std::string_view column, const std::string& id,
                            int32_t port);

  private:
    // "<kComputeColumns>, <the kind's own>", as rows are read.
    std::string columns() const;

    Store& store_;
    const Settings& settings_;
    ComputeKind kind_;
    CodeRunner runner_;
};

// The calls a workspace and a container service answer the same way. `Service` derives from it
// (and befriends it) with its `Row`, a ComputeRecord that Row::from reads, and its
// describe(const Row&), which gives the contract's `Message`.
template <typename Service, typename Message>
class ComputeService {
  public:
    // Ends every code run in progress and refuses new ones: the platform is stopping, and the
    // calls waiting on those runs must return.
    void endRuns() { resources_.endRuns(); }

    // For the terminal and SSH endpoints: the directory, internet access and phase of the
    // caller's resource `id` (not_found for one that is missing or another user's).
    Result<ComputeAccess> accessFor(const Identity& who, const std::string& id) {
        return resources_.accessFor(who.userID, id);
    }

    // How many resources of the kind a project holds (its share of the project's sandboxes).
    Result<int> countInProject(std::string_view projectID) {
        return resources_.countInProject(projectID);
    }

  protected:
    ComputeService(Store& store, const Settings& settings, Sandbox& sandbox, ComputeKind kind)
        : store_(store), settings_(settings), resources_(store, settings, sandbox, kind) {}

    // Brings the kind's tables up to date (after users and projects), then makes the service.
    static Result<std::unique_ptr<Service>> openWith(Store& store, const Settings& settings,
                                                     Sandbox& sandbox, std::string_view component,
                                                     std::span<const std::string_view> steps) {
        if (auto r = store.migrate(component, steps); !r) return std::unexpected(r.error());
        return std::unique_ptr<Service>(new Service(store, settings, sandbox));
    }

    Result<Message> describeByID(const std::string& userID, const std::string& id) {
        auto row = resources_.ownedAs<typename Service::Row>(userID, id);
        if (!row) return std::unexpected(row.error());
        return static_cast<Service&>(*this).describe(*row);
    }

    // The caller's resource `id`, described in the reply's `field` (mutable_workspace, ...).
    template <typename Response>
    Result<Response> describedIn(const std::string& userID, const std::string& id,
                                 Message* (Response::*field)()) {
        return replyWith(describeByID(userID, id), field);
    }

    // Starts the caller's resource `id` (see ComputeResources::start) and describes it.
    template <typename Response>
    Result<Response> startOwned(const std::string& userID, const std::string& id,
                                Message* (Response::*field)()) {
        auto row = resources_.ownedAs<typename Service::Row>(userID, id);
        if (!row) return std::unexpected(row.error());
        if (auto r = resources_.start(row->id); !r) return std::unexpected(r.error());
        return describedIn(userID, row->id, field);
    }

    // Stops the caller's resource `id`, its code killed after `grace`, and describes it.
    template <typename Response>
    Result<Response> stopOwned(const std::string& userID, const std::string& id,
                               std::chrono::milliseconds grace, Message* (Response::*field)()) {
        auto row = resources_.ownedAs<typename Service::Row>(userID, id);
        if (!row) return std::unexpected(row.error());
        if (auto r = resources_.stop(*row, grace); !r) return std::unexpected(r.error());
        return describedIn(userID, row->id, field);
    }

    Store& store_;
    const Settings& settings_;
    ComputeResources resources_;
};

}  // namespace vesk::emulator
