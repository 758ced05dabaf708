#include "emulator/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

namespace vesk::emulator {

namespace {

// Lets text() return a reference for NULL and numbers without pointing at a temporary.
const std::string kEmpty;

}  // namespace

int64_t SqlValue::integer() const {
    if (auto* i = std::get_if<int64_t>(&v_)) return *i;
    // A real is truncated toward zero: 2.9 gives 2, and -2.9 gives -2.
    if (auto* d = std::get_if<double>(&v_)) return static_cast<int64_t>(*d);
    return 0;
}

double SqlValue::real() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    return 0;
}

const std::string& SqlValue::text() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    return kEmpty;
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
    // An empty path opens an in-memory database too.
    const bool memory = path == ":memory:" || path.empty();
    sqlite3* db = nullptr;
    // FULLMUTEX keeps SQLite safe on its own; our mutex additionally keeps a transaction and the
    // statement cache to one thread at a time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a connection even when opening fails, so its message is preferred
        // when there is one.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return failf("open state {}: {}", path, msg);
    }
    // From here the unique_ptr owns the connection, so each early return below closes it through
    // the destructor.
    std::unique_ptr<Store> store(new Store(db));
    // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // Needed by lastError, which masks the extended code down to its primary code.
    sqlite3_extended_result_codes(db, 1);
    if (!memory) {
        ::chmod(path.c_str(), 0600);
        if (auto r = store->script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !r)
            return std::unexpected(r.error());
    }
    // Foreign-key enforcement is a per-connection setting, so it is set on every open.
    if (auto r = store->script("PRAGMA foreign_keys=ON;"); !r) return std::unexpected(r.error());
    if (auto r = store->script("CREATE TABLE IF NOT EXISTS schema_versions ("
                               " component TEXT PRIMARY KEY, version INTEGER NOT NULL);");
        !r)
        return std::unexpected(r.error());
    return store;
}

Store::~Store() {
    // Cached statements are finalized first, since sqlite3_close refuses a connection with
    // unfinalized statements.
    for (auto& [sql, stmt] : statements_)
        sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

Error Store::lastError(std::string_view context) const {
    Error e(fmt::format("state: {}: {}", context, sqlite3_errmsg(db_)));
    // The low byte of an extended code is its primary code; for example, a UNIQUE failure reduces
    // to SQLITE_CONSTRAINT.
    if ((sqlite3_extended_errcode(db_) & 0xff) == SQLITE_CONSTRAINT)
        e.withKind(std::string(kConstraintError));
    return e;
}

Result<sqlite3_stmt*> Store::prepare(std::string_view sql) {
    // Callers hold mu_: the same SQL text always yields the same statement object, so two threads
    // must not use it at once.
    auto it = statements_.find(std::string(sql));
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Only the first statement in `sql` is compiled; any text after it is not run.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, &tail) != SQLITE_OK)
        return std::unexpected(lastError("prepare"));
    // SQL holding only whitespace or comments compiles to no statement.
    if (!stmt) return fail("state: prepare: empty statement");
    statements_.emplace(std::string(sql), stmt);
    return stmt;
}

Result<void> Store::bind(sqlite3_stmt* stmt, std::span<const SqlValue> params) {
    // The counts must match exactly: "a = ? AND b = ?" with one value fails before anything is
    // bound.
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt))
        return failf("state: statement wants {} parameters, got {}",
                     sqlite3_bind_parameter_count(stmt), params.size());
    // SQLite numbers parameters from 1.
    int i = 1;
    for (const SqlValue& p : params) {
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    return sqlite3_bind_null(stmt, i);
                else if constexpr (std::is_same_v<T, int64_t>)
                    return sqlite3_bind_int64(stmt, i, v);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(stmt, i, v);
                else
                    return sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()),
                                             SQLITE_TRANSIENT);
            },
            p.variant());
        if (rc != SQLITE_OK) return std::unexpected(lastError("bind"));
        ++i;
    }
    return {};
}

namespace {

// Leaves a cached statement ready for its next use, whatever happened to this one.
struct ResetOnExit {
    sqlite3_stmt* stmt;
    ~ResetOnExit() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

SqlValue column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            return SqlValue(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
        case SQLITE_FLOAT:
            return SqlValue(sqlite3_column_double(stmt, i));
        case SQLITE_NULL:
            return SqlValue();
        // Text and blobs both come back as text. The length comes from sqlite3_column_bytes, so
        // embedded zero bytes are kept.
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            int n = sqlite3_column_bytes(stmt, i);
            return SqlValue(std::string(p ? p : "", static_cast<std::size_t>(n)));
        }
    }
}

}  // namespace

Result<std::vector<SqlRow>> Store::query(std::string_view sql, SqlParams params) {
    // The mutex is recursive, so a transaction body, which already holds it, can still query.
    std::lock_guard lock(mu_);
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    ResetOnExit reset{*stmt};
    if (auto r = bind(*stmt, params); !r) return std::unexpected(r.error());
    std::vector<SqlRow> rows;
    const int columns = sqlite3_column_count(*stmt);
    for (;;) {
        int rc = sqlite3_step(*stmt);
        if (rc == SQLITE_DONE) break;
        // Any other code, such as busy after the timeout, ends the call with an error, and rows
        // read so far are dropped.
        if (rc != SQLITE_ROW) return std::unexpected(lastError("query"));
        SqlRow row;
        row.values.reserve(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i)
            row.values.push_back(column(*stmt, i));
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::optional<SqlRow>> Store::queryOne(std::string_view sql, SqlParams params) {
    auto rows = query(sql, params);
    if (!rows) return std::unexpected(rows.error());
    // All rows are read even though only the first is kept.
    if (rows->empty()) return std::optional<SqlRow>();
    return std::optional<SqlRow>(std::move(rows->front()));
}

Result<int64_t> Store::exec(std::string_view sql, SqlParams params) {
    return exec(sql, std::span<const SqlValue>(params.begin(), params.size()));
}

Result<int64_t> Store::exec(std::string_view sql, std::span<const SqlValue> params) {
    std::lock_guard lock(mu_);
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    ResetOnExit reset{*stmt};
    if (auto r = bind(*stmt, params); !r) return std::unexpected(r.error());
    for (;;) {
        int rc = sqlite3_step(*stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return std::unexpected(lastError("exec"));
    }
    // This counts the rows changed by the connection's latest INSERT, UPDATE or DELETE.
    return static_cast<int64_t>(sqlite3_changes64(db_));
}

// Runs every statement in `sql`, without caching or parameters, and takes no lock itself. Its
// callers are transaction and migrate, which hold mu_, and open.
Result<void> Store::script(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        // The message comes from the connection, not from `err`, which is only freed.
        Error e = lastError("script");
        sqlite3_free(err);
        return std::unexpected(e);
    }
    return {};
}

// The first begin uses BEGIN IMMEDIATE, and later ones open savepoints: at depth 1 the savepoint
// is nested1, at depth 2 it is nested2.
Result<void> Store::begin() {
    // Savepoint names come from the nesting depth alone.
    auto r =
        depth_ == 0 ? script("BEGIN IMMEDIATE") : script(fmt::format("SAVEPOINT nested{}", depth_));
    // depth_ rises only on success, so a failed begin leaves nothing to commit or roll back.
    if (r) ++depth_;
    return r;
}

Result<void> Store::commit() {
    // Worked example: after two begins depth_ is 2, so this releases nested1 and depth_ becomes 1;
    // the next commit then issues COMMIT.
    auto r = depth_ == 1 ? script("COMMIT") : script(fmt::format("RELEASE nested{}", depth_ - 1));
    if (r) --depth_;
    return r;
}

void Store::rollback() {
    // Errors are ignored and depth_ always drops. ROLLBACK TO leaves its savepoint open, so it is
    // released as well.
    if (depth_ == 1) {
        (void)script("ROLLBACK");
    } else {
        (void)script(fmt::format("ROLLBACK TO nested{0}; RELEASE nested{0}", depth_ - 1));
    }
    --depth_;
}

Result<int64_t> Store::schemaVersion(std::string_view component) {
    auto row = queryOne("SELECT version FROM schema_versions WHERE component = ?", {component});
    if (!row) return std::unexpected(row.error());
    // A component with no row counts as version 0.
    return *row ? (**row).integer(0) : 0;
}

Result<void> Store::migrate(std::string_view component, std::span<const std::string_view> steps) {
    // The lock is held across every step, and transaction takes it again recursively.
    std::lock_guard lock(mu_);
    auto current = schemaVersion(component);
    if (!current) return std::unexpected(current.error());
    // A recorded version beyond the known steps stops here without running anything.
    if (*current > static_cast<int64_t>(steps.size()))
        return failf("state: {} tables are at version {}, newer than this program knows ({})",
                     component, *current, steps.size());
    // At version 2 with 5 steps, this runs steps[2] through steps[4] and records versions 3, 4 and
    // 5.
    for (auto v = *current + 1; v <= static_cast<int64_t>(steps.size()); ++v) {
        auto r = transaction([&]() -> Result<void> {
            if (auto s = script(steps[static_cast<std::size_t>(v - 1)]); !s)
                return failWrap(fmt::format("migrate {} to version {}", component, v), s.error());
            // The version is written in the same transaction as its step, so a failed step keeps
            // the old version and runs again on the next open.
            auto up = exec(
                "INSERT INTO schema_versions (component, version) VALUES (?, ?) "
                "ON CONFLICT(component) DO UPDATE SET version = excluded.version",
                {component, v});
            if (!up) return std::unexpected(up.error());
            return {};
        });
        // Stops at the first failing step; the steps before it stay committed.
        if (!r) return r;
    }
    return {};
}

}  // namespace vesk::emulator
