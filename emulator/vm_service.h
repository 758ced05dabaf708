// vm.v1.VMService: virtual machines as records of their owner, in a project, each with a
// directory under <dataDir>/vms/<id> where its console shell runs.
//
// Choices the platform leaves open:
// - A new VM is "creating", a started or restarted one "starting"; both read as running once
//   settings.provisioningDelay has passed since the change. A graceful stop is "stopping" for
//   the same delay, a forced one "stopped" at once. Reads compute the status; sync_status also
//   writes the computed status back to the record.
// - Names are DNS labels, unique within a project. Another user's VM answers like a missing one.
// - Start needs a stopped VM, stop and restart a running one (stop also takes a starting one);
//   anything else is failed_precondition.
// - Ports 1-65535 can be exposed once each; the host name is "<port>-<first 8 of the ID>.vms.
//   localhost" and the URL its http:// form. Nothing listens there: ports are records.
// - The password is kept only as a hash. The SSH public keys are kept as given (one per line,
//   each checked to look like a key) for the SSH endpoint to accept.
// - UpdateResources and UpdateNetworkConfig change the record; the network attachment calls
//   answer unimplemented.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/platform.h"
#include "emulator/store.h"
#include "vm/v1/service.connect.h"

namespace vesk::emulator {

// What the console and SSH endpoints need to know about one VM.
struct VMAccess {
    std::string id;
    std::string name;
    std::string directory;  // empty when the emulator runs without a data directory
    vm::v1::VMStatus status = vm::v1::VM_STATUS_UNSPECIFIED;
    std::string username;
    std::vector<std::string> sshKeys;  // authorized_keys lines
    bool internet = true;
};

class VMService : public vm::v1::VMServiceHandler {
  public:
    using PasswordHasher = std::function<Result<std::string>(std::string_view password)>;

    // Brings the VM tables up to date (after users and projects).
    static Result<std::unique_ptr<VMService>> open(Store& store, const Settings& settings,
                                                   PasswordHasher hashPassword);

    // The VM `vmID` of `who`, with its status as of now; a not_found RPC error when it does not
    // exist or belongs to someone else.
    Result<VMAccess> access(const Identity& who, std::string_view vmID);
    // How many VMs a project holds (its counts in project listings).
    Result<int> countInProject(std::string_view projectID);

    using Ctx = connect::CallContext;
    Result<vm::v1::CreateVMResponse> CreateVM(Ctx& ctx,
                                              const vm::v1::CreateVMRequest& request) override;
    Result<vm::v1::GetVMResponse> GetVM(Ctx& ctx, const vm::v1::GetVMRequest& request) override;
    Result<vm::v1::ListVMsResponse> ListVMs(Ctx& ctx,
                                            const vm::v1::ListVMsRequest& request) override;
    Result<vm::v1::DeleteVMResponse> DeleteVM(Ctx& ctx,
                                              const vm::v1::DeleteVMRequest& request) override;
    Result<vm::v1::StartVMResponse> StartVM(Ctx& ctx,
                                            const vm::v1::StartVMRequest& request) override;
    Result<vm::v1::StopVMResponse> StopVM(Ctx& ctx, const vm::v1::StopVMRequest& request) override;
    Result<vm::v1::RestartVMResponse> RestartVM(Ctx& ctx,
                                                const vm::v1::RestartVMRequest& request) override;
    Result<vm::v1::UpdateNetworkConfigResponse> UpdateNetworkConfig(
        Ctx& ctx, const vm::v1::UpdateNetworkConfigRequest& request) override;
    Result<vm::v1::UpdateResourcesResponse> UpdateResources(
        Ctx& ctx, const vm::v1::UpdateResourcesRequest& request) override;
    Result<vm::v1::ExposePortResponse> ExposePort(
        Ctx& ctx, const vm::v1::ExposePortRequest& request) override;
    Result<vm::v1::UnexposePortResponse> UnexposePort(
        Ctx& ctx, const vm::v1::UnexposePortRequest& request) override;
    Result<vm::v1::ListExposedPortsResponse> ListExposedPorts(
        Ctx& ctx, const vm::v1::ListExposedPortsRequest& request) override;

  private:
    VMService(Store& store, const Settings& settings, PasswordHasher hashPassword)
        : store_(store), settings_(settings), hashPassword_(std::move(hashPassword)) {}

    struct Row;
    struct Effective;
    std::string directoryOf(const Row& row) const;
    Effective effective(const Row& row) const;
    Result<Row> loadVM(std::string_view ownerID, std::string_view id);
    // Writes a transition that has run its course into the record.
    Result<Row> settle(Row row);
    Result<void> changeState(const Row& row, vm::v1::VMStatus state);
    Result<void> fillVM(const Row& row, vm::v1::VM& out);
    Result<vm::v1::VM> describe(const Row& row);
    Result<std::string> assignAddress();
    // Start, stop and restart: the settled status decides the next one, or refuses.
    template <typename Response>
    Result<Response> transition(
        const Ctx& ctx, std::string_view id,
        const std::function<Result<vm::v1::VMStatus>(vm::v1::VMStatus)>& next);

    Store& store_;
    const Settings& settings_;
    PasswordHasher hashPassword_;
};

}  // namespace vesk::emulator
