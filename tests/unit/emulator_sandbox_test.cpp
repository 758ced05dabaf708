// The sandbox around what users run, tried with the real bubblewrap: who a program is inside,
// what it can see and change, its network, and the refusal when no sandbox can be had.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emulator/child_exec.h"
#include "emulator/sandbox.h"
#include "emulator/subprocess.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the next step reads or runs against it.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A data directory with two resources and a state file beside it, as the emulator lays them out.
class SandboxTest : public ::testing::Test {
  protected:
    // mkdtemp gives each test its own root, so tests never share files. The layout is
    // root/platform.db beside root/platform.db.data/workspaces/{mine,theirs}, and theirs/notes.txt
    // is the file a confined program must not reach.
    void SetUp() override {
        char tmpl[] = "/tmp/emulator-sandbox-XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the created path only when
        // the call succeeds.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        data = root / "platform.db.data";
        mine = data / "workspaces" / "mine";
        theirs = data / "workspaces" / "theirs";
        fs::create_directories(mine);
        fs::create_directories(theirs);
        writeText(theirs / "notes.txt", "their secret\n");
        writeText(root / "platform.db", "state\n");
    }
    // Removes the whole tree, including whatever the sandboxed programs wrote into mine.
    void TearDown() override { fs::remove_all(root); }

    // exitCode stays -1 when wrapping or running failed, so a test can tell that no process result
    // was recorded.
    struct Ran {
        int exitCode = -1;
        std::string out, err;
    };

    // Built positionally: only the first field (the resource directory) and the internet flag vary
    // in these tests.
    Confinement toMine(bool internet = true) const {
        return Confinement{mine.string(), "", {}, internet, true};
    }

    // Runs a bash script confined to `mine`.
    Ran run(Sandbox& sandbox, const std::string& script, bool internet = true) {
        Confinement how = toMine(internet);
        auto command = sandbox.wrap({"/bin/bash", {"-c", script}}, how);
        // On a refusal the failure is recorded with its message and run returns a default Ran,
        // whose exitCode is -1 and whose output is empty.
        EXPECT_TRUE(command) << command.error().message();
        if (!command) return {};
        // The child starts in mine with an environment holding nothing but PATH.
        ProcessSpec spec{
            command->program, command->args, mine.string(), {"PATH=/usr/bin:/bin"}, "", "t"};
        Ran ran;
        // The run has a 30 s deadline. Each piece of output is appended to out or err by its
        // stream, and returning success lets the run go on.
        auto outcome =
            processes.run(spec, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                          [&](OutputStream s, std::string_view piece) -> Result<void> {
                              (s == OutputStream::Stdout ? ran.out : ran.err).append(piece);
                              return {};
                          });
        EXPECT_TRUE(outcome) << outcome.error().message();
        if (outcome) ran.exitCode = outcome->exitCode;
        return ran;
    }

    // Bubblewrap is looked up as "bwrap", and the sandbox directory lies under the data directory.
    // Tests change bwrap and off from here.
    SandboxOptions options() const { return {"bwrap", false, (data / "sandbox").string()}; }

    fs::path root, data, mine, theirs;
    ProcessSupervisor processes;
};

// Output is compared with starts_with, so only the head of each listing must match. For example,
// ls -A on data must print just workspaces, and ls -A on root just platform.db.data, so the state
// file platform.db beside it is not visible.
TEST_F(SandboxTest, AProgramSeesOnlyItsOwnResourceAndTheSystem) {
    Sandbox sandbox(options());
    // Asserting readiness first stops the test with bubblewrap's own message instead of failing
    // every case.
    ASSERT_TRUE(sandbox.ready()) << sandbox.ready().error().message();
    struct Case {
        std::string what, script, out;
    };
    const std::vector<Case> cases = {
        {"an unprivileged user of its own", "id -u; id -g; id -un", "1000\n1000\nuser\n"},
        {"its directory is HOME and where it starts", "echo \"$HOME\"; pwd",
         mine.string() + "\n" + mine.string() + "\n"},
        {"other resources are not there", "ls ..; cat ../theirs/notes.txt 2>/dev/null || echo no",
         "mine\nno\n"},
        {"nor the data directory's other files",
         "ls -A " + data.string() + "; ls -A " + root.string(), "workspaces\nplatform.db.data\n"},
        {"nor the host's secrets",
         "test -e /etc/shadow || echo no shadow; test -e /etc/ssh || echo no host keys",
         "no shadow\nno host keys\n"},
        {"its own processes, with bwrap as the first", "cat /proc/1/comm", "bwrap\n"},
        {"the system is read-only", "touch /usr/x 2>/dev/null || echo refused", "refused\n"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the case's description, and stderr is printed beside
        // stdout for diagnosis.
        SCOPED_TRACE(c.what);
        auto ran = run(sandbox, c.script);
        EXPECT_TRUE(ran.out.starts_with(c.out)) << ran.out << ran.err;
    }
}

TEST_F(SandboxTest, WritesLandInTheResourceDirectory) {
    Sandbox sandbox(options());
    // The steps are chained with &&, so exit code 0 means all three writes succeeded inside the
    // sandbox and should now show at the host path of mine.
    auto ran = run(sandbox, "echo kept > notes.txt && mkdir -p sub && echo deep > sub/x");
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    std::ifstream kept(mine / "notes.txt");
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "kept");
    EXPECT_TRUE(fs::exists(mine / "sub" / "x"));
}

TEST_F(SandboxTest, WithoutInternetOnlyALoopbackInterfaceIsLeft) {
    Sandbox sandbox(options());
    // /proc/net/dev starts with two header lines. tail skips them, cut keeps the name before the
    // colon and tr strips the padding, which leaves one interface name per line.
    const std::string interfaces = "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '";
    EXPECT_EQ(run(sandbox, interfaces, false).out, "lo\n");
    // With internet the machine's interfaces are there (a machine has more than loopback).
    EXPECT_NE(run(sandbox, interfaces, true).out, "lo\n");
}

// With bwrap missing, wrap must fail with FailedPrecondition and this exact message rather than
// fall back to running the command as it is.
TEST_F(SandboxTest, NoBubblewrapIsARefusalNotAnUnconfinedRun) {
    SandboxOptions o = options();
    o.bwrap = (root / "no-such-bwrap").string();
    Sandbox sandbox(o);
    auto command = sandbox.wrap({"/bin/true", {}}, toMine());
    ASSERT_FALSE(command);
    EXPECT_EQ(connect::errorCode(command.error()), connect::kFailedPrecondition);
    EXPECT_EQ(connect::errorMessage(command.error()),
              "refusing to run code without a sandbox: " + o.bwrap +
                  " not found (install bubblewrap, or start the emulator with --unsandboxed)");

    // A bwrap that cannot set up its namespaces is refused the same way.
    writeText(root / "broken-bwrap", "#!/bin/sh\necho 'bwrap: no permission' >&2\nexit 1\n");
    // Gives the owner execute permission so the script can be started as bwrap. The script always
    // exits 1 after writing to stderr.
    fs::permissions(root / "broken-bwrap", fs::perms::owner_all);
    o.bwrap = (root / "broken-bwrap").string();
    Sandbox broken(o);
    auto refused = broken.ready();
    ASSERT_FALSE(refused);
    EXPECT_EQ(connect::errorCode(refused.error()), connect::kFailedPrecondition);
    EXPECT_NE(connect::errorMessage(refused.error()).find("cannot set up its namespaces"),
              std::string::npos)
        << refused.error().message();
}

// With off set, wrap returns the program and arguments unchanged and does not look for bwrap,
// which here points at a path that does not exist.
TEST_F(SandboxTest, OffRunsTheCommandAsItIs) {
    SandboxOptions o = options();
    o.off = true;
    o.bwrap = (root / "no-such-bwrap").string();
    Sandbox sandbox(o);
    auto command = sandbox.wrap({"/bin/echo", {"hi"}}, toMine());
    ASSERT_TRUE(command) << command.error().message();
    EXPECT_EQ(command->program, "/bin/echo");
    EXPECT_EQ(command->args, std::vector<std::string>{"hi"});
}

}  // namespace
}  // namespace vesk::emulator
