/*
 * Runs a piece of user code in one of six languages. It writes the code into a fresh scratch
 * directory and builds an environment from a short list of the emulator's variables plus the run's
 * own. It then runs one or more steps through the process supervisor, wrapped by the sandbox when
 * there is one. Output reaches the caller's sink piece by piece through Utf8Pieces, so every piece
 * is valid UTF-8 even when a character is split across reads. A step that fails, times out or is
 * terminated ends the run, and the scratch directory is removed however the run ends.
 */
#include "emulator/code_runner.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "emulator/child_exec.h"
#include "emulator/jwt.h"
#include "emulator/rpc_util.h"
#include "internal/connect/protocol.h"

// The process environment, scanned to pick out the variables passed on to the run.
extern char** environ;

namespace vesk::emulator {

namespace {

namespace fs = std::filesystem;

struct Step {
    std::string program;  // a name looked up in PATH, or a path
    std::vector<std::string> args;
};

struct Toolchain {
    // Also the program whose presence in PATH decides whether the language is available at all.
    std::string_view name;
    std::string_view fileName;
    // The steps for a code file at `file`, with `scratch` free for build output.
    std::vector<Step> (*steps)(const std::string& file, const std::string& scratch);
};

// Indexed by the language's numeric value, so the entries must stay in CodeLanguage's order.
const Toolchain& toolchainFor(CodeLanguage language) {
    static const std::array<Toolchain, 6> kToolchains = {{
        {"python3", "main.py",
         [](const std::string& f, const std::string&) {
             return std::vector<Step>{{"python3", {f}}};
         }},
        {"node", "main.js",
         [](const std::string& f, const std::string&) {
             return std::vector<Step>{{"node", {f}}};
         }},
        {"go", "main.go",
         [](const std::string& f, const std::string&) {
             // go run compiles and runs in one step.
             return std::vector<Step>{{"go", {"run", f}}};
         }},
        {"rustc", "main.rs",
         [](const std::string& f, const std::string& scratch) {
             // Rust compiles to main in the scratch directory in a first step and runs it in a
             // second; that path starts with the scratch directory, so runSteps takes it as it is.
             std::string bin = scratch + "/main";
             return std::vector<Step>{{"rustc", {"--edition", "2021", "-o", bin, f}}, {bin, {}}};
         }},
        {"java", "Main.java",
         [](const std::string& f, const std::string&) {
             return std::vector<Step>{{"java", {f}}};
         }},
        {"bash", "main.sh",
         [](const std::string& f, const std::string&) {
             return std::vector<Step>{{"bash", {f}}};
         }},
    }};
    return kToolchains[static_cast<std::size_t>(language)];
}

// The part of the emulator's environment a program may see: where tools are and how text is
// encoded, but none of the emulator's own settings (which may hold passwords).
std::vector<std::string> baseEnvironment() {
    static constexpr std::string_view kPassed[] = {
        "PATH",        "HOME",   "LANG",    "LC_ALL",     "LC_CTYPE",      "TZ",
        "TMPDIR",      "USER",   "LOGNAME", "PYENV_ROOT", "PYENV_VERSION", "CARGO_HOME",
        "RUSTUP_HOME", "GOPATH", "GOROOT",  "GOCACHE",    "JAVA_HOME",     "NODE_PATH",
    };
    std::vector<std::string> env;
    // An entry is kept only when its name before the first '=' is in the list, so "PATH=/bin"
    // passes and "PATHX=1" does not.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        for (auto name : kPassed)
            if (entry.substr(0, eq) == name) env.emplace_back(entry);
    }
    return env;
}

std::string lookupEnv(const std::vector<std::string>& env, std::string_view name) {
    // The '=' must come right after the name, so looking up PATH skips "PATHEXT=...". Unset and
    // set-to-empty both give "".
    for (const auto& e : env)
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    return "";
}

bool validEnvName(std::string_view n) {
    // Letters, digits and underscore, not starting with a digit: "1X" and "A-B" are refused.
    if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
    for (char c : n) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Removes a scratch directory when the run is over, however it ends.
struct ScratchDir {
    fs::path path;
    ~ScratchDir() {
        std::error_code ec;
        // Errors are dropped, since a destructor has no way to report them.
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Where a sandboxed run finds its code file and may put build output.
constexpr const char* kSandboxScratch = "/tmp/code";

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence that `lead` starts, 0 when it starts none.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    // 0x80 to 0xC1 and 0xF5 and above never start a sequence.
    return 0;
}

// Whether the complete sequence s[0..n) is well-formed (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool wellFormed(std::string_view s, std::size_t n) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    for (std::size_t i = 1; i < n; ++i)
        if ((b(i) & 0xC0) != 0x80) return false;
    // These four checks refuse the overlong three- and four-byte forms, the surrogate range, and
    // code points past U+10FFFF.
    if (n == 3 && b(0) == 0xE0 && b(1) < 0xA0) return false;
    if (n == 3 && b(0) == 0xED && b(1) > 0x9F) return false;
    if (n == 4 && b(0) == 0xF0 && b(1) < 0x90) return false;
    if (n == 4 && b(0) == 0xF4 && b(1) > 0x8F) return false;
    return true;
}

// One step after the other, as long as each succeeds.
Result<CodeOutcome> runSteps(ProcessSupervisor& processes, Sandbox* sandbox, const CodeRun& run,
                             const std::vector<Step>& steps, const Confinement& how,
                             const std::vector<std::string>& env,
                             std::chrono::steady_clock::time_point deadline,
                             const OutputSink& sink) {
    CodeOutcome outcome;
    for (const Step& step : steps) {
        // What an earlier step built is there once that step has run.
        std::string program = step.program;
        // A program inside the first writable directory, as the run sees it, is used as it is; any
        // other is resolved against the run's PATH, not the emulator's.
        if (!program.starts_with(how.writable.front().inside + "/")) {
            auto found = findProgram(step.program, lookupEnv(env, "PATH"));
            if (!found)
                return rpcFail(connect::kFailedPrecondition,
                               fmt::format("{} not found in PATH", step.program));
            program = *found;
        }
        Command command{program, step.args};
        if (sandbox) {
            auto wrapped = sandbox->wrap(command, how);
            if (!wrapped) return std::unexpected(wrapped.error());
            command = std::move(*wrapped);
        }
        ProcessSpec spec{command.program, command.args, run.workDir.string(), env,
                         run.stdinData,   run.tag};
        auto result = processes.run(spec, deadline, sink);
        // Only a supervisor error becomes an RPC error; a nonzero exit is an outcome, not an
        // error.
        if (!result) return asRPC(result.error());
        outcome.exitCode = result->exitCode;
        outcome.timedOut = result->timedOut;
        outcome.terminated = result->terminated;
        // A failed compile ends the run with the compiler's status, and the binary is never run.
        if (outcome.exitCode != 0 || outcome.timedOut || outcome.terminated) break;
    }
    return outcome;
}

}  // namespace

std::string_view toolchainName(CodeLanguage language) {
    return toolchainFor(language).name;
}

// Appends to what was held back, then emits each complete well-formed sequence and one replacement
// per bad byte. Only an unfinished sequence at the very end is kept: a three-byte lead with one
// continuation byte waits for the next call.
std::string Utf8Pieces::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::string out;
    std::string_view s = pending_;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = sequenceLength(static_cast<unsigned char>(s[i]));
        // A byte that starts no sequence is replaced alone, and the scan goes on at the next byte.
        if (n == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        if (i + n > s.size()) {
            // Possibly the start of a character whose end has not been read yet.
            bool continuing = true;
            // The bytes are held back only if every byte after the lead is a continuation; a lead
            // followed by ASCII can never complete, so it is replaced now.
            for (std::size_t k = i + 1; k < s.size(); ++k)
                if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) continuing = false;
            if (continuing) break;
            out += kReplacement;
            ++i;
            continue;
        }
        // A malformed sequence costs one replacement for its lead; the bytes after it are then
        // scanned on their own.
        if (!wellFormed(s.substr(i), n)) {
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    // Keeps only the unconsumed tail, at most three bytes.
    pending_.erase(0, i);
    return out;
}

std::string Utf8Pieces::finish() {
    std::string out;
    // A sequence cut off at the end of the output becomes a single replacement, however many bytes
    // it had.
    if (!pending_.empty()) out = std::string(kReplacement);
    pending_.clear();
    return out;
}

void CapturedOutput::keep(std::string& into, std::string_view piece) {
    // Stops at kLimit bytes; the marker is appended once, on reaching the limit, so the text can
    // be kLimit plus the marker long.
    if (into.size() >= kLimit) return;
    into.append(piece.substr(0, kLimit - into.size()));
    if (into.size() >= kLimit) into += "\n[output truncated]\n";
}

OutputSink CapturedOutput::sink() {
    // The sink refers to this object, which must outlive it.
    return [this](OutputStream which, std::string_view piece) -> Result<void> {
        keep(which == OutputStream::Stdout ? out : err, piece);
        return {};
    };
}

std::string timeoutNote(std::chrono::seconds timeout) {
    // A timeout of 1 gives "...after 1 second", and one of 30 gives "...after 30 seconds".
    return fmt::format("execution timed out after {} second{}\n", timeout.count(),
                       timeout.count() == 1 ? "" : "s");
}

int reportedExitCode(const CodeOutcome& outcome) {
    // 124 stands for a timed-out run, whatever status the killed process had.
    return outcome.timedOut ? 124 : outcome.exitCode;
}

CodeRunner::CodeRunner(fs::path scratchDir, Sandbox* sandbox)
    : scratchDir_(std::move(scratchDir)), sandbox_(sandbox) {}

Result<CodeOutcome> CodeRunner::run(const CodeRun& run, const OutputSink& sink) {
    const Toolchain& tc = toolchainFor(run.language);
    std::vector<std::string> env = baseEnvironment();
    std::string path = lookupEnv(env, "PATH");
    // Without a PATH passed on, a default is used and also put into the environment, so the check
    // and the steps search the same directories.
    if (path.empty()) {
        path = "/usr/local/bin:/usr/bin:/bin";
        env.push_back("PATH=" + path);
    }
    // Checked before anything is written: without python3, a Python run fails with
    // failed_precondition.
    if (!findProgram(tc.name, path))
        return rpcFail(connect::kFailedPrecondition,
                       fmt::format("the {} toolchain is not installed on this platform ({} not "
                                   "found in PATH)",
                                   tc.name, tc.name));
    for (const auto& [name, value] : run.env) {
        if (!validEnvName(name))
            return rpcFail(connect::kInvalidArgument,
                           fmt::format("invalid environment variable name: \"{}\"", name));
        if (value.find('\0') != std::string::npos)
            return rpcFail(connect::kInvalidArgument,
                           fmt::format("environment variable {} holds a NUL byte", name));
        // A variable of the run replaces one of the same name passed on from the emulator.
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
        env.push_back(name + "=" + value);
    }
    // PWD names the working directory the supervisor starts the program in.
    env.push_back("PWD=" + run.workDir.string());

    std::error_code ec;
    // 0700 keeps other users out; a failure here surfaces at create_directory below.
    fs::create_directories(scratchDir_, ec);
    ::chmod(scratchDir_.c_str(), 0700);
    // create_directory fails rather than reuse a directory that already exists.
    ScratchDir scratch{scratchDir_ / newUUID()};
    if (!fs::create_directory(scratch.path, ec))
        return rpcFail(connect::kInternal, "cannot create a scratch directory: " + ec.message());
    fs::path file = scratch.path / tc.fileName;
    {
        // "x" makes fopen fail on an existing file; a short write and a failed close both fail the
        // run.
        FILE* f = std::fopen(file.c_str(), "wbx");
        if (!f) return rpcFail(connect::kInternal, "cannot write the code file");
        bool ok = std::fwrite(run.code.data(), 1, run.code.size(), f) == run.code.size();
        ok = std::fclose(f) == 0 && ok;
        if (!ok) return rpcFail(connect::kInternal, "cannot write the code file");
    }

    Utf8Pieces out, err;
    auto utf8Sink = [&](OutputStream which, std::string_view bytes) -> Result<void> {
        std::string piece = (which == OutputStream::Stdout ? out : err).feed(bytes);
        if (piece.empty()) return {};
        return sink(which, piece);
    };

    // One deadline covers all steps, so compile time counts against the timeout.
    auto started = std::chrono::steady_clock::now();
    // Confined, the run sees its scratch directory at a place of its own, not where it lies.
    bool confined = sandbox_ && !sandbox_->off();
    // Confined, a Python run finds its file at /tmp/code/main.py; otherwise it uses the real
    // scratch path.
    std::string scratchSeen = confined ? kSandboxScratch : scratch.path.string();
    // home falls back to the working directory; the scratch directory is mapped from its real path
    // to the path the run sees.
    Confinement how{run.home.empty() ? run.workDir.string() : run.home.string(),
                    run.workDir.string(),
                    {{scratch.path.string(), scratchSeen}},
                    run.internet,
                    true};
    auto outcome = runSteps(processes_, sandbox_, run,
                            tc.steps(scratchSeen + "/" + std::string(tc.fileName), scratchSeen),
                            how, env, started + run.timeout, utf8Sink);
    // On an error the held-back bytes are dropped, not flushed.
    if (!outcome) return outcome;
    // After the last step, bytes held back for an unfinished character are flushed as a
    // replacement, stdout before stderr.
    for (auto [which, pieces] :
         {std::pair{OutputStream::Stdout, &out}, std::pair{OutputStream::Stderr, &err}}) {
        std::string rest = pieces->finish();
        if (!rest.empty())
            if (auto r = sink(which, rest); !r) return std::unexpected(r.error());
    }
    // The duration covers every step, compile included.
    outcome->duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return outcome;
}

}  // namespace vesk::emulator
