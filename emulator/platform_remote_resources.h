// The resources terminals and SSH tunnels reach, as the services that own them know them.
#pragma once

#include "emulator/remote_access.h"

namespace vesk::emulator {

class VMService;
class WorkspaceService;
class ContainerService;

class PlatformRemoteResources : public RemoteResources {
  public:
    PlatformRemoteResources(WorkspaceService& workspaces, ContainerService& containers,
                            VMService& vms)
        : workspaces_(workspaces), containers_(containers), vms_(vms) {}
    Result<std::optional<RemoteResource>> find(RemoteKind kind, const std::string& id,
                                               const Identity& caller) override;

  private:
    WorkspaceService& workspaces_;
    ContainerService& containers_;
    VMService& vms_;
};

}  // namespace vesk::emulator
