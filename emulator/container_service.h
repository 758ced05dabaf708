// container.v1.ContainerService: ephemeral containers, each a directory under the data directory
// in which code runs for real with its language's toolchain.
//
// Choices the platform leaves open: names are unique within a project; a container is
// "creating" for settings.provisioningDelay after it is made ("starting" after a start), then
// "running"; code runs only in a running container, for `timeout_seconds` of the request, else
// of the container's limits, else 30 seconds; a container can be deleted in any state; a dev
// port's subdomain is a DNS label unique on the platform; dev ports are recorded with a URL but
// not served. Stopping or deleting a container ends the code running in it.
#pragma once

#include <memory>
#include <string>

#include "container/v1/service.connect.h"
#include "emulator/compute_common.h"
#include "emulator/platform.h"
#include "emulator/store.h"

namespace vesk::emulator {

class ContainerService : public container::v1::ContainerServiceHandler,
                         public ComputeService<ContainerService, container::v1::Container> {
  public:
    // Brings the container tables up to date (after users and projects).
    static Result<std::unique_ptr<ContainerService>> open(Store& store, const Settings& settings,
                                                          Sandbox& sandbox);

    using Ctx = connect::CallContext;

    // Exposed ports must be 1 to 65535.
    Result<container::v1::CreateContainerResponse> CreateContainer(
        Ctx& ctx, const container::v1::CreateContainerRequest& request) override;
    Result<container::v1::GetContainerResponse> GetContainer(
        Ctx& ctx, const container::v1::GetContainerRequest& request) override;
    // The caller's containers, oldest first, narrowed by project, status and language; `total`
    // counts every match, `offset` and `limit` (0: no limit) pick the page.
    Result<container::v1::ListContainersResponse> ListContainers(
        Ctx& ctx, const container::v1::ListContainersRequest& request) override;
    Result<container::v1::DeleteContainerResponse> DeleteContainer(
        Ctx& ctx, const container::v1::DeleteContainerRequest& request) override;
    Result<container::v1::ExecuteCodeResponse> ExecuteCode(
        Ctx& ctx, const container::v1::ExecuteCodeRequest& request) override;
    Result<container::v1::StartContainerResponse> StartContainer(
        Ctx& ctx, const container::v1::StartContainerRequest& request) override;
    Result<container::v1::StopContainerResponse> StopContainer(
        Ctx& ctx, const container::v1::StopContainerRequest& request) override;
    // Registering a port again replaces its subdomain.
    Result<container::v1::RegisterDevPortResponse> RegisterDevPort(
        Ctx& ctx, const container::v1::RegisterDevPortRequest& request) override;
    Result<container::v1::UnregisterDevPortResponse> UnregisterDevPort(
        Ctx& ctx, const container::v1::UnregisterDevPortRequest& request) override;
    Result<container::v1::SyncStatusResponse> SyncStatus(
        Ctx& ctx, const container::v1::SyncStatusRequest& request) override;

  private:
    friend ComputeService;
    ContainerService(Store& store, const Settings& settings, Sandbox& sandbox);

    struct Row;
    Result<container::v1::Container> describe(const Row& row);
    std::string devURL(const std::string& id, int32_t port, const std::string& subdomain) const;
};

}  // namespace vesk::emulator
