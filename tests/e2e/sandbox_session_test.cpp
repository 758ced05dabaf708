// Terminal shells and SSH sessions run in the resource's sandbox, like code runs: an
// unprivileged user that sees only its own resource, with the resource's network.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote_fixture.h"

namespace vesk::test {
namespace {

constexpr const char* kMine = "4f0c9a1e-2b3d-4c5e-8f6a-7b8c9d0e1f2a";
constexpr const char* kTheirs = "5a1d0b2f-3c4e-4d6f-9a7b-8c9d0e1f2a3b";

class SandboxedSessions : public RemoteFixture {
  protected:
    // Another user's neighbouring resource with a file that must stay out of sight.
    void addNeighbour(const std::string& kind) {
        std::string theirs = addResource(kind, kTheirs, "theirs");
        writeFile(theirs + "/notes.txt", "their-secret\n");
    }
};

TEST_F(SandboxedSessions, AShellSeesOnlyItsOwnResource) {
    for (std::string kind : {"workspace", "vm"}) {
        SCOPED_TRACE(kind);
        addResource(kind, kMine, "mine");
        addNeighbour(kind);
        PtyProcess p({TERMINAL_DRIVER_BIN, kind, kMine},
                     {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
        ASSERT_TRUE(p.waitForRawMode());
        p.type("id -un; ls ..; cat ../*/notes.txt; echo end-$((6*7))\r");
        std::string out = p.readUntil("end-42");
        EXPECT_NE(out.find("user\r\n" + std::string(kMine) + "\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("their-secret"), std::string::npos) << out;
        p.type("exit\r");
        EXPECT_EQ(p.wait(), 0) << p.errors();
    }
}

TEST_F(SandboxedSessions, AnSSHSessionSeesOnlyItsOwnResourceAndItsNetwork) {
    std::string publicKey = newSSHKey(home);
    // A VM without internet access: only a loopback interface of its own.
    addResource("vm", kMine, "box", true, {publicKey}, false);
    addNeighbour("vm");
    ASSERT_EQ(vesk({"ssh", "setup"}).status, 0);

    passwd* pw = ::getpwuid(::geteuid());
    auto ssh = run("/usr/bin/ssh",
                   {"-F", home.file(".ssh/config"), "-i", home.file("id_ed25519"), "-o",
                    "UserKnownHostsFile=" + home.file("known_hosts"), "-o", "BatchMode=yes",
                    std::string(pw ? pw->pw_name : "root") + "@" + kMine + ".corlane",
                    "id -un; ls ..; cat ../*/notes.txt 2>/dev/null; "
                    "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '"},
                   home.path());
    EXPECT_EQ(ssh.status, 0) << ssh.err;
    EXPECT_EQ(ssh.out, "user\n" + std::string(kMine) + "\nlo\n");
}

}  // namespace
}  // namespace vesk::test
