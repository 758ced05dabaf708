// Child processes of the emulator's runtime parts: shells on pseudo-terminals and programs
// talking over a socket (sshd). Children start clean: default signal handling, nothing blocked,
// no descriptors of the emulator's but their standard streams.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/util/error.h"

namespace vesk::emulator {

struct ChildSpec {
    std::string program;            // absolute path
    std::vector<std::string> args;  // after argv[0], which is the program
    std::vector<std::string> env;   // "NAME=value", the whole environment
    std::string dir;                // working directory; empty: the emulator's
};

// A running child and the descriptor the emulator talks to it through. Stops the child (its
// whole process group) and closes the descriptor when it goes away.
class Child {
  public:
    Child() = default;
    Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int fd() const { return fd_; }
    // SIGHUP to the process group; once the leader has ended, or a second later, SIGKILL to
    // whatever of the group is left; reaps the leader.
    void stop();
    // The caller has reaped the process itself: nothing is left to stop.
    void reaped() { pid_ = -1; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Starts `spec` as the leader of a new session whose controlling terminal is a new
// pseudo-terminal of `cols` x `rows`; fd() is the terminal's master side.
Result<Child> startOnPty(const ChildSpec& spec, int cols, int rows);

// Starts `spec` with standard input and output on one end of a socket pair (fd() is the other)
// and standard error on `stderrFd` (-1: /dev/null).
Result<Child> startOnSocket(const ChildSpec& spec, int stderrFd = -1);

// Runs `spec` to its end with output discarded; fails unless it exits with status 0.
Result<void> runToCompletion(const ChildSpec& spec);

}  // namespace vesk::emulator
