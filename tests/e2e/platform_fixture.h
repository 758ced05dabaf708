// A signed-in user against a running emulator: what most end-to-end tests of the resource
// commands start from. The sign-in goes straight to the platform and into the configuration
// file, so these tests do not depend on the login commands.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator_harness.h"
#include "harness.h"
#include "internal/config/config.h"
#include "project/v1/project.pb.h"

namespace vesk::test {

// One call the emulator received.
struct JournalCall {
    std::string procedure;
    std::string message;  // the request message's bytes
    nlohmann::json headers;
    int status = 0;
    std::string code;
    std::string peer;  // the client's address and port: one per connection
};

class PlatformFixture : public ::testing::Test {
  protected:
    static constexpr const char* kEmail = "ann@example.com";
    static constexpr const char* kPassword = "correct horse";

    // Starts the emulator with the user, points a fresh HOME at it and signs in.
    void SetUp() override;
    // Checks that the credentials stored in the configuration file appear in no other file under
    // HOME, and that the configuration file is private.
    void TearDown() override;
    // Further arguments for the emulator, for fixtures that need more of it.
    virtual std::vector<std::string> extraEmulatorArgs() const { return {}; }

    // Runs vesk with HOME set to the fixture's home directory.
    RunResult vesk(const std::vector<std::string>& args, const RunOptions& opts = {}) const;

    // The configuration file as vesk would load it.
    config::Config loadConfig() const;
    std::string configFile() const { return home.file(".config/vesk/config.yaml"); }
    // Stores the user's tokens as a login would.
    void signIn();
    void signOut();
    void setActiveProject(const std::string& id);

    // Adds a project to the user through the emulator's test hook; returns it as the platform
    // reports it (GetProject), timestamps included.
    project::v1::Project createProject(const std::string& name,
                                       const std::string& description = "");
    // The user's projects in the order the platform lists them.
    std::vector<project::v1::Project> listProjects();

    // Answers the next call of `procedure` with `reply`, as the platform would. The reply must
    // serialise to ASCII bytes, as the fault's JSON string carries it.
    void fakeReply(const std::string& procedure, const google::protobuf::MessageLite& reply);

    // The calls of one procedure ("/project.v1.ProjectService/ListProjects") so far.
    std::vector<JournalCall> calls(const std::string& procedure) const;

    std::unique_ptr<Emulator> emu;
    TempDir home;
};

// The last line of standard error: the entry point's own report of a failure.
std::string lastErrorLine(const RunResult& r);
// Standard output with a spinner's frames and its erasing sequence taken away.
std::string withoutSpinner(const std::string& out);

// Standard base64, as the journal carries request messages.
std::string decodeBase64(const std::string& text);

}  // namespace vesk::test
