// The emulator's code runs: UTF-8 pieces of a byte stream, deadlines that end a program and
// everything it started, and the toolchain, input and environment of a run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "container/v1/container.pb.h"
#include "emulator/child_exec.h"
#include "emulator/code_runner.h"
#include "emulator/compute_common.h"
#include "emulator/subprocess.h"
#include "internal/connect/protocol.h"
#include "workspace/v1/workspace.pb.h"

namespace vesk::emulator {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether a process is gone (or only a zombie waiting for its parent).
bool gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

struct Collected {
    std::string out, err, both;
    OutputSink sink() {
        return [this](OutputStream s, std::string_view piece) -> Result<void> {
            (s == OutputStream::Stdout ? out : err).append(piece);
            both.append(piece);
            return {};
        };
    }
};

class CodeRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/emulator-compute-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST(Utf8Pieces, HoldsBackSplitCharactersAndReplacesBadBytes) {
    Utf8Pieces p;
    EXPECT_EQ(p.feed("ab\xe2\x82"), "ab");  // the euro sign is not complete yet
    EXPECT_EQ(p.feed("\xac!"), "\xe2\x82\xac!");
    EXPECT_EQ(p.feed("\xff"
                     "x"),
              "\xef\xbf\xbdx");
    EXPECT_EQ(p.feed("\xc3(y"), "\xef\xbf\xbd(y");  // a lead byte without its continuation
    EXPECT_EQ(p.feed("\xf0\x9f"), "");
    EXPECT_EQ(p.finish(), "\xef\xbf\xbd");  // cut off at the end
    EXPECT_EQ(p.finish(), "");
}

TEST(ProcessSupervisor, DeadlineEndsTheWholeGroup) {
    ProcessSupervisor sup;
    auto bash = findProgram("bash", "/usr/bin:/bin");
    ASSERT_TRUE(bash);
    Collected got;
    // A background child that would outlive its parent, then a parent that never ends.
    ProcessSpec spec{*bash, {"-c", "sleep 300 & echo $!; sleep 300"}, "/", {}, "", "t"};
    auto r = sup.run(spec, Clock::now() + std::chrono::milliseconds(500), got.sink());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->timedOut);
    EXPECT_EQ(r->exitCode, 128 + SIGKILL);
    ASSERT_FALSE(got.out.empty());
    int child = std::stoi(got.out);
    for (int i = 0; i < 200 && !gone(child); ++i)
        usleep(10000);
    EXPECT_TRUE(gone(child));
}

TEST(ProcessSupervisor, LeftoversDoNotKeepARunOpen) {
    ProcessSupervisor sup;
    auto bash = findProgram("bash", "/usr/bin:/bin");
    ASSERT_TRUE(bash);
    Collected got;
    // The background sleep holds standard output open after bash has exited.
    ProcessSpec spec{*bash, {"-c", "sleep 300 & echo started; exit 4"}, "/", {}, "", "t"};
    auto r = sup.run(spec, Clock::now() + std::chrono::minutes(5), got.sink());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->exitCode, 4);
    EXPECT_EQ(got.out, "started\n");
}

TEST(ProcessSupervisor, TerminateEndsTaggedRuns) {
    ProcessSupervisor sup;
    auto bash = findProgram("bash", "/usr/bin:/bin");
    ASSERT_TRUE(bash);
    std::thread runner;
    Result<ProcessOutcome> outcome = fail("not run");
    std::atomic<bool> started{false};
    runner = std::thread([&] {
        ProcessSpec spec{*bash, {"-c", "echo go; exec sleep 300"}, "/", {}, "", "ws-1"};
        outcome = sup.run(spec, Clock::now() + std::chrono::minutes(5),
                          [&](OutputStream, std::string_view) -> Result<void> {
                              started = true;
                              return {};
                          });
    });
    while (!started)
        usleep(1000);
    sup.terminate("other", std::chrono::milliseconds(0));  // someone else's runs: untouched
    sup.terminate("ws-1", std::chrono::seconds(5));
    runner.join();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(outcome->terminated);
    EXPECT_EQ(outcome->exitCode, 128 + SIGTERM);
}

TEST_F(CodeRunnerTest, RunsCodeFromAFileWithInputAndEnvironment) {
    CodeRunner runner(root / "scratch");
    fs::create_directory(root / "ws");
    CodeRun run;
    run.language = CodeLanguage::Bash;
    // Shell words in the code are the program's own business: no shell stands before it.
    run.code = "read line; echo \"$line/$GREETING/$(pwd)\"; echo oops >&2; exit 3";
    run.workDir = root / "ws";
    run.stdinData = "from stdin\n";
    run.env = {{"GREETING", "hello"}};
    run.timeout = std::chrono::seconds(30);
    Collected got;
    auto r = runner.run(run, got.sink());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_EQ(got.out, "from stdin/hello/" + (root / "ws").string() + "\n");
    EXPECT_EQ(got.err, "oops\n");
    // The code file went away with the run.
    EXPECT_TRUE(fs::is_empty(root / "scratch"));

    run.env = {{"BAD=NAME", "x"}};
    r = runner.run(run, got.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "invalid_argument: invalid environment variable name: \"BAD=NAME\"");
}

TEST_F(CodeRunnerTest, TheEmulatorsOwnEnvironmentStaysOut) {
    ::setenv("EMULATOR_SECRET", "hunter2", 1);
    CodeRunner runner(root / "scratch");
    CodeRun run;
    run.language = CodeLanguage::Bash;
    run.code = "echo \"[${EMULATOR_SECRET-}]\"";
    run.workDir = root;
    Collected got;
    auto r = runner.run(run, got.sink());
    ::unsetenv("EMULATOR_SECRET");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got.out, "[]\n");
}

TEST_F(CodeRunnerTest, AMissingToolchainIsAClearError) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    ::setenv("PATH", (root / "empty").c_str(), 1);
    CodeRunner runner(root / "scratch");
    CodeRun run;
    run.language = CodeLanguage::Go;
    run.code = "package main";
    run.workDir = root;
    Collected got;
    auto r = runner.run(run, got.sink());
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed_precondition: the go toolchain is not installed on this platform (go not "
              "found in PATH)");
}

// Messages name a phase with one word for both kinds; it must be the word each contract's
// status name ends with, as clients show it.
TEST(Phase, WordsAreTheContractsStatusWords) {
    struct Case {
        Phase phase;
        workspace::v1::WorkspaceStatus workspace;
        container::v1::Status container;
    };
    for (const Case& c : {
             Case{Phase::Creating, workspace::v1::WORKSPACE_STATUS_CREATING,
                  container::v1::STATUS_CREATING},
             Case{Phase::Starting, workspace::v1::WORKSPACE_STATUS_STARTING,
                  container::v1::STATUS_STARTING},
             Case{Phase::Running, workspace::v1::WORKSPACE_STATUS_RUNNING,
                  container::v1::STATUS_RUNNING},
             Case{Phase::Stopped, workspace::v1::WORKSPACE_STATUS_STOPPED,
                  container::v1::STATUS_STOPPED},
         }) {
        EXPECT_EQ(phaseWord(c.phase), statusWord(workspace::v1::WorkspaceStatus_Name(c.workspace)));
        EXPECT_EQ(phaseWord(c.phase), statusWord(container::v1::Status_Name(c.container)));
    }
}

}  // namespace
}  // namespace vesk::emulator
