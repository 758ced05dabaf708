// Runs a piece of program text the way a workspace or container does: with the interpreter or
// compiler of its language, in the resource's directory, under a time limit. The text goes to a
// file in a private scratch directory and the toolchain gets that file's path as an argument,
// so the text can never change which command runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "emulator/sandbox.h"
#include "emulator/subprocess.h"
#include "internal/util/error.h"

namespace vesk::emulator {

enum class CodeLanguage { Python, Node, Go, Rust, Java, Bash };

// The toolchain a language needs, as users know it ("python3", "node", "go", ...).
std::string_view toolchainName(CodeLanguage language);

struct CodeRun {
    CodeLanguage language = CodeLanguage::Python;
    std::string code;
    std::filesystem::path home;     // the resource's directory
    std::filesystem::path workDir;  // where the run starts: home or a directory inside it
    bool internet = true;           // the resource's internet access
    std::string stdinData;
    std::map<std::string, std::string> env;  // added to the base environment
    std::chrono::seconds timeout{30};
    std::string tag;  // the resource ID, so stopping the resource ends its runs
};

struct CodeOutcome {
    int exitCode = 0;
    bool timedOut = false;
    bool terminated = false;
    std::chrono::milliseconds duration{0};
};

// Turns a byte stream into pieces of well-formed UTF-8 (what a proto3 string must hold): a
// character split between two reads is held back until its end arrives, and bytes that can
// never be UTF-8 become U+FFFD.
class Utf8Pieces {
  public:
    std::string feed(std::string_view bytes);
    // What is held back at the end of the stream, as U+FFFD.
    std::string finish();

  private:
    std::string pending_;
};

// Output kept whole for a one-reply run, each stream up to a limit (then marked as cut).
class CapturedOutput {
  public:
    static constexpr std::size_t kLimit = 16 << 20;
    OutputSink sink();
    std::string out, err;

  private:
    static void keep(std::string& into, std::string_view piece);
};

// The line added to a timed-out run's error output.
std::string timeoutNote(std::chrono::seconds timeout);

// The exit code reported for a run: 124 (as timeout(1) reports) when it timed out.
int reportedExitCode(const CodeOutcome& outcome);

class CodeRunner {
  public:
    // Code files are written below `scratchDir` (created when needed, owner-only). Runs are
    // confined by `sandbox`; without one they run as the emulator's own account.
    explicit CodeRunner(std::filesystem::path scratchDir, Sandbox* sandbox = nullptr);

    // Runs the code. `sink` gets well-formed UTF-8 pieces of output as they are produced; a
    // failed sink ends the run. Errors are Connect errors: failed_precondition when the
    // language's toolchain is not installed, invalid_argument for a bad environment name,
    // internal for anything else.
    Result<CodeOutcome> run(const CodeRun& run, const OutputSink& sink);

    // Ends the runs of one resource (when it stops or is deleted).
    void terminate(const std::string& tag, std::chrono::milliseconds grace) {
        processes_.terminate(tag, grace);
    }
    void killAll() { processes_.killAll(); }

  private:
    std::filesystem::path scratchDir_;
    Sandbox* sandbox_;
    ProcessSupervisor processes_;
};

}  // namespace vesk::emulator
