// The container commands: language words, status words, and each command's action apart from
// its flag wiring.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cmd/app.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// The --language word, lower-cased and matched whole, as a container.v1.Language number; 0 for
// a word the table does not hold (containers have no Java and no code-server).
int parseContainerLanguage(std::string_view word);

// The value name without its leading "STATUS_", lower-cased; unlisted numbers as digits.
std::string formatContainerStatus(int status);

struct ContainerCreateOptions {
    std::string name;
    std::string language = "python";
    int32_t cpu = 500;
    int32_t memory = 512;
    bool internet = false;
    std::vector<int32_t> ports;
};

struct ContainerPortOptions {
    std::string nameOrID;  // resolved
    std::string port;      // read by the port rule, after resolution
    std::string subdomain;
};

Result<void> runContainerCreate(App& app, const ContainerCreateOptions& o);
Result<void> runContainerList(App& app, bool all);
Result<void> runContainerGet(App& app, const std::string& nameOrID);
Result<void> runContainerDelete(App& app, const std::string& nameOrID, bool yes);
Result<void> runContainerStart(App& app, const std::string& nameOrID);
Result<void> runContainerStop(App& app, const std::string& nameOrID);
Result<void> runContainerShell(App& app, const std::string& nameOrID);
Result<void> runContainerExposePort(App& app, const ContainerPortOptions& o);
Result<void> runContainerUnexposePort(App& app, const ContainerPortOptions& o);

}  // namespace vesk::cmd
