// The workspace commands: language words, status words, and each command's action apart from
// its flag wiring.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/cmd/app.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// The --language word, lower-cased and matched whole, as a workspace.v1.Language number; 0 for
// a word the table does not hold.
int parseLanguage(std::string_view word);

// "running", "stopped", ...: the last "_"-separated piece of the value name, lower-cased; a
// number the contract does not list reads as its digits.
std::string formatStatus(int status);

struct WorkspaceCreateOptions {
    std::string name;
    std::string language = "python";
    std::string cpu = "1";
    std::string memory = "2Gi";
    std::string disk = "10Gi";
    int32_t timeout = 30;  // accepted, sent nowhere
    std::string githubRepo;
    std::string githubBranch = "main";
    bool internet = true;
    bool requireGPU = false;
};

struct WorkspaceDeleteOptions {
    std::string nameOrID;
    bool yes = false;
    bool force = false;
};

struct WorkspacePortOptions {
    std::string workspaceID;  // sent as typed
    std::string port;         // read by the port rule
    bool isPublic = false;
};

Result<void> runWorkspaceCreate(App& app, const WorkspaceCreateOptions& o);
Result<void> runWorkspaceList(App& app, bool all);
Result<void> runWorkspaceGet(App& app, const std::string& nameOrID);
Result<void> runWorkspaceDelete(App& app, const WorkspaceDeleteOptions& o);
Result<void> runWorkspaceStart(App& app, const std::string& nameOrID);
Result<void> runWorkspaceStop(App& app, const std::string& nameOrID, int32_t timeout);
Result<void> runWorkspaceSSH(App& app, const std::string& nameOrID);
Result<void> runWorkspaceExposePort(App& app, const WorkspacePortOptions& o);
Result<void> runWorkspaceUnexposePort(App& app, const WorkspacePortOptions& o);
Result<void> runWorkspaceListPorts(App& app, const std::string& workspaceID);
Result<void> runWorkspaceStatus(App& app, const std::string& id);

}  // namespace vesk::cmd
