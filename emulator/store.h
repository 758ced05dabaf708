// The platform's state: one SQLite database (a file, or ":memory:" in tests) shared by every
// service. Statements are prepared once and always take their inputs as bound parameters.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::emulator {

// One SQL value: NULL, an integer, a real or a text.
class SqlValue {
  public:
    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) SqlValue(T v) : v_(static_cast<int64_t>(v)) {}
    SqlValue(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
    SqlValue(double v) : v_(v) {}
    SqlValue(std::string v) : v_(std::move(v)) {}
    SqlValue(std::string_view v) : v_(std::string(v)) {}
    SqlValue(const char* v) : v_(std::string(v)) {}
    // NULL when absent.
    template <typename T>
    SqlValue(const std::optional<T>& v) {
        if (v) *this = SqlValue(*v);
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    // 0 for NULL; texts are not converted.
    int64_t integer() const;
    double real() const;
    // Empty for NULL and numbers.
    const std::string& text() const;

    using Variant = std::variant<std::monostate, int64_t, double, std::string>;
    const Variant& variant() const { return v_; }

  private:
    Variant v_;
};

struct SqlRow {
    std::vector<SqlValue> values;

    const SqlValue& operator[](std::size_t i) const { return values.at(i); }
    const std::string& text(std::size_t i) const { return values.at(i).text(); }
    int64_t integer(std::size_t i) const { return values.at(i).integer(); }
    bool isNull(std::size_t i) const { return values.at(i).isNull(); }
};

using SqlParams = std::initializer_list<SqlValue>;

// Errors carry the kind "constraint" when a UNIQUE, NOT NULL or foreign-key rule refused the
// change, so callers can answer already_exists and the like.
inline constexpr std::string_view kConstraintError = "constraint";

// Times are kept as Unix microseconds: fine enough to order rows made in quick succession.
inline int64_t unixMicros(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Fills a google.protobuf.Timestamp (or anything with the same setters) from stored
// microseconds.
template <typename Timestamp>
void setTimestamp(Timestamp* ts, int64_t micros) {
    int64_t seconds = micros / 1000000;
    int64_t rest = micros % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --seconds;
    }
    ts->set_seconds(seconds);
    ts->set_nanos(static_cast<int32_t>(rest * 1000));
}

class Store {
  public:
    // Opens (creating it when needed) the database at `path`. A file gets WAL journaling and is
    // readable by its owner only: it holds password hashes and the token secret.
    static Result<std::unique_ptr<Store>> open(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs one statement; returns the number of rows it changed.
    Result<int64_t> exec(std::string_view sql, SqlParams params = {});
    // The same with parameters gathered at run time.
    Result<int64_t> exec(std::string_view sql, std::span<const SqlValue> params);
    Result<std::vector<SqlRow>> query(std::string_view sql, SqlParams params = {});
    // The first row, or nothing.
    Result<std::optional<SqlRow>> queryOne(std::string_view sql, SqlParams params = {});

    // Runs `body` (returning some Result) in a transaction: committed when it succeeds, rolled
    // back when it fails. Nested calls become savepoints. Other threads wait meanwhile.
    template <typename F>
    auto transaction(F&& body) -> std::invoke_result_t<F&> {
        std::lock_guard lock(mu_);
        if (auto r = begin(); !r) return std::unexpected(r.error());
        auto result = body();
        if (!result) {
            rollback();
        } else if (auto c = commit(); !c) {
            rollback();
            return std::unexpected(c.error());
        }
        return result;
    }

    // Brings the tables of one part of the platform up to date: step i (from 1) runs once, in
    // its own transaction, and the part's version is recorded. Steps are fixed scripts, never
    // built from input; new steps are only ever appended.
    Result<void> migrate(std::string_view component, std::span<const std::string_view> steps);
    // The version recorded for `component` (0 before its first migration).
    Result<int64_t> schemaVersion(std::string_view component);

  private:
    explicit Store(sqlite3* db) : db_(db) {}
    Result<sqlite3_stmt*> prepare(std::string_view sql);
    Result<void> bind(sqlite3_stmt* stmt, std::span<const SqlValue> params);
    Result<void> script(std::string_view sql);
    Result<void> begin();
    Result<void> commit();
    void rollback();
    Error lastError(std::string_view context) const;

    sqlite3* db_;
    std::recursive_mutex mu_;
    int depth_ = 0;  // open transactions: 1 is the outer one, more are savepoints
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace vesk::emulator
