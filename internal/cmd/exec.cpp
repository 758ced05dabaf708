/*
 * Runs code remotely and relays what it printed. chooseCode picks the code text, and
 * checkEncodable refuses any text that is not UTF-8 before a request is built. Output is written
 * to the App's streams as it is received, and a non-zero exit code turns into a failure that
 * carries the number. Workspace exec either makes one Execute call or, with --stream, hands off to
 * streamExecute. Container exec first resolves the container's name and makes one ExecuteCode
 * call.
 */
#include "internal/cmd/exec.h"

#include <initializer_list>
#include <iterator>

#include <fmt/format.h>

#include "container/v1/service.connect.h"
#include "internal/cli/args.h"
#include "internal/client/services.h"
#include "internal/cmd/resolver.h"
#include "internal/util/file_io.h"
#include "workspace/v1/service.connect.h"

namespace vesk::cmd {

namespace {

constexpr const char* kWorkspaceExecLong =
    "Execute code in a workspace.\n"
    "\n"
    "Examples:\n"
    "  vesk workspace exec abc123 \"print('Hello')\"\n"
    "  vesk workspace exec abc123 --file script.py\n"
    "  vesk workspace exec abc123 \"console.log('hi')\" --stream";

// Joins args from index `from` on with single spaces. It gives an empty string when `from` is at
// or past the end, as for {"abc"} with from 1.
std::string joinWords(const std::vector<std::string>& args, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < args.size(); ++i) {
        if (i > from) out += ' ';
        out += args[i];
    }
    return out;
}

// A proto3 string cannot carry text that is not UTF-8; the request is refused here as encoding it
// would be.
Result<void> checkEncodable(std::initializer_list<std::string_view> texts) {
    for (std::string_view text : texts)
        if (!isValidUTF8(text))
            return fail("internal: marshal message: string field contains invalid UTF-8");
    return {};
}

// Each piece is written at once, so the two streams interleave on a terminal as they arrived.
void writeNow(std::ostream& os, const std::string& text) {
    os << text;
    os.flush();
}

}  // namespace

// Walks one sequence at a time. The lead byte fixes how many continuation bytes follow (n) and
// seeds the code point with its payload bits. Leads 0x80 to 0xC1 and leads above 0xF4 are refused
// at once: they are continuation bytes, leads that can only give overlong forms, or leads beyond
// the Unicode range.
bool isValidUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence needs bytes i through i+n, so i+n must be a valid index. For "\xE2\x82" at
        // i 0, n is 2, and 2 >= 2 fails.
        if (i + n >= s.size()) return false;  // cut short
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. E2 82 AC gives (0x2<<12)|(0x2<<6)|0x2C =
            // 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The --file branch wins even when code words were also given, and a read failure is wrapped as
// "failed to read file".
Result<std::string> chooseCode(App& app, const std::vector<std::string>& args,
                               const std::string& file) {
    if (!file.empty()) {
        auto content = readFile(file);
        if (!content) return failWrap("failed to read file", content.error());
        return content;
    }
    if (args.size() == 1) {
        // Reads app.in to end of stream, so this waits until the input is closed. Empty input
        // yields empty code, which is still sent.
        std::string input((std::istreambuf_iterator<char>(app.in)),
                          std::istreambuf_iterator<char>());
        // Only a bad stream counts as a failure; reaching end of input is the normal way out.
        if (app.in.bad()) return failWrap("failed to read stdin", Error("read error"));
        return input;
    }
    return joinWords(args, 1);
}

// Expects at least one argument, which newWorkspaceExecCmd's minimumNArgs(1) enforces.
Result<void> runWorkspaceExec(App& app, const WorkspaceExecOptions& o) {
    auto code = chooseCode(app, o.args, o.file);
    if (!code) return std::unexpected(code.error());
    // The first argument goes to the platform as typed: no name lookup here.
    const std::string& workspaceID = o.args[0];
    auto& client = app.clients().workspace();
    // The streaming path does its own UTF-8 check, so it returns before the check below.
    if (o.stream) return streamExecute(app, client, workspaceID, *code, o.file, o.timeout);

    // The file name is checked as well because it travels in the filename field; an empty name
    // passes.
    if (auto r = checkEncodable({*code, o.file}); !r)
        return failWrap("execution failed", r.error());
    workspace::v1::ExecutionRequest req;
    req.set_workspace_id(workspaceID);
    req.set_code(*code);
    req.set_filename(o.file);
    req.set_timeout_seconds(o.timeout);
    auto result = client.Execute(req);
    if (!result) return failWrap("execution failed", result.error());
    // Both outputs are written before the exit code is looked at, so output still shows when the
    // code fails.
    if (!result->stdout().empty()) writeNow(app.out, result->stdout());
    if (!result->stderr().empty()) writeNow(app.err, result->stderr());
    if (result->exit_code() != 0) return failf("exit code: {}", result->exit_code());
    return {};
}

// Both callbacks run inside StreamExecute and write exitCode and opened by reference, so the two
// are read only after StreamExecute returns.
Result<void> streamExecute(App& app, workspace::v1::WorkspaceServiceClient& client,
                           const std::string& workspaceID, const std::string& code,
                           const std::string& filename, int32_t timeout) {
    if (auto r = checkEncodable({code, filename}); !r)
        return failWrap("failed to start stream", r.error());
    workspace::v1::StreamExecutionRequest req;
    auto* inner = req.mutable_request();
    inner->set_workspace_id(workspaceID);
    inner->set_code(code);
    inner->set_filename(filename);
    inner->set_timeout_seconds(timeout);

    int32_t exitCode = 0;
    // Becomes true once StreamExecute calls the second callback. Only after that does a failure
    // read as "stream error" rather than "failed to start stream".
    bool opened = false;
    auto ended = client.StreamExecute(
        req,
        [&](const workspace::v1::StreamExecutionResponse& msg) -> Result<void> {
            if (msg.has_output()) {
                const auto& piece = msg.output();
                writeNow(piece.type() == workspace::v1::OUTPUT_TYPE_STDERR ? app.err : app.out,
                         piece.data());
            } else if (msg.has_result()) {
                // Each result message overwrites the code, so the last one counts. A stream that
                // carries no result leaves the code at 0, and the run succeeds.
                exitCode = msg.result().exit_code();
            }
            return {};
        },
        [&] { opened = true; });
    if (!ended) {
        // No stream at all (no connection, an HTTP error), or a stream that ended with an
        // error, even before its first message.
        if (!opened) return failWrap("failed to start stream", ended.error());
        return failWrap("stream error", ended.error());
    }
    if (exitCode != 0) return failf("exit code: {}", exitCode);
    return {};
}

Result<void> runContainerExec(App& app, const ContainerExecOptions& o) {
    // Unlike the workspace path, the first argument is resolved from a name or ID, and resolver
    // errors pass through unwrapped.
    auto id = resolveContainer(app, o.args[0]);
    if (!id) return std::unexpected(id.error());
    std::string code = joinWords(o.args, 1);
    if (auto r = checkEncodable({code}); !r) return failWrap("execution failed", r.error());
    container::v1::ExecuteCodeRequest req;
    req.set_container_id(*id);
    req.set_code(code);
    req.set_timeout_seconds(o.timeout);
    auto reply = app.clients().container().ExecuteCode(req);
    if (!reply) return failWrap("execution failed", reply.error());
    // A reply with no result is refused rather than read as an empty default result.
    if (!reply->has_result()) return fail("execution failed: the reply carries no result");
    const auto& result = reply->result();
    // A container's error output shares standard output with its regular output.
    if (!result.stdout().empty()) writeNow(app.out, result.stdout());
    if (!result.stderr().empty()) writeNow(app.out, result.stderr());
    if (result.exit_code() != 0) return failf("exit code: {}", result.exit_code());
    return {};
}

// The options live in a shared_ptr held by the run lambda, so the flag bindings stay valid as long
// as the command does. Each run copies the arguments in before calling runWorkspaceExec. The App
// is captured by reference and must outlive the command.
std::unique_ptr<cli::Command> newWorkspaceExecCmd(App& app) {
    auto cmd =
        std::make_unique<cli::Command>("exec <name-or-id> <code>", "Execute code in a workspace");
    cmd->longHelp = kWorkspaceExecLong;
    cmd->argsRule = cli::minimumNArgs(1);
    auto o = std::make_shared<WorkspaceExecOptions>();
    cmd->flags().stringVar(&o->file, "file", "f", "", "file to execute");
    cmd->flags().int32Var(&o->timeout, "timeout", "t", 30, "execution timeout in seconds");
    cmd->flags().boolVar(&o->stream, "stream", "s", false, "stream output in real-time");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        o->args = a;
        return runWorkspaceExec(app, *o);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newContainerExecCmd(App& app) {
    auto cmd =
        std::make_unique<cli::Command>("exec <name-or-id> <code>", "Execute code in a container");
    // At least the container and one code word are required; there is no --file or standard-input
    // source here.
    cmd->argsRule = cli::minimumNArgs(2);
    auto o = std::make_shared<ContainerExecOptions>();
    cmd->flags().int32Var(&o->timeout, "timeout", "t", 30, "execution timeout in seconds");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        o->args = a;
        return runContainerExec(app, *o);
    };
    return cmd;
}

}  // namespace vesk::cmd
