// workspace.v1.WorkspaceService: persistent workspaces, each a directory under the data
// directory in which code runs for real with its language's toolchain.
//
// Choices the platform leaves open: names are unique within a project; a workspace is
// "creating" for settings.provisioningDelay after it is made ("starting" after a start), then
// "running"; deleting one that is not stopped needs `force`; code runs only in a running
// workspace; starting a running or stopping a stopped workspace changes nothing; exposed ports
// are recorded with a URL and host name but not served. Stopping or deleting a workspace ends
// the code running in it.
#pragma once

#include <memory>
#include <string>

#include "emulator/compute_common.h"
#include "emulator/platform.h"
#include "emulator/store.h"
#include "workspace/v1/service.connect.h"

namespace vesk::emulator {

class WorkspaceService : public workspace::v1::WorkspaceServiceHandler,
                         public ComputeService<WorkspaceService, workspace::v1::Workspace> {
  public:
    // Brings the workspace tables up to date (after users and projects).
    static Result<std::unique_ptr<WorkspaceService>> open(Store& store, const Settings& settings,
                                                          Sandbox& sandbox);

    using Ctx = connect::CallContext;

    Result<workspace::v1::CreateWorkspaceResponse> CreateWorkspace(
        Ctx& ctx, const workspace::v1::CreateWorkspaceRequest& request) override;
    Result<workspace::v1::GetWorkspaceResponse> GetWorkspace(
        Ctx& ctx, const workspace::v1::GetWorkspaceRequest& request) override;
    // The caller's workspaces, oldest first, narrowed by project, statuses and language;
    // `page.page_size` 0 means all, `page_token` is the offset from a previous page.
    Result<workspace::v1::ListWorkspacesResponse> ListWorkspaces(
        Ctx& ctx, const workspace::v1::ListWorkspacesRequest& request) override;
    Result<google::protobuf::Empty> DeleteWorkspace(
        Ctx& ctx, const workspace::v1::DeleteWorkspaceRequest& request) override;
    Result<workspace::v1::StartWorkspaceResponse> StartWorkspace(
        Ctx& ctx, const workspace::v1::StartWorkspaceRequest& request) override;
    // Code still running gets SIGTERM, then SIGKILL after `timeout_seconds` (at most 30).
    Result<workspace::v1::StopWorkspaceResponse> StopWorkspace(
        Ctx& ctx, const workspace::v1::StopWorkspaceRequest& request) override;
    Result<workspace::v1::ExecutionResult> Execute(
        Ctx& ctx, const workspace::v1::ExecutionRequest& request) override;
    // Output pieces as the program writes them, then one result.
    Result<void> StreamExecute(
        Ctx& ctx, const workspace::v1::StreamExecutionRequest& request,
        connect::StreamWriter<workspace::v1::StreamExecutionResponse>& stream) override;
    Result<workspace::v1::GetWorkspaceStatusResponse> GetWorkspaceStatus(
        Ctx& ctx, const workspace::v1::GetWorkspaceStatusRequest& request) override;
    Result<workspace::v1::SyncWorkspaceStatusResponse> SyncWorkspaceStatus(
        Ctx& ctx, const workspace::v1::SyncWorkspaceStatusRequest& request) override;
    // Ports 1 to 65535; exposing a port again updates its `public` flag.
    Result<workspace::v1::ExposePortResponse> ExposePort(
        Ctx& ctx, const workspace::v1::ExposePortRequest& request) override;
    Result<workspace::v1::UnexposePortResponse> UnexposePort(
        Ctx& ctx, const workspace::v1::UnexposePortRequest& request) override;
    Result<workspace::v1::ListExposedPortsResponse> ListExposedPorts(
        Ctx& ctx, const workspace::v1::ListExposedPortsRequest& request) override;

  private:
    friend ComputeService;
    WorkspaceService(Store& store, const Settings& settings, Sandbox& sandbox);

    struct Row;
    Result<workspace::v1::Workspace> describe(const Row& row);
    // Checks an execution request and turns it into a run in the workspace's directory.
    Result<CodeRun> prepareRun(const Ctx& ctx, const workspace::v1::ExecutionRequest& request);
    void recordExecution(const std::string& id);
};

}  // namespace vesk::emulator
