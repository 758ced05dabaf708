// What the workspace and container services share: the lifecycle of a resource, its directory,
// how long code may run, and keeping contract messages in the state.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "emulator/platform.h"
#include "emulator/rpc_util.h"
#include "emulator/store.h"
#include "internal/util/error.h"

namespace vesk::emulator {

// The phases a workspace or container goes through, in the platform's own terms; each service
// maps them onto its contract's status numbers.
enum class Phase { Creating, Starting, Running, Stopped };

// A stored resource's phase: "stopped" stays stopped; otherwise it is creating (or starting,
// after a start) until `readyAt`, then running.
Phase phaseOf(std::string_view state, bool restarted, int64_t readyAtMicros,
              const Settings& settings);

// The time a resource becomes ready when made or started now.
int64_t readyAt(const Settings& settings);

// Time limits of code runs: 30 s when none is asked for, at most an hour.
std::chrono::seconds runTimeout(int32_t requestedSeconds, int32_t fallbackSeconds = 30);

// <dataDir>/<kind>/<id>: named only by the platform's own ID, never by user text.
std::filesystem::path resourceDir(const Settings& settings, std::string_view kind,
                                  std::string_view id);
// Creates it (owner-only).
Result<void> makeResourceDir(const std::filesystem::path& dir);
void removeResourceDir(const std::filesystem::path& dir);

// A contract message kept in a TEXT column (hex of its bytes; NULL when absent).
std::optional<std::string> hexBytes(const std::string& bytes);
template <typename Message>
std::optional<std::string> storedMessage(bool present, const Message& m) {
    if (!present) return std::nullopt;
    return hexBytes(m.SerializeAsString());
}
// Parses what storedMessage wrote into `out`; false when the column is NULL.
bool loadHexInto(const SqlValue& column, std::string& bytes);
template <typename Message>
bool loadMessage(const SqlValue& column, Message* out) {
    std::string bytes;
    if (!loadHexInto(column, bytes)) return false;
    return out->ParseFromString(bytes);
}

// The status word of a contract value name: its last "_"-separated piece, lower-cased.
std::string statusWord(std::string_view valueName);

// Indexed by Phase: the contract's status number for each phase.
template <typename Status>
Status statusFor(Phase phase, const Status (&byPhase)[4]) {
    return byPhase[static_cast<int>(phase)];
}

// Lifecycle changes of a row in `table` (a fixed table name, never user text): a stopped
// resource starts (and is "starting" until ready); a running one stops. Neither changes a
// resource already in that state.
Result<void> markStarted(Store& store, const Settings& settings, std::string_view table,
                         const std::string& id);
Result<void> markStopped(Store& store, const Settings& settings, std::string_view table,
                         const std::string& id);
Result<int> countInProject(Store& store, std::string_view table, std::string_view projectID);

// Where code files wait while they run.
std::filesystem::path scratchDir(const Settings& settings);

// The checks every new workspace or container passes: a name (at most 128 bytes) and a project
// of the caller's.
Result<void> checkNewResource(Store& store, const std::string& userID, const std::string& name,
                              const std::string& projectID);

// A port a user may expose: 1 to 65535.
bool validPort(int32_t port);

// The short form of an ID used in generated names ("ws-1a2b3c4d").
inline std::string shortID(std::string_view id) {
    return std::string(id.substr(0, 8));
}

// The project's namespace, or "" when it has none.
std::string projectNamespace(Store& store, std::string_view projectID);

}  // namespace vesk::emulator
