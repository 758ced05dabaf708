// What platform users run is confined: code runs see their own resource and the system only, as
// an unprivileged user; without bubblewrap the platform refuses to run code at all, unless it
// was started --unsandboxed.
#include <unistd.h>

#include <gtest/gtest.h>

#include "compute_fixture.h"
#include "internal/client/client.h"
#include "workspace/v1/service.connect.h"

namespace vesk::test {
namespace {

const std::string kRefusal =
    "refusing to run code without a sandbox: /nonexistent/bwrap not found (install bubblewrap, "
    "or start the emulator with --unsandboxed)";

class SandboxedCode : public ComputeFixture {};

TEST_F(SandboxedCode, RunsAsAnUnprivilegedUserThatSeesOnlyItsOwnResource) {
    auto mine = makeWorkspace("mine");
    auto theirs = makeWorkspace("theirs");
    auto wrote = vesk({"workspace", "exec", theirs.id(), "open('notes.txt', 'w').write('secret')"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    auto own = vesk({"workspace", "exec", theirs.id(), "print(open('notes.txt').read())"});
    EXPECT_EQ(own.out, "secret\n") << own.err;

    // The neighbour's directory, the data directory's other parts and the emulator's own
    // process are out of sight.
    auto r = vesk({"workspace", "exec", mine.id(),
                   "import glob, os; print(os.getuid(), glob.glob('../*/notes.txt'), "
                   "os.listdir('..'), os.listdir('../..'), open('/proc/1/comm').read().strip())"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1000 [] ['" + mine.id() + "'] ['workspaces'] bwrap\n");

    // Containers too; their code file is the run's own, not a path on the platform.
    auto box = makeContainer("box");
    r = vesk({"container", "exec", "box", "id -un; echo $0; ls .."});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "user\n/tmp/code/main.sh\n" + box.id() + "\n");
}

TEST_F(SandboxedCode, InternetAccessFollowsTheResource) {
    const std::string interfaces = "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '";
    // A container has no internet unless made with it: only a loopback interface of its own.
    makeContainer("box");
    auto r = vesk({"container", "exec", "box", interfaces});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lo\n");
    // A workspace has it unless made without: the machine's interfaces.
    workspace::v1::CreateWorkspaceRequest req;
    req.set_project_id(project.id());
    req.set_name("online");
    req.set_language(workspace::v1::LANGUAGE_PYTHON);
    req.mutable_network_config()->set_enabled(true);
    config::Config cfg = loadConfig();
    auto online = client::getWorkspaceClient(cfg)->CreateWorkspace(req);
    ASSERT_TRUE(online) << online.error().message();
    r = vesk({"workspace", "exec", online->workspace().id(),
              "print([l.split(':')[0].strip() for l in open('/proc/net/dev').readlines()[2:]])"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out, "['lo']\n");
    EXPECT_NE(r.out.find("'lo'"), std::string::npos) << r.out;
}

class WithoutBubblewrap : public ComputeFixture {
  protected:
    std::vector<std::string> extraEmulatorArgs() const override {
        return {"--bwrap", "/nonexistent/bwrap"};
    }
};

TEST_F(WithoutBubblewrap, CodeIsRefusedNotRunUnconfined) {
    auto ws = makeWorkspace("dev");
    auto r = vesk({"workspace", "exec", ws.id(), "open('ran', 'w')"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r), "Error: execution failed: failed_precondition: " + kRefusal);
    makeContainer("box");
    r = vesk({"container", "exec", "box", "touch ran"});
    EXPECT_EQ(lastErrorLine(r), "Error: execution failed: failed_precondition: " + kRefusal);
    r = vesk({"workspace", "exec", ws.id(), "--stream", "open('ran', 'w')"});
    EXPECT_NE(r.err.find(kRefusal), std::string::npos) << r.err;
}

// Where every user may act as the emulator's account anyway (a developer alone on the machine),
// code runs as that account, as it always did.
class Unsandboxed : public ComputeFixture {
  protected:
    std::vector<std::string> extraEmulatorArgs() const override {
        return {"--unsandboxed", "--bwrap", "/nonexistent/bwrap"};
    }
};

TEST_F(Unsandboxed, CodeRunsAsTheEmulatorsAccount) {
    auto ws = makeWorkspace("dev");
    auto r = vesk({"workspace", "exec", ws.id(), "import os; print(os.getuid())"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(::geteuid()) + "\n");
}

}  // namespace
}  // namespace vesk::test
