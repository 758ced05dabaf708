// project.v1.ProjectService: each user's projects, read-only over RPC. Projects are made with
// their user (a "default" one) and, for tests and demos, through a test-hook route.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/http_server.h"
#include "emulator/platform.h"
#include "emulator/store.h"
#include "project/v1/service.connect.h"

namespace vesk::emulator {

inline constexpr std::string_view kDefaultProjectName = "default";

// Creates the projects table (after the users table exists).
Result<void> migrateProjects(Store& store);

// Adds a project owned by `ownerID` and returns its ID. Names need not be unique.
Result<std::string> createProject(Store& store, const Settings& settings, std::string_view ownerID,
                                  std::string_view name, std::string_view description = {});

// Whether `projectID` names a project of `userID`; services that keep resources in projects use
// it to refuse other users' projects.
Result<bool> projectOwnedBy(Store& store, std::string_view projectID, std::string_view userID);

class ProjectService : public project::v1::ProjectServiceHandler {
  public:
    ProjectService(Store& store, const Settings& settings) : store_(store), settings_(settings) {}

    // The resource counts of a project come from the services that own the resources: each
    // registers how to count its kind in one project.
    enum class Count { Sandboxes, VMs, Networks };
    using Counter = std::function<Result<int>(std::string_view projectID)>;
    void addCounter(Count kind, Counter counter);

    Result<project::v1::GetProjectResponse> GetProject(
        connect::CallContext& ctx, const project::v1::GetProjectRequest& request) override;
    // The caller's projects, oldest first (then by ID); `limit` 0 means all.
    Result<project::v1::ListProjectsResponse> ListProjects(
        connect::CallContext& ctx, const project::v1::ListProjectsRequest& request) override;

    // With test hooks on: POST /__emulator/projects {"email": ..., "name": ...,
    // "description": ...} adds a project to that user and answers {"id", "name", "namespace"}.
    void mountTestHooks(HttpServer& server);

  private:
    Result<void> fillCounts(project::v1::ProjectResponse& out);

    Store& store_;
    const Settings& settings_;
    std::mutex countersMu_;
    std::vector<std::pair<Count, Counter>> counters_;
};

}  // namespace vesk::emulator
