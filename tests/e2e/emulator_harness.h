// Runs the built corlane-emulator on an ephemeral port for end-to-end tests, with its test
// hooks on, and reaches those hooks over HTTP.
#pragma once

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vesk::test {

// Path of the emulator binary under test (EMULATOR_BIN in the environment, else the build's).
std::string emulatorBinary();

class Emulator {
  public:
    // Starts `corlane-emulator --listen 127.0.0.1:0 --state :memory: --test-hooks` followed by
    // `args`, with the test's environment plus `env`, and waits for its "listening" line.
    // Throws when it does not come up.
    explicit Emulator(std::vector<std::string> args = {},
                      std::map<std::string, std::string> env = {});
    // Stops it if still running.
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // "http://127.0.0.1:PORT" (https with --tls-cert).
    const std::string& baseURL() const { return baseURL_; }

    // The calls received so far (the array of GET /__emulator/journal).
    nlohmann::json journal() const;
    void clearJournal() const;
    // A fault object (or array of them), as POST /__emulator/faults takes it.
    void addFault(const nlohmann::json& fault) const;
    void clearFaults() const;
    // Decides a pending device sign-in as a user at the approval page would: approves it for
    // `email` (a new GitHub-only account when unknown), or denies it.
    void decideDevice(const std::string& userCode, const std::string& email,
                      bool deny = false) const;

    // SIGTERM, then SIGKILL after 2 s; returns the exit status (128 + signal when killed).
    int stop();
    // SIGKILL at once, as a crash would; returns the exit status.
    int crash();

  private:
    std::string hook(const std::string& method, const std::string& path,
                     const std::string& body = "") const;

    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int status_ = -1;
    std::string baseURL_;
};

}  // namespace vesk::test
