// A signed-in user with stand-in resources behind the emulator's terminal and ssh-proxy
// endpoints, and a pseudo-terminal to run interactive sessions in.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform_fixture.h"

namespace vesk::test {

class RemoteFixture : public PlatformFixture {
  protected:
    // A resource of `kind` ("workspace", "container", "vm") for the signed-in user; returns its
    // directory on the platform.
    std::string addResource(const std::string& kind, const std::string& id, const std::string& name,
                            bool running = true,
                            const std::vector<std::string>& authorizedKeys = {},
                            bool internet = true);
    // A fault for the next connections, as POST /__emulator/ws-faults takes it.
    void addWsFault(const nlohmann::json& fault);
    // What clients sent on `path`: text messages decoded as JSON (the "auth" one included),
    // binary messages as {"binary": data}, close frames as {"close": code}.
    std::vector<nlohmann::json> clientMessages(const std::string& path) const;
    // Waits (up to 10 s) until clientMessages(path) has at least `count` entries.
    std::vector<nlohmann::json> waitForMessages(const std::string& path, std::size_t count) const;
};

// A program running on a pseudo-terminal, standard error apart.
class PtyProcess {
  public:
    PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int cols = 100, int rows = 30);
    ~PtyProcess();
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    void type(const std::string& bytes);
    // Reads the terminal until `text` has appeared (or 10 s passed); returns what was read.
    std::string readUntil(const std::string& text);
    // Waits until the program has put the terminal into raw mode (or 10 s passed).
    bool waitForRawMode();
    void resize(int cols, int rows);
    void signal(int sig);
    // Waits for the end (10 s at most, then kills); the exit status, or 128 + signal.
    int wait();

    const std::string& output() const { return output_; }
    std::string errors();
    // The terminal's settings as they are now and as they were before the program ran.
    termios settings() const;
    const termios& initialSettings() const { return initial_; }

  private:
    void pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    int errFd_ = -1;
    int status_ = -1;
    termios initial_{};
    std::string output_;
    std::string errors_;
};

bool sameTerminalMode(const termios& a, const termios& b);

}  // namespace vesk::test
