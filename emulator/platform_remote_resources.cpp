/*
 * Finds the resource an ID names for a caller by asking the VM, workspace or container service
 * that owns it. It copies the directory, running state, status word and internet flag into a
 * RemoteResource. A not-found answer becomes an empty optional, while any other error is passed on
 * unchanged.
 */
#include "emulator/platform_remote_resources.h"

#include "emulator/compute_common.h"
#include "emulator/container_service.h"
#include "emulator/vm_service.h"
#include "emulator/workspace_service.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {

namespace {

// A workspace or container: its directory and status as its service knows them.
template <typename Service>
Result<std::optional<RemoteResource>> computeResource(Service& service, const std::string& id,
                                                      const Identity& caller) {
    auto access = service.accessFor(caller, id);
    if (!access) {
        if (connect::errorCode(access.error()) == connect::kNotFound)
            return std::optional<RemoteResource>{};
        return std::unexpected(access.error());
    }
    RemoteResource r;
    r.name = id;
    r.directory = access->directory.string();
    // Only the Running phase counts as running; the phase's word is kept as the status in every
    // case.
    r.running = access->phase == Phase::Running;
    r.internet = access->internet;
    r.status = std::string(phaseWord(access->phase));
    return std::optional<RemoteResource>(std::move(r));
}

// Called only with a failed result, since it reads r.error(). A not-found error turns into no
// resource; other errors propagate.
template <typename T>
Result<std::optional<RemoteResource>> notFoundIsNothing(const Result<T>& r) {
    if (connect::errorCode(r.error()) == connect::kNotFound) return std::optional<RemoteResource>{};
    return std::unexpected(r.error());
}

}  // namespace

Result<std::optional<RemoteResource>> PlatformRemoteResources::find(RemoteKind kind,
                                                                    const std::string& id,
                                                                    const Identity& caller) {
    switch (kind) {
        case RemoteKind::VM: {
            auto vm = vms_.access(caller, id);
            if (!vm) return notFoundIsNothing(vm);
            RemoteResource r;
            r.name = vm->name;
            r.directory = vm->directory;
            r.running = vm->status == vm::v1::VM_STATUS_RUNNING;
            r.status = statusWord(vm::v1::VMStatus_Name(vm->status));
            // VMs carry their own SSH keys; workspaces and containers leave authorizedKeys unset
            // here.
            r.authorizedKeys = vm->sshKeys;
            r.internet = vm->internet;
            return std::optional<RemoteResource>(std::move(r));
        }
        case RemoteKind::Workspace:
            return computeResource(workspaces_, id, caller);
        case RemoteKind::Container:
            return computeResource(containers_, id, caller);
    }
    // A kind outside the three handled ones finds nothing.
    return std::optional<RemoteResource>{};
}

}  // namespace vesk::emulator
