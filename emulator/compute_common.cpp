/*
 * Helpers and the ComputeResources class shared by the workspace and container services. A
 * resource's phase is not stored: it comes from its state, its restarted flag and a ready time
 * compared with the settings' clock. Creating a resource makes its owner-only directory first and
 * then inserts its row; removing or stopping ends its tagged code runs before the row changes.
 * Contract messages round-trip through TEXT columns as lowercase hex, and row reads depend on the
 * column order of kComputeColumns.
 */
#include "emulator/compute_common.h"

#include <sys/stat.h>

#include <charconv>

#include <fmt/format.h>

#include "emulator/jwt.h"
#include "emulator/project_service.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {

namespace fs = std::filesystem;

// For example, a resource created with readyAt = now + provisioning delay reads Creating until the
// clock passes that time (Starting instead if it was restarted), then Running; a "stopped" state
// wins whatever the time.
Phase phaseOf(std::string_view state, bool restarted, int64_t readyAtMicros,
              const Settings& settings) {
    if (state == "stopped") return Phase::Stopped;
    if (unixMicros(settings.now()) < readyAtMicros)
        return restarted ? Phase::Starting : Phase::Creating;
    return Phase::Running;
}

std::string_view phaseWord(Phase phase) {
    // The order of the words must match the Phase enum, since the phase's numeric value indexes
    // this array.
    static constexpr std::string_view kWords[4] = {"creating", "starting", "running", "stopped"};
    return kWords[static_cast<int>(phase)];
}

int64_t readyAt(const Settings& settings) {
    // Microseconds since the Unix epoch, the same unit phaseOf compares against.
    return unixMicros(settings.now() + settings.provisioningDelay);
}

std::optional<CodeLanguage> toolchainOf(std::span<const std::pair<int, CodeLanguage>> table,
                                        int language) {
    // A linear scan; the first entry whose number matches wins.
    for (const auto& [number, toolchain] : table)
        if (number == language) return toolchain;
    return std::nullopt;
}

std::chrono::seconds runTimeout(int32_t requestedSeconds, int32_t fallbackSeconds) {
    constexpr int32_t kMax = 3600;
    // For example, requested 0 with fallback 0 gives 30 s, requested 7200 gives 3600 s, and a
    // negative request falls back like zero.
    int32_t s = requestedSeconds > 0 ? requestedSeconds : fallbackSeconds;
    if (s <= 0) s = 30;
    return std::chrono::seconds(std::min(s, kMax));
}

fs::path resourceDir(const Settings& settings, std::string_view kind, std::string_view id) {
    return fs::path(settings.dataDir) / kind / id;
}

Result<void> makeResourceDir(const fs::path& dir) {
    std::error_code ec;
    // Parents are made with default permissions; only the resource's own directory gets the
    // owner-only mode, set at creation by mkdir.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return failf("create {}: {}", dir.parent_path().string(), ec.message());
    // An existing directory is accepted as it is, so a repeated create does not fail here.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return failf("create {}: {}", dir.string(), errnoText(errno));
    return {};
}

void removeResourceDir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);  // links inside are removed, never followed
}

std::optional<std::string> hexBytes(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        // High nibble first, so byte 0xA5 becomes "a5".
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

bool loadHexInto(const SqlValue& column, std::string& bytes) {
    if (column.isNull()) return false;
    const std::string& s = column.text();
    bytes.clear();
    // Reads two hex digits per byte, the inverse of hexBytes.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        unsigned v = 0;
        std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        bytes.push_back(static_cast<char>(v));
    }
    return true;
}

std::string statusWord(std::string_view valueName) {
    auto us = valueName.rfind('_');
    // For example, "STATUS_RUNNING" gives "running"; a name with no underscore is only
    // lower-cased.
    std::string word(us == std::string_view::npos ? valueName : valueName.substr(us + 1));
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word;
}

fs::path scratchDir(const Settings& settings) {
    // Falls back to /tmp when no data directory is set.
    return fs::path(settings.dataDir.empty() ? "/tmp" : settings.dataDir) / "exec-scratch";
}

Result<void> checkNewResource(Store& store, const std::string& userID, const std::string& name,
                              const std::string& projectID) {
    // Checks run in this order, so a request missing both name and project reports the name.
    if (name.empty()) return rpcFail(connect::kInvalidArgument, "name is required");
    if (name.size() > 128)
        return rpcFail(connect::kInvalidArgument, "name is longer than 128 bytes");
    if (projectID.empty()) return rpcFail(connect::kInvalidArgument, "project_id is required");
    auto owned = projectOwnedBy(store, projectID, userID);
    if (!owned) return internalFail(owned.error());
    // A project owned by someone else answers the same not_found as a missing one.
    if (!*owned) return rpcFail(connect::kNotFound, "project not found: " + projectID);
    return {};
}

Result<void> checkPort(int32_t port) {
    if (port >= 1 && port <= 65535) return {};
    return rpcFail(connect::kInvalidArgument,
                   fmt::format("invalid port {}: must be between 1 and 65535", port));
}

std::string projectNamespace(Store& store, std::string_view projectID) {
    auto row = store.queryOne("SELECT namespace FROM projects WHERE id = ?", {projectID});
    // Both a failed query and an unknown project give "".
    if (!row || !*row) return "";
    return (**row).text(0);
}

void ComputeRecord::readShared(const SqlRow& r) {
    // Indices 0 to 9 follow the order of kComputeColumns; changing that list means changing these
    // reads.
    id = r.text(0);
    ownerID = r.text(1);
    projectID = r.text(2);
    name = r.text(3);
    language = static_cast<int>(r.integer(4));
    state = r.text(5);
    restarted = r.integer(6) != 0;
    readyAt = r.integer(7);
    limits = r[8];
    network = r[9];
}

std::string ComputeResources::columns() const {
    return fmt::format("{}, {}", kComputeColumns, kind_.ownColumns);
}

Result<SqlRow> ComputeResources::owned(const std::string& userID, const std::string& id) {
    if (id.empty())
        return rpcFail(connect::kInvalidArgument, fmt::format("{} id is required", kind_.noun));
    auto row = store_.queryOne(
        fmt::format("SELECT {} FROM {} WHERE id = ? AND owner_id = ?", columns(), kind_.table),
        {id, userID});
    if (!row) return internalFail(row.error());
    if (!*row) return rpcFail(connect::kNotFound, fmt::format("{} not found: {}", kind_.noun, id));
    return std::move(**row);
}

Result<std::vector<SqlRow>> ComputeResources::ownedRows(const std::string& userID,
                                                        const std::string& projectID) {
    // An empty projectID makes "? = ''" true and matches every project, which is why projectID is
    // bound twice; ordering by id breaks ties in created_at.
    auto rows = store_.query(fmt::format("SELECT {} FROM {} WHERE owner_id = ? AND "
                                         "(? = '' OR project_id = ?) ORDER BY created_at, id",
                                         columns(), kind_.table),
                             {userID, projectID, projectID});
    if (!rows) return internalFail(rows.error());
    return std::move(*rows);
}

Result<int> ComputeResources::countInProject(std::string_view projectID) {
    auto row = store_.queryOne(
        fmt::format("SELECT COUNT(*) FROM {} WHERE project_id = ?", kind_.table), {projectID});
    if (!row) return std::unexpected(row.error());
    // COUNT(*) always yields one row, so the row is read without a presence check.
    return static_cast<int>((**row).integer(0));
}

Result<ComputeAccess> ComputeResources::accessFor(const std::string& userID,
                                                  const std::string& id) {
    auto row = owned(userID, id);
    if (!row) return std::unexpected(row.error());
    ComputeRecord r;
    r.readShared(*row);
    // Uses owned, so missing or foreign IDs give the same errors as the other calls.
    return ComputeAccess{dir(r.id), internet(r), r.phase(settings_)};
}

Result<std::string> ComputeResources::create(const NewCompute& shared, std::string_view columns,
                                             SqlParams values) {
    std::string id = newUUID();
    int64_t now = unixMicros(settings_.now());
    // These eight values follow the first eight column names of the INSERT below; the kind's own
    // values come next and the two timestamps last.
    std::vector<SqlValue> row = {id,
                                 shared.ownerID,
                                 shared.projectID,
                                 shared.name,
                                 shared.language,
                                 readyAt(settings_),
                                 shared.limits,
                                 shared.network};
    row.insert(row.end(), values.begin(), values.end());
    row.insert(row.end(), {now, now});
    std::string placeholders = "?";
    // One placeholder per value: with two own values, 8 + 2 + 2 gives twelve.
    for (std::size_t i = 1; i < row.size(); ++i)
        placeholders += ", ?";
    auto where = dir(id);
    // The directory exists before the row, so a stored row always has its directory.
    if (auto r = makeResourceDir(where); !r) return internalFail(r.error());
    auto inserted = store_.exec(
        fmt::format("INSERT INTO {} (id, owner_id, project_id, name, language, ready_at, "
                    "resource_limits, network_config, {}, created_at, updated_at) VALUES ({})",
                    kind_.table, columns, placeholders),
        std::span<const SqlValue>(row));
    if (inserted) return id;
    removeResourceDir(where);
    // A constraint failure is reported as a name clash in the project.
    if (inserted.error().kind() == kConstraintError)
        return rpcFail(connect::kAlreadyExists,
                       fmt::format("a {} named \"{}\" already exists in this project", kind_.noun,
                                   shared.name));
    return internalFail(inserted.error());
}

Result<void> ComputeResources::start(const std::string& id) {
    // The state condition makes this a no-op for a resource that is not stopped, so its ready time
    // is not pushed back.
    auto r = store_.exec(fmt::format("UPDATE {} SET state = 'active', restarted = 1, ready_at = ?, "
                                     "updated_at = ? WHERE id = ? AND state = 'stopped'",
                                     kind_.table),
                         {readyAt(settings_), unixMicros(settings_.now()), id});
    if (!r) return internalFail(r.error());
    return {};
}

Result<void> ComputeResources::stop(const ComputeRecord& row, std::chrono::milliseconds grace) {
    if (row.state == "stopped") return {};
    // Runs are ended before the row says stopped, so no run outlives the stop in the stored state.
    runner_.terminate(row.id, grace);
    auto r = store_.exec(
        fmt::format("UPDATE {} SET state = 'stopped', updated_at = ? WHERE id = ?", kind_.table),
        {unixMicros(settings_.now()), row.id});
    if (!r) return internalFail(r.error());
    return {};
}

Result<void> ComputeResources::remove(const std::string& userID, const std::string& id) {
    // Zero grace: runs are killed at once before the row and directory go.
    runner_.terminate(id, std::chrono::milliseconds(0));
    auto deleted = store_.exec(
        fmt::format("DELETE FROM {} WHERE id = ? AND owner_id = ?", kind_.table), {id, userID});
    if (!deleted) return internalFail(deleted.error());
    removeResourceDir(dir(id));
    return {};
}

Result<CodeRun> ComputeResources::runIn(const ComputeRecord& row,
                                        std::optional<CodeLanguage> language,
                                        const std::string& code) const {
    Phase phase = row.phase(settings_);
    // The phase is checked before the language, so a resource that is not running reports that
    // first.
    if (phase != Phase::Running)
        return rpcFail(connect::kFailedPrecondition,
                       fmt::format("{} is not running (status: {})", kind_.noun, phaseWord(phase)));
    if (!language)
        return rpcFail(connect::kFailedPrecondition,
                       fmt::format("the {} has no language to run code", kind_.noun));
    CodeRun run;
    run.language = *language;
    run.code = code;
    // Runs start in the resource's own directory; callers may move workDir inside it.
    run.home = run.workDir = dir(row.id);
    run.internet = internet(row);
    run.tag = row.id;
    return run;
}

Result<CodeOutcome> ComputeResources::runCaptured(const CodeRun& run, CapturedOutput& captured) {
    auto outcome = runner_.run(run, captured.sink());
    // The note is added only when the run returned an outcome and it timed out.
    if (outcome && outcome->timedOut) captured.err += timeoutNote(run.timeout);
    return outcome;
}

Result<void> ComputeResources::removePort(std::string_view table, std::string_view column,
                                          const std::string& id, int32_t port) {
    auto n = store_.exec(fmt::format("DELETE FROM {} WHERE {} = ? AND port = ?", table, column),
                         {id, port});
    if (!n) return internalFail(n.error());
    // exec yields the affected row count; zero means that port was not recorded for this resource.
    if (*n == 0) return rpcFail(connect::kNotFound, fmt::format("port {} is not exposed", port));
    return {};
}

}  // namespace vesk::emulator
