#include "emulator/platform_remote_resources.h"

#include "emulator/vm_service.h"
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
            return std::optional<RemoteResource>(std::move(r));
        }
        case RemoteKind::Workspace:
        case RemoteKind::Container:
            break;
    }
    return std::optional<RemoteResource>{};
}

}  // namespace vesk::emulator
