// The vm command group: its word conversions, and the commands' actions apart from their
// wiring, so tests can reach both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cmd/app.h"
#include "internal/util/error.h"
#include "vm/v1/vm.pb.h"

namespace vesk::cmd {

// The --os text, any letter case: "ubuntu-22.04"/"ubuntu22", "ubuntu-24.04"/"ubuntu24"/"ubuntu",
// "debian-12"/"debian12"/"debian", "fedora-40"/"fedora40"/"fedora"; anything else is
// OS_TYPE_UNSPECIFIED, which create refuses.
vm::v1::OSType parseOSType(std::string_view text);

// "ssd" in any letter case is SSD; every other text is NVMe, without a word.
vm::v1::DiskType parseDiskType(std::string_view text);

// "running", "stopped", ...; a number the contract does not name shows as its digits.
std::string formatVMStatus(int status);
// "ubuntu-24", "debian-12", ...; unnamed numbers as digits.
std::string formatOSType(int osType);

// The login user of `vm ssh`: --user, else the VM's ssh_info username, else the OS image's
// usual account ("debian", "fedora", or "ubuntu" for everything else).
std::string sshUserFor(const std::string& userFlag, const vm::v1::VM& vm);

struct VMCreateOptions {
    std::string name;
    std::string os = "ubuntu-24.04";
    std::string username = "admin";
    std::string password;
    std::string sshKey;
    int32_t cpu = 2;
    int32_t memory = 4;
    int32_t disk = 50;
    std::string diskType = "nvme";
    bool internet = true;
    std::string cloudInit;
};

struct VMListOptions {
    bool all = false;
    bool sync = false;
};

struct VMStopOptions {
    std::string nameOrID;
    bool force = false;
};

struct VMPortOptions {
    std::string id;    // sent as typed: these commands do not resolve names
    std::string port;  // the argument's text, read by the shared port rule
    std::string name;  // expose-port only
};

Result<void> runVMCreate(App& app, const VMCreateOptions& o);
Result<void> runVMList(App& app, const VMListOptions& o);
Result<void> runVMGet(App& app, const std::string& nameOrID, bool sync);
Result<void> runVMDelete(App& app, const std::string& nameOrID, bool yes);
Result<void> runVMStart(App& app, const std::string& nameOrID);
Result<void> runVMStop(App& app, const VMStopOptions& o);
Result<void> runVMRestart(App& app, const std::string& id);
Result<void> runVMConsole(App& app, const std::string& nameOrID);
Result<void> runVMSSH(App& app, const std::string& nameOrID, const std::string& user);
Result<void> runVMExposePort(App& app, const VMPortOptions& o);
Result<void> runVMUnexposePort(App& app, const VMPortOptions& o);
Result<void> runVMListPorts(App& app, const std::string& id);

}  // namespace vesk::cmd
