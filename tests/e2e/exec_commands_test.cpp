// Running code remotely against the emulator: where the code comes from, what is sent, where
// the output goes, exit codes, and streams that end in every way a stream can end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "compute_fixture.h"

namespace vesk::test {
namespace {

namespace pb = ::workspace::v1;

// Runs `workspace exec` and `container exec` against the emulator, checking the requests in the
// journal and how output, errors and exit codes reach the terminal. For streamed runs, the helpers
// below build Connect stream bodies byte by byte. `serveStream` installs them as a fault on
// StreamExecute, so vesk reads exactly those bytes instead of a real run. That covers the order of
// pieces, repeated or missing results, errors in the end message, and streams cut short.
// `ExecCommands` adds a workspace named "dev" to the compute fixture, and a way to read standard
// error merged into standard output.
constexpr const char* kExecute = "/workspace.v1.WorkspaceService/Execute";
constexpr const char* kStream = "/workspace.v1.WorkspaceService/StreamExecute";
constexpr const char* kListWorkspaces = "/workspace.v1.WorkspaceService/ListWorkspaces";
constexpr const char* kExecuteCode = "/container.v1.ContainerService/ExecuteCode";

// An empty `cwd` keeps the runner's default directory.
RunOptions withInput(const std::string& input, const std::string& cwd = "") {
    RunOptions o;
    o.stdinData = input;
    o.cwd = cwd;
    return o;
}

// One Connect stream envelope.
std::string envelope(uint8_t flags, const std::string& payload) {
    // One flags byte, then the payload length as four bytes with the most significant first, then
    // the payload. For payload "{}" and flags 2 that is 2, 0, 0, 0, 2, '{', '}'.
    std::string out(1, static_cast<char>(flags));
    auto n = static_cast<uint32_t>(payload.size());
    for (int shift : {24, 16, 8, 0})
        out += static_cast<char>((n >> shift) & 0xff);
    return out + payload;
}

// The type is an int so that values outside the enum, like 9 below, can be put on the wire.
std::string outputBytes(int type, const std::string& data) {
    pb::StreamExecutionResponse m;
    m.mutable_output()->set_type(static_cast<pb::OutputType>(type));
    m.mutable_output()->set_data(data);
    return m.SerializeAsString();
}

std::string resultBytes(int exitCode) {
    pb::StreamExecutionResponse m;
    m.mutable_result()->set_exit_code(exitCode);
    return m.SerializeAsString();
}

std::string piece(int type, const std::string& data) {
    return envelope(0, outputBytes(type, data));
}
std::string result(int exitCode) {
    return envelope(0, resultBytes(exitCode));
}
// Flags 2 marks the end-of-stream message; an empty JSON object there means the stream ended
// without error.
const std::string kEndOK = envelope(2, "{}");
std::string endWith(const std::string& code, const std::string& message) {
    // An end-of-stream message carrying a Connect error code and message.
    return envelope(2, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

class ExecCommands : public ComputeFixture {
  protected:
    void SetUp() override {
        ComputeFixture::SetUp();
        if (HasFatalFailure()) return;
        ws = makeWorkspace("dev");
    }

    // The next StreamExecute is answered with exactly these bytes.
    void serveStream(const std::string& body) const {
        // The fault replaces the service's answer with a 200 response whose body is exactly
        // `body`.
        emu->addFault({{"procedure", kStream},
                       {"status", 200},
                       {"contentType", "application/connect+proto"},
                       {"body", body}});
    }

    // vesk with standard error joined to standard output, to see how the two interleave.
    RunResult veskMerged(const std::vector<std::string>& args) const {
        // `$0` becomes the vesk binary and `$@` the arguments. `exec` replaces the shell so the
        // status is vesk's own, and `2>&1` sends both streams down one pipe in the order they were
        // written.
        std::vector<std::string> shArgs{"-c", "exec \"$0\" \"$@\" 2>&1", veskBinary()};
        shArgs.insert(shArgs.end(), args.begin(), args.end());
        return run("/bin/sh", shArgs, home.path());
    }

    pb::Workspace ws;
};

TEST_F(ExecCommands, UnaryWritesEachStreamAndFailsOnTheExitCode) {
    auto r = vesk({"workspace", "exec", ws.id(),
                   "import sys; print('out'); print('err', file=sys.stderr); sys.exit(3)"});
    // A non-zero exit code from the run becomes status 1 and an "exit code" error, after the run's
    // own error output.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_TRUE(r.err.starts_with("err\nError: exit code: 3\n")) << r.err;
    EXPECT_EQ(lastErrorLine(r), "Error: exit code: 3");

    pb::ExecutionRequest want;
    want.set_workspace_id(ws.id());
    want.set_code("import sys; print('out'); print('err', file=sys.stderr); sys.exit(3)");
    // 30 seconds is the timeout sent when `-t` is not given.
    want.set_timeout_seconds(30);
    EXPECT_EQ(sentOnce<pb::ExecutionRequest>(kExecute).SerializeAsString(),
              want.SerializeAsString());  // no filename, stdin, env_vars or working_dir

    // Success writes only what came back, unchanged; the code runs in the workspace directory.
    r = vesk({"ws", "exec", ws.id(), "-t", "7", "import os,sys; sys.stdout.write(os.getcwd())"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("/workspaces/" + ws.id())) << r.out;
    EXPECT_EQ(r.err, "");
    // `-t 7` reaches the request unchanged.
    EXPECT_EQ(sent<pb::ExecutionRequest>(kExecute).back().timeout_seconds(), 7);
}

TEST_F(ExecCommands, CodeSources) {
    // Several arguments are joined with single spaces.
    auto r = vesk({"workspace", "exec", ws.id(), "print('a',", "'b')"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a b\n");

    // Only the workspace named: standard input to its end.
    r = vesk({"workspace", "exec", ws.id()}, withInput("x = 6\nprint(x * 7)\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "42\n");

    // An empty input sends no code at all.
    emu->clearJournal();
    r = vesk({"workspace", "exec", ws.id()}, withInput(""));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The request holds only the workspace and the timeout: the code field is absent, not an empty
    // string.
    auto req = sentOnce<pb::ExecutionRequest>(kExecute);
    pb::ExecutionRequest want;
    want.set_workspace_id(ws.id());
    want.set_timeout_seconds(30);
    EXPECT_EQ(req.SerializeAsString(), want.SerializeAsString());

    // --file wins over code arguments; the name goes along as typed.
    TempDir dir;
    writeFile(dir.file("job.py"), "print('from file')\n");
    emu->clearJournal();
    r = vesk({"workspace", "exec", ws.id(), "print('ignored')", "--file", "job.py"},
             withInput("", dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from file\n");
    req = sentOnce<pb::ExecutionRequest>(kExecute);
    // The file name is sent relative, as typed, resolved from the working directory given in
    // `withInput`.
    EXPECT_EQ(req.filename(), "job.py");
    EXPECT_EQ(req.code(), "print('from file')\n");

    r = vesk({"workspace", "exec", ws.id(), "-f", "missing.py"}, withInput("", dir.path()));
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to read file: open missing.py: no such file or directory");

    // Text that is not UTF-8 cannot travel as a string: refused before anything is sent.
    // The file's name travels too.
    writeFile(dir.file("blob.bin"), std::string("\xff\xfe\x00\x01", 4));
    writeFile(dir.file("na\xefve.py"), "print(1)");
    emu->clearJournal();
    // Each bad file is tried both unary and streamed, and both refuse before sending.
    for (const char* file : {"blob.bin", "na\xefve.py"}) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(file);
            std::vector<std::string> args{"workspace", "exec", ws.id(), "-f", file};
            if (stream) args.push_back("--stream");
            r = vesk(args, withInput("", dir.path()));
            EXPECT_EQ(lastErrorLine(r),
                      fmt::format("Error: {}: internal: marshal message: string field "
                                  "contains invalid UTF-8",
                                  stream ? "failed to start stream" : "execution failed"));
        }
    }
    // The journal was cleared before the loop, so an empty journal shows that none of the four
    // runs reached the emulator.
    EXPECT_TRUE(emu->journal().empty());
}

TEST_F(ExecCommands, TheWorkspaceArgumentIsSentAsTyped) {
    // "dev" is the workspace's name, not its ID: exec sends it without looking anything up, so the
    // service answers not_found.
    auto r = vesk({"workspace", "exec", "dev", "print(1)"});
    EXPECT_EQ(lastErrorLine(r), "Error: execution failed: not_found: workspace not found: dev");
    EXPECT_EQ(sentOnce<pb::ExecutionRequest>(kExecute).workspace_id(), "dev");
    EXPECT_TRUE(calls(kListWorkspaces).empty());

    r = vesk({"workspace", "exec"});
    EXPECT_EQ(lastErrorLine(r), "Error: requires at least 1 arg(s), only received 0");
}

TEST_F(ExecCommands, TimedOutRunsAreEnded) {
    // A one-second limit against a sixty-second sleep: the run is ended, the notice goes to
    // standard error, and the exit code is 124.
    auto r = vesk({"workspace", "exec", ws.id(), "-t", "1", "import time; time.sleep(60)"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("execution timed out after 1 second\n")) << r.err;
    EXPECT_EQ(lastErrorLine(r), "Error: exit code: 124");
}

TEST_F(ExecCommands, StreamAgainstTheWorkspace) {
    auto r = vesk({"workspace", "exec", ws.id(), "--stream",
                   "import sys\nprint('one', flush=True)\nprint('two', file=sys.stderr)\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "one\n");
    EXPECT_EQ(r.err, "two\n");
    auto req = sentOnce<pb::StreamExecutionRequest>(kStream);
    EXPECT_EQ(req.request().workspace_id(), ws.id());
    EXPECT_EQ(req.request().timeout_seconds(), 30);

    // `-s` is the short form of `--stream`, and a non-zero exit code there is reported the same
    // way as in unary runs.
    r = vesk({"workspace", "exec", ws.id(), "-s", "raise SystemExit(5)"});
    EXPECT_EQ(lastErrorLine(r), "Error: exit code: 5");

    // Refused in the stream's end before any message: the stream did start.
    ASSERT_EQ(vesk({"workspace", "stop", "dev"}).status, 0);
    r = vesk({"workspace", "exec", ws.id(), "-s", "print(1)"});
    EXPECT_EQ(lastErrorLine(r),
              "Error: stream error: failed_precondition: workspace is not running (status: "
              "stopped)");
}

TEST_F(ExecCommands, StreamPiecesGoOutInOrder) {
    // Pieces of every output type, an unknown type 9 and an empty message, then a result and a
    // clean end.
    std::string body = piece(pb::OUTPUT_TYPE_STDOUT, "a") + piece(pb::OUTPUT_TYPE_STDERR, "b") +
                       piece(pb::OUTPUT_TYPE_SYSTEM, "c") + piece(pb::OUTPUT_TYPE_EXIT, "d") +
                       piece(pb::OUTPUT_TYPE_UNSPECIFIED, "e") + piece(9, "f") + envelope(0, "") +
                       piece(pb::OUTPUT_TYPE_STDERR, "g") + result(0) + kEndOK;
    serveStream(body);
    auto merged = veskMerged({"workspace", "exec", ws.id(), "x", "--stream"});
    ASSERT_EQ(merged.status, 0) << merged.out;
    // Merged, every piece's data appears in order, and the empty message adds nothing.
    EXPECT_EQ(merged.out, "abcdefg");

    serveStream(body);
    auto split = vesk({"workspace", "exec", ws.id(), "x", "--stream"});
    // Only the stderr type goes to standard error; system, exit, unspecified and unknown types all
    // go to standard output.
    EXPECT_EQ(split.out, "acdef");
    EXPECT_EQ(split.err, "bg");
}

TEST_F(ExecCommands, StreamEndings) {
    struct Case {
        const char* name;
        std::string body;
        const char* error;  // nullptr: success
        const char* out;
    } cases[] = {
        {"no result", piece(1, "x") + kEndOK, nullptr, "x"},
        {"nothing at all", kEndOK, nullptr, ""},
        {"last result wins, zero", result(5) + result(0) + kEndOK, nullptr, ""},
        {"last result wins, non-zero", result(0) + piece(1, "y") + result(7) + kEndOK,
         "exit code: 7", "y"},
        {"error after output beats the exit code",
         piece(1, "z") + result(3) + endWith("internal", "boom"), "stream error: internal: boom",
         "z"},
        {"error before any message", endWith("unavailable", "busy"),
         "stream error: unavailable: busy", ""},
        {"cut short after output", piece(1, "w"),
         "stream error: unavailable: stream ended before its end-of-stream message", "w"},
        // One message holding both fields: the one read last is kept.
        {"both fields in one message",
         envelope(0, outputBytes(1, "lost") + resultBytes(4)) + kEndOK, "exit code: 4", ""},
    };
    // A fault answers one call, so each case installs its own body before running.
    for (const auto& c : cases) {
        serveStream(c.body);
        auto r = vesk({"workspace", "exec", ws.id(), "x", "-s"});
        EXPECT_EQ(r.out, c.out) << c.name;
        if (c.error) {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(lastErrorLine(r), std::string("Error: ") + c.error) << c.name;
        } else {
            EXPECT_EQ(r.status, 0) << c.name << r.err;
            EXPECT_EQ(r.err, "") << c.name;
        }
    }
}

TEST_F(ExecCommands, StreamCutOffByThePlatform) {
    // `truncate` lets the real run start but cuts the stream, so the output read before the cut is
    // still printed.
    emu->addFault({{"procedure", kStream}, {"truncate", true}});
    auto r = vesk({"workspace", "exec", ws.id(), "-s", "print('partial')"});
    EXPECT_EQ(r.out, "partial\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(lastErrorLine(r).starts_with("Error: stream error: unavailable: ")) << r.err;
}

TEST_F(ExecCommands, Container) {
    auto c = makeContainer("box");
    // The words after the container are joined with spaces into one shell command, and the name is
    // matched without regard to case.
    auto r = vesk({"container", "exec", "BOX", "echo", "out;", "echo err >&2;", "exit 2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "out\nerr\n");  // error output on standard output too
    EXPECT_EQ(lastErrorLine(r), "Error: exit code: 2");
    container::v1::ExecuteCodeRequest want;
    want.set_container_id(c.id());
    want.set_code("echo out; echo err >&2; exit 2");
    want.set_timeout_seconds(30);
    EXPECT_EQ(sentOnce<container::v1::ExecuteCodeRequest>(kExecuteCode).SerializeAsString(),
              want.SerializeAsString());

    // The command runs in the container's own directory, and `-t 9` reaches the request.
    r = vesk({"container", "exec", "box", "-t", "9", "pwd"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("/containers/" + c.id() + "\n")) << r.out;
    EXPECT_EQ(sent<container::v1::ExecuteCodeRequest>(kExecuteCode).back().timeout_seconds(), 9);

    emu->clearJournal();
    // Container exec needs both a container and code, unlike workspace exec, which can read code
    // from standard input.
    r = vesk({"container", "exec", "box"});
    EXPECT_EQ(lastErrorLine(r), "Error: requires at least 2 arg(s), only received 1");
    // Container names are resolved before any ExecuteCode call, so an unknown one sends nothing.
    r = vesk({"container", "exec", "nope", "true"});
    EXPECT_EQ(lastErrorLine(r), "Error: container not found: nope");
    EXPECT_TRUE(calls(kExecuteCode).empty());

    ASSERT_EQ(vesk({"container", "stop", "box"}).status, 0);
    // A stopped container is refused by the service as failed_precondition, wrapped as an
    // execution failure.
    r = vesk({"container", "exec", "box", "true"});
    EXPECT_EQ(lastErrorLine(r),
              "Error: execution failed: failed_precondition: container is not running (status: "
              "stopped)");
}

}  // namespace
}  // namespace vesk::test
