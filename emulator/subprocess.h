// Running a child program for the platform (code in workspaces and containers): argv only, never
// a shell; its own process group, so a deadline or a stop ends everything it started; output
// handed over as it is read. Every group still running is killed when the supervisor goes away.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.h"

namespace vesk::emulator {

class ExecArgs;
struct ChildPipes;

enum class OutputStream { Stdout, Stderr };

// Receives output as it is read. An error stops the run: the process group is killed.
using OutputSink = std::function<Result<void>(OutputStream, std::string_view)>;

struct ProcessSpec {
    std::string program;            // absolute path (see findProgram in child_exec.h)
    std::vector<std::string> args;  // argv[1...]
    std::string cwd;
    std::vector<std::string> env;  // "NAME=value", the whole environment
    std::string stdinData;         // written to the child's standard input, which then ends
    std::string tag;               // groups runs for terminate(), e.g. a resource ID
};

struct ProcessOutcome {
    int exitCode = 0;  // the exit status, or 128 + the signal that ended it
    bool timedOut = false;
    bool terminated = false;  // ended by terminate() or the supervisor's end
};

class ProcessSupervisor {
  public:
    ProcessSupervisor() = default;
    ~ProcessSupervisor();  // kills every group still running
    ProcessSupervisor(const ProcessSupervisor&) = delete;
    ProcessSupervisor& operator=(const ProcessSupervisor&) = delete;

    // Runs one program to its end, or until `deadline` (then its group is killed and the
    // outcome says timedOut). Once the program itself has exited, whatever it left running in
    // its group is killed too, so no output pipe stays open behind it. Fails only when the
    // program cannot be started or the sink refused output.
    Result<ProcessOutcome> run(const ProcessSpec& spec,
                               std::chrono::steady_clock::time_point deadline,
                               const OutputSink& sink);

    // Ends the runs tagged `tag`: SIGTERM to their groups, SIGKILL to what is left after
    // `grace`. Returns once they are gone.
    void terminate(const std::string& tag, std::chrono::milliseconds grace);
    // SIGKILL to every running group; new runs are refused from now on.
    void killAll();

  private:
    // Forks the child onto `pipes` (closing the child's ends here) and records it.
    Result<int> start(const ProcessSpec& spec, const ExecArgs& exec, ChildPipes& pipes);
    // Whether terminate() or killAll() ended the run, forgetting that they did.
    bool wasTerminated(int pid);
    void forget(int pid);

    std::mutex mu_;
    std::multimap<std::string, int> running_;  // tag -> process (and group) ID
    std::vector<int> terminated_;              // runs that terminate() or killAll() ended
    bool closing_ = false;
};

}  // namespace vesk::emulator
