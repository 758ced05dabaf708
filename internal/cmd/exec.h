// Running code remotely: `workspace exec` (one reply, or output streamed while the code runs)
// and `container exec` (one reply).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/command.h"
#include "internal/cmd/app.h"
#include "internal/util/error.h"

namespace workspace::v1 {
class WorkspaceServiceClient;
}

namespace vesk::cmd {

struct WorkspaceExecOptions {
    std::vector<std::string> args;  // the workspace, then the code words
    std::string file;
    int32_t timeout = 30;
    bool stream = false;
};

struct ContainerExecOptions {
    std::vector<std::string> args;  // the container, then the code words
    int32_t timeout = 30;
};

// Where the code comes from: the --file content (code words ignored), else standard input when
// only the workspace was named, else the code words joined with single spaces.
Result<std::string> chooseCode(App& app, const std::vector<std::string>& args,
                               const std::string& file);

// Whether `text` is well-formed UTF-8, which a proto3 string must be.
bool isValidUTF8(std::string_view text);

Result<void> runWorkspaceExec(App& app, const WorkspaceExecOptions& o);
Result<void> runContainerExec(App& app, const ContainerExecOptions& o);

// Runs `code` through StreamExecute and writes each piece as it arrives: standard error for
// stderr pieces, standard output for everything else. The last result's exit code counts,
// unless the stream itself ended with an error.
Result<void> streamExecute(App& app, workspace::v1::WorkspaceServiceClient& client,
                           const std::string& workspaceID, const std::string& code,
                           const std::string& filename, int32_t timeout);

// The `exec` commands of the two groups.
std::unique_ptr<cli::Command> newWorkspaceExecCmd(App& app);
std::unique_ptr<cli::Command> newContainerExecCmd(App& app);

}  // namespace vesk::cmd
