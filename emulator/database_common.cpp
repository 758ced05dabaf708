/*
 * Implements the steps the database services share over their Store tables. Each statement formats
 * the kind's table and column list into the SQL text, while values go in as bound parameters. A
 * record's status is derived at read time from its stored state, creation time and the
 * provisioning delay, which is why listing filters rows in memory rather than in SQL. Lookups are
 * confined to the caller's user ID, and engine directories sit under the data directory by record
 * ID.
 */
#include "emulator/database_common.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>

#include "emulator/project_service.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator::db {

namespace pb = ::database::v1;
namespace fs = std::filesystem;

namespace {

// The order must match the Col indexes in the header, id at 0 through secret at 11, with each
// kind's own columns following from kOwn.
constexpr std::string_view kSharedColumns =
    "id, owner_id, project_id, name, state, status_message, created_at, updated_at, "
    "started_at, stopped_at, port, secret";

// A requested page size of 0 means 100; larger requests are capped at 1000.
constexpr int kDefaultPageSize = 100;
constexpr int kMaxPageSize = 1000;

}  // namespace

std::string Kind::columns() const {
    return fmt::format("{}, {}", kSharedColumns, ownColumns);
}

// Counts bytes, not characters; bytes below 0x20 and DEL are rejected, while bytes from 0x80 up,
// as in UTF-8, pass.
std::optional<Error> checkName(std::string_view name) {
    if (name.empty()) return connect::rpcError(connect::kInvalidArgument, "name is required");
    if (name.size() > 63)
        return connect::rpcError(connect::kInvalidArgument, "name is longer than 63 bytes");
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return connect::rpcError(connect::kInvalidArgument, "name contains control characters");
    return std::nullopt;
}

std::optional<Error> checkLimits(const pb::ResourceLimits& r) {
    if (r.memory_mb() < 0 || r.storage_gb() < 0 || r.cpu_cores() < 0 || r.max_connections() < 0)
        return connect::rpcError(connect::kInvalidArgument, "resource limits must not be negative");
    return std::nullopt;
}

// Any state other than running or stopped reads as an error. A running record reads as creating
// until the delay after created_at: created at 1,000,000 µs with a 2 s delay, it reads as running
// from 3,000,000 µs on.
int statusOf(const Settings& settings, const SqlRow& row) {
    const std::string& state = row.text(kState);
    if (state == kStopped) return pb::DATABASE_STATUS_STOPPED;
    if (state != kRunning) return pb::DATABASE_STATUS_ERROR;
    auto delay = std::chrono::duration_cast<std::chrono::microseconds>(settings.provisioningDelay);
    if (nowMicros(settings) < row.integer(kCreated) + delay.count())
        return pb::DATABASE_STATUS_CREATING;
    return pb::DATABASE_STATUS_RUNNING;
}

Result<void> requireRunning(const Settings& settings, const SqlRow& row) {
    int status = statusOf(settings, row);
    if (status == pb::DATABASE_STATUS_RUNNING) return {};
    return rpcFail(connect::kFailedPrecondition,
                   fmt::format("database {} is not running ({})", row.text(kName),
                               status == pb::DATABASE_STATUS_CREATING  ? "creating"
                               : status == pb::DATABASE_STATUS_STOPPED ? "stopped"
                                                                       : "error"));
}

// Only a constraint error is taken as a name clash; any other failure is internal.
std::unexpected<Error> insertFailure(const Error& e, const std::string& name) {
    if (e.kind() == kConstraintError)
        return rpcFail(connect::kAlreadyExists,
                       fmt::format("a database named \"{}\" already exists in this project", name));
    return internalFail(e);
}

Result<SqlRow> ownedRow(Store& store, const Kind& kind, const connect::CallContext& ctx,
                        const std::string& id) {
    if (id.empty()) return rpcFail(connect::kInvalidArgument, "id is required");
    // The owner filter in the query itself confines the lookup to the caller's records.
    auto row = store.queryOne(
        fmt::format("SELECT {} FROM {} WHERE id = ? AND owner_id = ?", kind.columns(), kind.table),
        {id, ctx.userID});
    if (!row) return internalFail(row.error());
    // Another user's database reads as missing, so IDs cannot be probed.
    if (!*row) return rpcFail(connect::kNotFound, fmt::format("{}: {}", kind.notFound, id));
    return std::move(**row);
}

// Checks in order: project ID given, name valid, project owned by the caller, no record of this
// kind with that name in the project.
Result<void> checkNew(Store& store, const Kind& kind, const connect::CallContext& ctx,
                      const std::string& projectID, const std::string& name) {
    if (projectID.empty()) return rpcFail(connect::kInvalidArgument, "project_id is required");
    if (auto e = checkName(name)) return std::unexpected(*e);
    auto ownedProject = projectOwnedBy(store, projectID, ctx.userID);
    if (!ownedProject) return internalFail(ownedProject.error());
    if (!*ownedProject) return rpcFail(connect::kNotFound, "project not found: " + projectID);
    auto taken = store.queryOne(
        fmt::format("SELECT 1 FROM {} WHERE owner_id = ? AND project_id = ? AND name = ?",
                    kind.table),
        {ctx.userID, projectID, name});
    if (!taken) return internalFail(taken.error());
    // Builds a constraint error so a clash found here gets the same AlreadyExists answer as a
    // failed INSERT.
    if (*taken) return insertFailure(Error("taken").withKind(std::string(kConstraintError)), name);
    return {};
}

Result<void> setState(Store& store, const Settings& settings, const Kind& kind,
                      const std::string& id, std::string_view state, int port) {
    // Numbered parameters let the state and the time appear several times. started_at is stamped
    // only for running and stopped_at only for stopped; updated_at every time.
    auto r =
        store.exec(fmt::format("UPDATE {} SET state = ?1, port = ?2, updated_at = ?3, "
                               "started_at = CASE WHEN ?1 = 'running' THEN ?3 ELSE started_at END, "
                               "stopped_at = CASE WHEN ?1 = 'stopped' THEN ?3 ELSE stopped_at END "
                               "WHERE id = ?4",
                               kind.table),
                   {state, port, nowMicros(settings), id});
    if (!r) return internalFail(r.error());
    return {};
}

Result<void> setPort(Store& store, const Kind& kind, const std::string& id, int port) {
    // Unlike setState, leaves updated_at and the timestamps alone.
    auto r = store.exec(fmt::format("UPDATE {} SET port = ? WHERE id = ?", kind.table), {port, id});
    if (!r) return internalFail(r.error());
    return {};
}

Result<void> removeRecord(Store& store, const Kind& kind, const std::string& id) {
    auto r = store.exec(fmt::format("DELETE FROM {} WHERE id = ?", kind.table), {id});
    if (!r) return internalFail(r.error());
    return {};
}

Result<Page> listOwned(Store& store, const Settings& settings, const Kind& kind,
                       const connect::CallContext& ctx, const pb::ListFilter& filter) {
    if (filter.page_size() < 0)
        return rpcFail(connect::kInvalidArgument, "page_size must not be negative");
    std::size_t offset = 0;
    // The token is a decimal offset into the filtered list; parsing into an unsigned type rejects
    // a sign, and trailing text is rejected too.
    if (!filter.page_token().empty()) {
        const std::string& t = filter.page_token();
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), offset);
        if (ec != std::errc() || end != t.data() + t.size())
            return rpcFail(connect::kInvalidArgument, "invalid page_token");
    }
    std::size_t size = static_cast<std::size_t>(
        filter.page_size() == 0 ? kDefaultPageSize : std::min(filter.page_size(), kMaxPageSize));
    // An empty project_id matches every project. All the caller's rows are fetched because status
    // depends on the current time.
    auto rows = store.query(
        fmt::format("SELECT {} FROM {} WHERE owner_id = ?1 AND (?2 = '' OR project_id = ?2) "
                    "ORDER BY created_at, id",
                    kind.columns(), kind.table),
        {ctx.userID, filter.project_id()});
    if (!rows) return internalFail(rows.error());
    std::vector<SqlRow> matching;
    for (auto& row : *rows) {
        int status = statusOf(settings, row);
        // An empty status list in the filter wants every status.
        bool wanted = filter.statuses().empty();
        for (int s : filter.statuses())
            wanted = wanted || s == status;
        if (wanted) matching.push_back(std::move(row));
    }
    Page page;
    // total counts every match. With 250 matches and size 100, token "100" gives rows 100 to 199
    // and next token "200"; "200" gives the last 50 and no token; an offset past the end gives an
    // empty page.
    page.total = static_cast<int32_t>(matching.size());
    for (std::size_t i = offset; i < matching.size() && page.rows.size() < size; ++i)
        page.rows.push_back(std::move(matching[i]));
    if (offset + page.rows.size() < matching.size())
        page.nextToken = std::to_string(offset + page.rows.size());
    return page;
}

// Returns the record's path without creating it; only the data directory and its engine
// subdirectory are touched, and the chmod results are ignored.
Result<std::string> engineDir(const Settings& settings, std::string_view engine,
                              const std::string& id) {
    if (settings.dataDir.empty())
        return rpcFail(connect::kFailedPrecondition, "the emulator runs without a data directory");
    // Servers that run under their own account must be able to pass through to their
    // directories, though not to list them.
    struct stat st {};
    // Adds execute for group and others, keeping the other bits: a 0700 data directory becomes
    // 0711.
    if (::stat(settings.dataDir.c_str(), &st) == 0 && (st.st_mode & 0011) != 0011)
        ::chmod(settings.dataDir.c_str(), (st.st_mode & 07777) | 0011);
    std::string dir = settings.dataDir + "/" + std::string(engine);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return internalFail(Error(fmt::format("create {}: {}", dir, ec.message())));
    ::chmod(dir.c_str(), 0711);
    // Named after the record's ID alone, which the service made itself.
    return dir + "/" + id;
}

// Goes through engineDir, so it fails without a data directory and may create the engine
// directory. remove_all on a missing path is no error.
Result<void> deleteEngineDir(const Settings& settings, std::string_view engine,
                             const std::string& id) {
    auto dir = engineDir(settings, engine, id);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) return internalFail(Error(fmt::format("remove {}: {}", *dir, ec.message())));
    return {};
}

}  // namespace vesk::emulator::db
