// Runs vesk commands in-process, through cli::execute with string streams, against the
// emulator's platform served on a loopback port in the same process: a command's logic is
// tested in milliseconds, and what it sent is in the platform's journal.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "emulator/http_server.h"
#include "emulator/platform_services.h"
#include "emulator/test_hooks.h"
#include "internal/config/config.h"
#include "internal/connect/handler.h"

namespace vesk::cmd {

// What a command run left behind, as the process would show it: the exit status, standard
// output without spinner frames, and standard error with the final "Error: ..." line.
struct CommandOutcome {
    int status = 0;
    std::string out;
    std::string err;
};

// One row of a command table: the words after `vesk`, what is typed on standard input, and
// what must come out: standard output whole, and the last line of standard error ("Error: ...",
// empty when nothing may be written there). A failure's status is 1.
struct CommandCase {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
};

class CommandHarness {
  public:
    static constexpr const char* kEmail = "ann@example.com";
    static constexpr const char* kPassword = "ann-password";

    // Starts the platform with one user, points a fresh configuration at it, and (unless
    // `signIn` is false) signs in and selects a project named "main".
    explicit CommandHarness(bool signIn = true);
    ~CommandHarness();

    // The tree a run goes through: every command (the default), or only what the command line
    // needs, as the program builds it.
    enum class Tree { Whole, ForCommandLine };
    CommandOutcome run(const std::vector<std::string>& args, const std::string& input = "",
                       Tree tree = Tree::Whole);
    // Runs every case and reports each difference under the case's command line.
    void expectAll(const std::vector<CommandCase>& cases);

    // A project of the signed-in user; its ID.
    std::string addProject(const std::string& name);
    // The configuration as the file holds it now.
    config::Config saved() const;

    const std::string& userID() const { return userID_; }
    const std::string& projectID() const { return projectID_; }
    emulator::Platform& platform() { return *platform_; }
    emulator::TestHooks& hooks() { return hooks_; }

  private:
    std::filesystem::path home_;
    connect::Router router_;
    emulator::TestHooks hooks_;
    std::unique_ptr<emulator::HttpServer> server_;
    std::unique_ptr<emulator::Platform> platform_;
    std::string userID_;
    std::string projectID_;
};

}  // namespace vesk::cmd
