// What the PostgreSQL, Redis and vector database services share: the columns every kind's
// table starts with, owning and listing records, the lifecycle of a record, and the engines
// that run behind records, by ID.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "database/v1/service.connect.h"
#include "emulator/platform.h"
#include "emulator/rpc_util.h"
#include "emulator/store.h"

namespace vesk::emulator::db {

// Indexes of the columns every kind's table starts with.
enum Col : std::size_t {
    kId,
    kOwner,
    kProject,
    kName,
    kState,
    kStatusMessage,
    kCreated,
    kUpdated,
    kStartedAt,
    kStoppedAt,
    kPort,
    kSecret,
    kOwn  // the kind's first own column
};

inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kLoopback = "127.0.0.1";

// One kind of database: its table, its own columns and the words of its messages.
struct Kind {
    std::string_view table;
    std::string_view ownColumns;
    std::string_view notFound;  // "PostgreSQL database not found"
    std::string columns() const;
};

template <typename Timestamp>
void setOptionalTimestamp(Timestamp* ts, const SqlRow& row, std::size_t col) {
    if (!row.isNull(col)) setTimestamp(ts, row.integer(col));
}

inline int32_t asInt(const SqlRow& row, std::size_t col) {
    return static_cast<int32_t>(row.integer(col));
}

inline int64_t nowMicros(const Settings& settings) {
    return unixMicros(settings.now());
}

// Names are shown in tables and prompts: printable, at most 63 bytes.
std::optional<Error> checkName(std::string_view name);
std::optional<Error> checkLimits(const ::database::v1::ResourceLimits& r);

// The status a record reads as (a DatabaseStatus): "creating" until the provisioning delay has
// passed.
int statusOf(const Settings& settings, const SqlRow& row);
// Engines act only while their record reads as running.
Result<void> requireRunning(const Settings& settings, const SqlRow& row);

// What a failed INSERT of a new record answers.
std::unexpected<Error> insertFailure(const Error& e, const std::string& name);
// The caller's record `id` of this kind.
Result<SqlRow> ownedRow(Store& store, const Kind& kind, const connect::CallContext& ctx,
                        const std::string& id);
// A new database needs a name, a project of the caller's, and no namesake of its kind there.
Result<void> checkNew(Store& store, const Kind& kind, const connect::CallContext& ctx,
                      const std::string& projectID, const std::string& name);

// Records running or stopped, with the port the engine listens on (0 when none).
Result<void> setState(Store& store, const Settings& settings, const Kind& kind,
                      const std::string& id, std::string_view state, int port);
Result<void> setPort(Store& store, const Kind& kind, const std::string& id, int port);
Result<void> removeRecord(Store& store, const Kind& kind, const std::string& id);

struct Page {
    std::vector<SqlRow> rows;
    int32_t total = 0;
    std::string nextToken;
};

// The caller's records in creation order, narrowed by the filter and cut to one page.
Result<Page> listOwned(Store& store, const Settings& settings, const Kind& kind,
                       const connect::CallContext& ctx, const ::database::v1::ListFilter& filter);

template <typename Response, typename Fill>
Result<Response> pageReply(Result<Page> page, Fill fill) {
    if (!page) return std::unexpected(page.error());
    Response resp;
    for (const auto& row : page->rows)
        fill(row, *resp.add_databases());
    resp.set_next_page_token(page->nextToken);
    resp.set_total_count(page->total);
    return resp;
}

// The fields every kind's message fills from the shared columns.
template <typename Record>
void fillShared(const Settings& settings, const SqlRow& row, Record& d) {
    d.set_id(row.text(kId));
    d.set_owner_id(row.text(kOwner));
    d.set_project_id(row.text(kProject));
    d.set_name(row.text(kName));
    d.set_status(static_cast<::database::v1::DatabaseStatus>(statusOf(settings, row)));
    d.set_status_message(row.text(kStatusMessage));
    setTimestamp(d.mutable_created_at(), row.integer(kCreated));
    setOptionalTimestamp(d.mutable_started_at(), row, kStartedAt);
    setOptionalTimestamp(d.mutable_stopped_at(), row, kStoppedAt);
}

// Whether the record's engine runs and has a port to show.
inline bool listening(const SqlRow& row) {
    return row.text(kState) == kRunning && row.integer(kPort) > 0;
}

// The record `id` as the reply's `database`.
template <typename Response, typename Fill>
Result<Response> recordReply(Store& store, const Settings& settings, const Kind& kind,
                             const connect::CallContext& ctx, const std::string& id, Fill fill) {
    auto row = ownedRow(store, kind, ctx, id);
    if (!row) return std::unexpected(row.error());
    Response resp;
    fill(settings, *row, *resp.mutable_database());
    return resp;
}

// Brings the engine up (`engine` gives its port), records the database as running and
// answers with the record. Starting a running database only makes sure its engine runs.
template <typename Response, typename Fill, typename Engine>
Result<Response> startRecord(Store& store, const Settings& settings, const Kind& kind,
                             const connect::CallContext& ctx, const std::string& id, Fill fill,
                             Engine engine) {
    auto row = ownedRow(store, kind, ctx, id);
    if (!row) return std::unexpected(row.error());
    auto port = engine(*row);
    if (!port) return std::unexpected(port.error());
    if (row->text(kState) != kRunning) {
        if (auto r = setState(store, settings, kind, row->text(kId), kRunning, *port); !r)
            return std::unexpected(r.error());
    }
    return recordReply<Response>(store, settings, kind, ctx, id, fill);
}

// Stops the engine (`stop` takes the ID) and records the database as stopped.
template <typename Response, typename Fill, typename Stop>
Result<Response> stopRecord(Store& store, const Settings& settings, const Kind& kind,
                            const connect::CallContext& ctx, const std::string& id, Fill fill,
                            Stop stop) {
    auto row = ownedRow(store, kind, ctx, id);
    if (!row) return std::unexpected(row.error());
    stop(row->text(kId));
    if (row->text(kState) != kStopped) {
        if (auto r = setState(store, settings, kind, row->text(kId), kStopped, 0); !r)
            return std::unexpected(r.error());
    }
    return recordReply<Response>(store, settings, kind, ctx, id, fill);
}

// Removes the engine's files (`remove` takes the ID) and then the record.
template <typename Remove>
Result<::database::v1::Empty> deleteRecord(Store& store, const Kind& kind,
                                           const connect::CallContext& ctx, const std::string& id,
                                           Remove remove) {
    auto row = ownedRow(store, kind, ctx, id);
    if (!row) return std::unexpected(row.error());
    if (auto r = remove(row->text(kId)); !r) return std::unexpected(r.error());
    if (auto r = removeRecord(store, kind, row->text(kId)); !r) return std::unexpected(r.error());
    return ::database::v1::Empty();
}

// <dataDir>/<engine>/<id>, with the directories above it made passable.
Result<std::string> engineDir(const Settings& settings, std::string_view engine,
                              const std::string& id);
Result<void> deleteEngineDir(const Settings& settings, std::string_view engine,
                             const std::string& id);

// The running engines (PostgresCluster, RedisServer) of one kind, by record ID, and their
// directories. Each entry has its own lock for its engine, so that one engine starting up
// holds up no other.
template <typename Engine>
class EngineTable {
  public:
    struct Entry {
        std::mutex mu;
        std::unique_ptr<Engine> engine;
    };

    // `name` names the engines' directory under the data directory.
    EngineTable(const Settings& settings, std::string_view name)
        : settings_(settings), name_(name) {}

    // The entry of `id`, made empty when there is none.
    std::shared_ptr<Entry> entry(const std::string& id) {
        std::lock_guard lock(mu_);
        auto& e = entries_[id];
        if (!e) e = std::make_shared<Entry>();
        return e;
    }

    void stop(const std::string& id) {
        std::shared_ptr<Entry> e;
        {
            std::lock_guard lock(mu_);
            if (auto it = entries_.find(id); it != entries_.end()) e = it->second;
        }
        if (!e) return;
        std::lock_guard lock(e->mu);
        if (e->engine) e->engine->stop();
    }

    // Tells every engine to stop without waiting; the destructor waits. Tables told first and
    // destroyed after shut their engines down side by side.
    void requestStop() {
        std::lock_guard lock(mu_);
        for (auto& [id, e] : entries_)
            if (e->engine) e->engine->requestStop();
    }

    Result<std::string> dir(const std::string& id) const { return engineDir(settings_, name_, id); }
    Result<void> deleteDir(const std::string& id) const {
        return deleteEngineDir(settings_, name_, id);
    }

    // Stops the engine of a deleted record and removes its files.
    Result<void> discard(const std::string& id) {
        stop(id);
        {
            std::lock_guard lock(mu_);
            entries_.erase(id);
        }
        if (settings_.dataDir.empty()) return {};
        return deleteDir(id);
    }

  private:
    const Settings& settings_;
    std::string_view name_;
    std::mutex mu_;  // guards the map; each entry has its own lock for its engine
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace vesk::emulator::db
