// The resources terminals and SSH tunnels reach, as the services that own them know them.
#pragma once

#include "emulator/remote_access.h"

namespace vesk::emulator {

class VMService;

class PlatformRemoteResources : public RemoteResources {
  public:
    explicit PlatformRemoteResources(VMService& vms) : vms_(vms) {}
    Result<std::optional<RemoteResource>> find(RemoteKind kind, const std::string& id,
                                               const Identity& caller) override;

  private:
    VMService& vms_;
};

}  // namespace vesk::emulator
