// The word conversions of the vm and network commands, and the ssh command line of `vm ssh`.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cmd/network.h"
#include "internal/cmd/vm.h"
#include "internal/cmd/vm_ssh.h"

namespace vesk::cmd {
namespace {

// Table and spot tests fix how vm and network words are parsed and printed. They check how `vm
// ssh` picks the SSH user and builds its ssh arguments, and that a user that looks like an option
// is refused. Parsing ignores case but matches only exact spellings. Unknown numbers print as
// their digits. The ProxyCommand quotes the program path and the host name for the shell and
// doubles % for ssh.
TEST(VMWords, OSTypeAcceptsItsSpellingsInAnyCase) {
    struct Case {
        const char* text;
        vm::v1::OSType want;
    };
    // Matching ignores case but not spacing. A bare "ubuntu" means 24, while an unlisted version
    // or a leading space gives UNSPECIFIED.
    const Case cases[] = {
        {"ubuntu-22.04", vm::v1::OS_TYPE_UBUNTU_22},   {"Ubuntu22", vm::v1::OS_TYPE_UBUNTU_22},
        {"ubuntu-24.04", vm::v1::OS_TYPE_UBUNTU_24},   {"ubuntu24", vm::v1::OS_TYPE_UBUNTU_24},
        {"UBUNTU", vm::v1::OS_TYPE_UBUNTU_24},         {"debian", vm::v1::OS_TYPE_DEBIAN_12},
        {"DEBIAN-12", vm::v1::OS_TYPE_DEBIAN_12},      {"debian12", vm::v1::OS_TYPE_DEBIAN_12},
        {"fedora-40", vm::v1::OS_TYPE_FEDORA_40},      {"fedora", vm::v1::OS_TYPE_FEDORA_40},
        {"ubuntu-20.04", vm::v1::OS_TYPE_UNSPECIFIED}, {"", vm::v1::OS_TYPE_UNSPECIFIED},
        {" ubuntu", vm::v1::OS_TYPE_UNSPECIFIED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseOSType(c.text), c.want) << '"' << c.text << '"';
}

TEST(VMWords, DiskTypeFallsBackToNVMeSilently) {
    EXPECT_EQ(parseDiskType("SSD"), vm::v1::DISK_TYPE_SSD);
    EXPECT_EQ(parseDiskType("ssd"), vm::v1::DISK_TYPE_SSD);
    // Any word other than ssd, in any case, including an empty one, gives NVME without an error.
    EXPECT_EQ(parseDiskType("hdd"), vm::v1::DISK_TYPE_NVME);
    EXPECT_EQ(parseDiskType(""), vm::v1::DISK_TYPE_NVME);
}

TEST(VMWords, StatusAndOSTexts) {
    EXPECT_EQ(formatVMStatus(vm::v1::VM_STATUS_RUNNING), "running");
    EXPECT_EQ(formatVMStatus(vm::v1::VM_STATUS_STOPPED), "stopped");  // 4, not stopping
    EXPECT_EQ(formatVMStatus(vm::v1::VM_STATUS_UNSPECIFIED), "unspecified");
    // A number outside the known values is printed as its digits.
    EXPECT_EQ(formatVMStatus(42), "42");
    EXPECT_EQ(formatOSType(vm::v1::OS_TYPE_UBUNTU_24), "ubuntu-24");
    EXPECT_EQ(formatOSType(vm::v1::OS_TYPE_FEDORA_40), "fedora-40");
    EXPECT_EQ(formatOSType(9), "9");
}

TEST(VMWords, SSHUserComesFromFlagThenVMThenImage) {
    // A null username leaves ssh_info unset, while "" sets it empty. The table shows both fall
    // through to the image's default user.
    auto vmWith = [](vm::v1::OSType os, const char* username) {
        vm::v1::VM vm;
        vm.set_os_type(os);
        if (username) vm.mutable_ssh_info()->set_username(username);
        return vm;
    };
    struct Case {
        std::string flag;
        vm::v1::VM vm;
        std::string want;
    };
    // The flag wins, then a non-empty VM username, then the name that goes with the OS type.
    // UNSPECIFIED, like Ubuntu, gives ubuntu.
    const Case cases[] = {
        {"root", vmWith(vm::v1::OS_TYPE_DEBIAN_12, "admin"), "root"},
        {"", vmWith(vm::v1::OS_TYPE_DEBIAN_12, "admin"), "admin"},
        {"", vmWith(vm::v1::OS_TYPE_DEBIAN_12, ""), "debian"},
        {"", vmWith(vm::v1::OS_TYPE_DEBIAN_12, nullptr), "debian"},
        {"", vmWith(vm::v1::OS_TYPE_FEDORA_40, nullptr), "fedora"},
        {"", vmWith(vm::v1::OS_TYPE_UBUNTU_22, nullptr), "ubuntu"},
        {"", vmWith(vm::v1::OS_TYPE_UNSPECIFIED, nullptr), "ubuntu"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sshUserFor(c.flag, c.vm), c.want) << c.vm.ShortDebugString();
}

TEST(VMSSH, ArgumentsRouteThroughTheProxyCommand) {
    // The ProxyCommand holds the quoted program path, the quoted name with .corlane added, and
    // port 22. The user@host target comes last, after all -o options.
    EXPECT_EQ(vmSSHArgs("/usr/local/bin/vesk", "admin", "dev"),
              (std::vector<std::string>{
                  "-o", "ProxyCommand='/usr/local/bin/vesk' proxy 'dev.corlane' 22", "-o",
                  "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR", "-o",
                  "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "admin@dev.corlane"}));
}

TEST(VMSSH, PathAndNameStayLiteralForTheShellAndForSSH) {
    // A quote ends the quoted word only to add an escaped one; ssh would expand "%h" itself.
    auto args = vmSSHArgs("/home/o'neil/100% tools/vesk", "admin", "it's");
    // The odd path and name change only the quoting, not the number of arguments.
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[1],
              "ProxyCommand='/home/o'\\''neil/100%% tools/vesk' proxy 'it'\\''s.corlane' 22");
    // An empty string still becomes one quoted word.
    EXPECT_EQ(shellQuote(""), "''");
    EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
}

TEST(VMSSH, AUserThatReadsAsAnOptionIsRefused) {
    EXPECT_TRUE(checkSSHUser("admin"));
    // This text would be read by ssh as an option and not as a user, so checkSSHUser rejects it
    // and quotes it in the message.
    auto bad = checkSSHUser("-oProxyCommand=touch /tmp/x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid SSH user: \"-oProxyCommand=touch /tmp/x\"");
}

TEST(NetworkWords, TypesAndTheirTexts) {
    EXPECT_EQ(parseNetworkType("MACVLAN"), network::v1::NETWORK_TYPE_MACVLAN);
    EXPECT_EQ(parseNetworkType("ipvlan"), network::v1::NETWORK_TYPE_IPVLAN);
    EXPECT_EQ(parseNetworkType("bridge"), network::v1::NETWORK_TYPE_BRIDGE);
    // Parsing ignores case, and any unknown word, even one that starts like a known type, falls
    // back to BRIDGE.
    EXPECT_EQ(parseNetworkType("macvlan2"), network::v1::NETWORK_TYPE_BRIDGE);
    EXPECT_EQ(formatNetworkType(network::v1::NETWORK_TYPE_MACVLAN), "macvlan");
    EXPECT_EQ(formatNetworkType(network::v1::NETWORK_TYPE_UNSPECIFIED), "unspecified");
    EXPECT_EQ(formatNetworkType(7), "7");
}

}  // namespace
}  // namespace vesk::cmd
