/*
 * Keeps projects in the store's projects table. createProject inserts a row with a fresh ID and a
 * derived namespace, and projectOwnedBy lets other services check ownership. ProjectService
 * answers Get and List by reading only rows owned by the calling user. It then adds resource
 * counts from counters that other services register under a mutex. The optional test-hook route
 * creates a project for a user found by email through the same createProject path.
 */
#include "emulator/project_service.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "emulator/auth_service.h"
#include "emulator/jwt.h"
#include "emulator/rpc_util.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {

namespace {

// Deleting a user cascades to their projects. A clash on the UNIQUE namespace makes the insert
// fail. The index serves the owner-filtered listing in created_at, id order.
constexpr std::array<std::string_view, 1> kMigrations = {
    R"sql(
    CREATE TABLE projects (
        id TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        name TEXT NOT NULL,
        description TEXT NOT NULL DEFAULT '',
        namespace TEXT NOT NULL UNIQUE,
        namespace_ready INTEGER NOT NULL DEFAULT 1,
        created_at INTEGER NOT NULL,
        updated_at INTEGER NOT NULL
    );
    CREATE INDEX projects_by_owner ON projects (owner_id, created_at, id);
    )sql",
};

// The order here must match the indices read in fillProject.
constexpr std::string_view kProjectColumns =
    "id, owner_id, name, description, namespace, namespace_ready, created_at, updated_at";

void fillProject(const SqlRow& row, project::v1::Project& p) {
    p.set_id(row.text(0));
    p.set_owner_id(row.text(1));
    p.set_name(row.text(2));
    p.set_description(row.text(3));
    p.set_namespace_(row.text(4));
    p.set_namespace_ready(row.integer(5) != 0);
    // createProject stores these values as Unix microseconds.
    setTimestamp(p.mutable_created_at(), row.integer(6));
    setTimestamp(p.mutable_updated_at(), row.integer(7));
}

// A name that Kubernetes-style tooling accepts: lower-case letters, digits and single hyphens,
// made unique by a piece of the project's ID.
std::string namespaceFor(std::string_view name, std::string_view id) {
    // Example: name "My App!" with an ID starting "abcdef12" builds "my-app-", trims that to
    // "my-app", and returns "my-app-abcdef12". Runs of other characters collapse into one hyphen,
    // and a leading one is never written.
    std::string slug;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) && u < 0x80) {
            slug.push_back(static_cast<char>(std::tolower(u)));
        } else if (!slug.empty() && slug.back() != '-') {
            slug.push_back('-');
        }
        // This caps the slug near 30 characters, so a long name still leaves room for the ID
        // suffix.
        if (slug.size() >= 30) break;
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    // A name with no ASCII letters or digits, such as "!!!", falls back to "project".
    if (slug.empty()) slug = "project";
    return slug + "-" + std::string(id.substr(0, 8));
}

void respondJSON(HttpExchange& ex, int status, const nlohmann::json& body) {
    (void)ex.respond(status, "application/json", body.dump());
}

}  // namespace

Result<void> migrateProjects(Store& store) {
    return store.migrate("projects", kMigrations);
}

Result<std::string> createProject(Store& store, const Settings& settings, std::string_view ownerID,
                                  std::string_view name, std::string_view description) {
    if (name.empty()) return rpcFail(connect::kInvalidArgument, "project name is required");
    std::string id = newUUID();
    int64_t now = unixMicros(settings.now());
    // namespace_ready is always written as 1, and created_at and updated_at start equal.
    auto r = store.exec(
        "INSERT INTO projects (id, owner_id, name, description, namespace, namespace_ready, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?)",
        {id, ownerID, name, description, namespaceFor(name, id), now, now});
    if (!r) return failWrap("create project", r.error());
    return id;
}

Result<bool> projectOwnedBy(Store& store, std::string_view projectID, std::string_view userID) {
    auto row =
        store.queryOne("SELECT 1 FROM projects WHERE id = ? AND owner_id = ?", {projectID, userID});
    if (!row) return std::unexpected(row.error());
    // True when a matching row exists. A store error is passed on, not turned into false.
    return row->has_value();
}

void ProjectService::addCounter(Count kind, Counter counter) {
    // The lock guards counters_ against a concurrent fillCounts.
    std::lock_guard lock(countersMu_);
    counters_.emplace_back(kind, std::move(counter));
}

Result<void> ProjectService::fillCounts(project::v1::ProjectResponse& out) {
    std::lock_guard lock(countersMu_);
    for (auto& [kind, count] : counters_) {
        // Each counter's result is added, not set, so several counters registered for one kind
        // sum. The first failing counter stops the loop and returns its error.
        auto n = count(out.project().id());
        if (!n) return std::unexpected(n.error());
        switch (kind) {
            case Count::Sandboxes:
                out.set_sandbox_count(out.sandbox_count() + *n);
                break;
            case Count::VMs:
                out.set_vm_count(out.vm_count() + *n);
                break;
            case Count::Networks:
                out.set_network_count(out.network_count() + *n);
                break;
        }
    }
    return {};
}

Result<project::v1::GetProjectResponse> ProjectService::GetProject(
    connect::CallContext& ctx, const project::v1::GetProjectRequest& request) {
    if (request.id().empty()) return rpcFail(connect::kInvalidArgument, "project id is required");
    // Another user's project answers like a missing one, so IDs cannot be probed.
    auto row = store_.queryOne(
        fmt::format("SELECT {} FROM projects WHERE id = ? AND owner_id = ?", kProjectColumns),
        {request.id(), ctx.userID});
    if (!row) return internalFail(row.error());
    // This covers both a missing ID and an ID owned by someone else.
    if (!*row) return rpcFail(connect::kNotFound, "project not found");
    project::v1::GetProjectResponse resp;
    fillProject(**row, *resp.mutable_project()->mutable_project());
    if (auto c = fillCounts(*resp.mutable_project()); !c) return internalFail(c.error());
    return resp;
}

Result<project::v1::ListProjectsResponse> ProjectService::ListProjects(
    connect::CallContext& ctx, const project::v1::ListProjectsRequest& request) {
    if (request.limit() < 0 || request.offset() < 0)
        return rpcFail(connect::kInvalidArgument, "limit and offset must not be negative");
    // LIMIT -1 is SQLite's "no limit".
    const int64_t limit = request.limit() == 0 ? -1 : request.limit();
    // Both queries run before either result is checked. The first error found, rows before total,
    // is reported.
    auto rows = store_.query(
        fmt::format("SELECT {} FROM projects WHERE owner_id = ? ORDER BY created_at, id "
                    "LIMIT ? OFFSET ?",
                    kProjectColumns),
        {ctx.userID, limit, request.offset()});
    // The total ignores limit and offset, so a client can page. For example, limit 10 with offset
    // 20 returns at most 10 rows while total reports every project the caller owns.
    auto total = store_.queryOne("SELECT COUNT(*) FROM projects WHERE owner_id = ?", {ctx.userID});
    if (!rows || !total) return internalFail(!rows ? rows.error() : total.error());
    project::v1::ListProjectsResponse resp;
    for (const SqlRow& row : *rows) {
        auto* item = resp.add_projects();
        fillProject(row, *item->mutable_project());
        if (auto c = fillCounts(*item); !c) return internalFail(c.error());
    }
    // Narrowed to int32 for the response field.
    resp.set_total(static_cast<int32_t>((**total).integer(0)));
    return resp;
}

void ProjectService::mountTestHooks(HttpServer& server) {
    // Nothing is mounted unless the server has test hooks on.
    if (!server.testHooks()) return;
    server.route("/__emulator/projects", [this](HttpExchange& ex) {
        // Any path other than exactly /__emulator/projects gets a 404.
        if (ex.path() != "/__emulator/projects")
            return respondJSON(ex, 404, {{"error", "not found"}});
        if (ex.method() != "POST") return respondJSON(ex, 405, {{"error", "use POST"}});
        // The body is capped at 64 KiB. A read error, including an oversize body, becomes a 400.
        auto body = ex.readAllBody(64 * 1024);
        if (!body) return respondJSON(ex, 400, {{"error", body.error().message()}});
        // Parsing without exceptions yields a discarded value on bad JSON, which then fails
        // is_object.
        auto j = nlohmann::json::parse(*body, nullptr, false);
        // A missing key yields null through value(), so it fails is_string just like a non-string
        // value.
        if (!j.is_object() || !j.value("email", nlohmann::json()).is_string() ||
            !j.value("name", nlohmann::json()).is_string())
            return respondJSON(ex, 400, {{"error", "want {\"email\": ..., \"name\": ...}"}});
        std::string description;
        // The description is optional. A non-string value is ignored, not rejected.
        if (auto d = j.find("description"); d != j.end() && d->is_string()) description = *d;
        auto user = findUserByEmail(store_, j["email"].get<std::string>());
        if (!user) return respondJSON(ex, 500, {{"error", user.error().message()}});
        if (!*user) return respondJSON(ex, 404, {{"error", "user not found"}});
        auto id = createProject(store_, settings_, (*user)->id, j["name"].get<std::string>(),
                                description);
        // createProject's errors, such as an empty name, are reported here as 400.
        if (!id) return respondJSON(ex, 400, {{"error", id.error().message()}});
        // The row is read back so the answer carries the namespace as stored, not as recomputed.
        auto row = store_.queryOne("SELECT name, namespace FROM projects WHERE id = ?", {*id});
        if (!row || !*row) return respondJSON(ex, 500, {{"error", "project vanished"}});
        respondJSON(ex, 200,
                    {{"id", *id}, {"name", (**row).text(0)}, {"namespace", (**row).text(1)}});
    });
}

}  // namespace vesk::emulator
