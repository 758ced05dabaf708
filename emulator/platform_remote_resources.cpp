#include "emulator/platform_remote_resources.h"

#include "emulator/container_service.h"
#include "emulator/vm_service.h"
#include "emulator/workspace_service.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {

namespace {

// "VM_STATUS_RUNNING" -> "running".
std::string statusWord(const std::string& enumName) {
    std::string word = enumName.substr(enumName.rfind('_') + 1);
    for (auto& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

// A workspace or container: its directory and status as its service knows them.
template <typename Service, typename NameOf>
Result<std::optional<RemoteResource>> computeResource(Service& service, const std::string& id,
                                                      const Identity& caller, NameOf statusName,
                                                      int running) {
    auto status = service.statusFor(caller, id);
    if (!status) {
        if (connect::errorCode(status.error()) == connect::kNotFound)
            return std::optional<RemoteResource>{};
        return std::unexpected(status.error());
    }
    auto dir = service.directoryFor(caller, id);
    if (!dir) return std::unexpected(dir.error());
    auto internet = service.internetFor(caller, id);
    if (!internet) return std::unexpected(internet.error());
    RemoteResource r;
    r.name = id;
    r.directory = dir->string();
    r.running = static_cast<int>(*status) == running;
    r.internet = *internet;
    r.status = statusWord(statusName(*status));
    return std::optional<RemoteResource>(std::move(r));
}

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
            r.authorizedKeys = vm->sshKeys;
            r.internet = vm->internet;
            return std::optional<RemoteResource>(std::move(r));
        }
        case RemoteKind::Workspace:
            return computeResource(
                workspaces_, id, caller,
                [](auto s) { return workspace::v1::WorkspaceStatus_Name(s); },
                workspace::v1::WORKSPACE_STATUS_RUNNING);
        case RemoteKind::Container:
            return computeResource(
                containers_, id, caller, [](auto s) { return container::v1::Status_Name(s); },
                container::v1::STATUS_RUNNING);
    }
    return std::optional<RemoteResource>{};
}

}  // namespace vesk::emulator
