// SSH sessions to resources made through vesk: `vm ssh` running the system ssh client through
// the ProxyCommand it builds, the hosts `ssh setup` configures for workspaces and containers,
// and the console's refusal of a VM that is not running.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform_fixture.h"

namespace vesk::test {
namespace {

std::string loginName() {
    passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "root";
}

class VMSessions : public PlatformFixture {
  protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        if (HasFatalFailure()) return;
        setActiveProject(createProject("vms").id());
    }
};

TEST_F(VMSessions, SSHRunsTheSystemClientThroughTheTunnel) {
    std::string publicKey = newSSHKey(home);
    auto created = vesk({"vm", "create", "box", "--password", "pw", "--ssh-key", publicKey});
    ASSERT_EQ(created.status, 0) << created.err;

    // ssh reads the account's ~/.ssh, not HOME's: a stand-in on PATH adds the test's key and
    // known-hosts file, records the arguments vesk gave, and runs a command on the VM.
    TempDir bin;
    const std::string wrapper = bin.file("ssh");
    writeFile(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + home.file("ssh-args") +
                           "\nexec /usr/bin/ssh -i " + home.file("id_ed25519") +
                           " -o UserKnownHostsFile=" + home.file("known_hosts") +
                           " -o BatchMode=yes \"$@\" 'echo vm-$((6*7))'\n");
    ::chmod(wrapper.c_str(), 0755);
    RunOptions opts;
    opts.env["PATH"] = bin.path() + ":/usr/bin:/bin";
    auto ssh = vesk({"vm", "ssh", "box", "--user", loginName()}, opts);
    EXPECT_EQ(ssh.status, 0) << ssh.err;
    EXPECT_NE(ssh.out.find("vm-42\n"), std::string::npos) << ssh.out;
    auto args = readFile(home.file("ssh-args"));
    EXPECT_NE(args.find(" proxy 'box.corlane' 22\n"), std::string::npos) << args;
    EXPECT_TRUE(args.ends_with(loginName() + "@box.corlane\n")) << args;

    // What ssh reports is the command's failure.
    writeFile(wrapper, "#!/bin/sh\nexit 255\n");
    auto failed = vesk({"vm", "ssh", "box", "--user", loginName()}, opts);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(lastErrorLine(failed), "Error: exit status 255");
}

// The emulator accepts the test's key for every resource, as for workspaces and containers,
// which carry no key of their own.
class SSHSetupSessions : public PlatformFixture {
  protected:
    void SetUp() override {
        newSSHKey(keys);
        PlatformFixture::SetUp();
        if (HasFatalFailure()) return;
        setActiveProject(createProject("dev").id());
    }
    std::vector<std::string> extraEmulatorArgs() const override {
        return {"--ssh-authorized-keys", keys.file("id_ed25519.pub")};
    }
    TempDir keys;
};

TEST_F(SSHSetupSessions, RealSSHReachesWorkspacesAndContainersByName) {
    ASSERT_EQ(vesk({"workspace", "create", "web", "--language", "python"}).status, 0);
    ASSERT_EQ(vesk({"container", "create", "box", "--language", "python"}).status, 0);
    auto setup = vesk({"ssh", "setup"});
    ASSERT_EQ(setup.status, 0) << setup.err;
    for (const std::string host : {"web.workspace.corlane", "box.container.corlane"}) {
        // The configured user is the platform's; the emulator's sshd logs in as this account.
        auto ssh = run("/usr/bin/ssh",
                       {"-F", home.file(".ssh/config"), "-i", keys.file("id_ed25519"), "-o",
                        "UserKnownHostsFile=" + home.file("known_hosts"), "-o", "BatchMode=yes",
                        "-l", loginName(), host, "echo reached-$((40+2))"},
                       home.path());
        EXPECT_EQ(ssh.status, 0) << host << ": " << ssh.err;
        EXPECT_EQ(ssh.out, "reached-42\n") << host;
    }
}

TEST_F(VMSessions, ConsoleOfAStoppedVMIsRefusedBeforeAnySession) {
    ASSERT_EQ(vesk({"vm", "create", "box", "--password", "pw"}).status, 0);
    ASSERT_EQ(vesk({"vm", "stop", "box", "--force"}).status, 0);
    auto console = vesk({"vm", "console", "box"});
    EXPECT_EQ(console.status, 1);
    EXPECT_TRUE(lastErrorLine(console).starts_with("Error: VM is not running (status: "))
        << console.err;
}

}  // namespace
}  // namespace vesk::test
