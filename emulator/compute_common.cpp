#include "emulator/compute_common.h"

#include <sys/stat.h>

#include <charconv>

#include "emulator/project_service.h"

#include <fmt/format.h>

#include "internal/connect/protocol.h"

namespace vesk::emulator {

namespace fs = std::filesystem;

Phase phaseOf(std::string_view state, bool restarted, int64_t readyAtMicros,
              const Settings& settings) {
    if (state == "stopped") return Phase::Stopped;
    if (unixMicros(settings.now()) < readyAtMicros)
        return restarted ? Phase::Starting : Phase::Creating;
    return Phase::Running;
}

int64_t readyAt(const Settings& settings) {
    return unixMicros(settings.now() + settings.provisioningDelay);
}

std::chrono::seconds runTimeout(int32_t requestedSeconds, int32_t fallbackSeconds) {
    constexpr int32_t kMax = 3600;
    int32_t s = requestedSeconds > 0 ? requestedSeconds : fallbackSeconds;
    if (s <= 0) s = 30;
    return std::chrono::seconds(std::min(s, kMax));
}

fs::path resourceDir(const Settings& settings, std::string_view kind, std::string_view id) {
    return fs::path(settings.dataDir) / kind / id;
}

Result<void> makeResourceDir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return failf("create {}: {}", dir.parent_path().string(), ec.message());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return failf("create {}: {}", dir.string(), errnoText(errno));
    return {};
}

void removeResourceDir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);  // links inside are removed, never followed
}

std::optional<std::string> hexBytes(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

bool loadHexInto(const SqlValue& column, std::string& bytes) {
    if (column.isNull()) return false;
    const std::string& s = column.text();
    bytes.clear();
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        unsigned v = 0;
        std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        bytes.push_back(static_cast<char>(v));
    }
    return true;
}

std::string statusWord(std::string_view valueName) {
    auto us = valueName.rfind('_');
    std::string word(us == std::string_view::npos ? valueName : valueName.substr(us + 1));
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word;
}

Result<void> markStarted(Store& store, const Settings& settings, std::string_view table,
                         const std::string& id) {
    auto r = store.exec(fmt::format("UPDATE {} SET state = 'active', restarted = 1, ready_at = ?, "
                                    "updated_at = ? WHERE id = ? AND state = 'stopped'",
                                    table),
                        {readyAt(settings), unixMicros(settings.now()), id});
    if (!r) return internalFail(r.error());
    return {};
}

Result<void> markStopped(Store& store, const Settings& settings, std::string_view table,
                         const std::string& id) {
    auto r = store.exec(
        fmt::format("UPDATE {} SET state = 'stopped', updated_at = ? WHERE id = ?", table),
        {unixMicros(settings.now()), id});
    if (!r) return internalFail(r.error());
    return {};
}

Result<int> countInProject(Store& store, std::string_view table, std::string_view projectID) {
    auto row = store.queryOne(fmt::format("SELECT COUNT(*) FROM {} WHERE project_id = ?", table),
                              {projectID});
    if (!row) return std::unexpected(row.error());
    return static_cast<int>((**row).integer(0));
}

fs::path scratchDir(const Settings& settings) {
    return fs::path(settings.dataDir.empty() ? "/tmp" : settings.dataDir) / "exec-scratch";
}

Result<void> checkNewResource(Store& store, const std::string& userID, const std::string& name,
                              const std::string& projectID) {
    if (name.empty()) return rpcFail(connect::kInvalidArgument, "name is required");
    if (name.size() > 128)
        return rpcFail(connect::kInvalidArgument, "name is longer than 128 bytes");
    if (projectID.empty()) return rpcFail(connect::kInvalidArgument, "project_id is required");
    auto owned = projectOwnedBy(store, projectID, userID);
    if (!owned) return internalFail(owned.error());
    if (!*owned) return rpcFail(connect::kNotFound, "project not found: " + projectID);
    return {};
}

bool validPort(int32_t port) {
    return port >= 1 && port <= 65535;
}

std::string projectNamespace(Store& store, std::string_view projectID) {
    auto row = store.queryOne("SELECT namespace FROM projects WHERE id = ?", {projectID});
    if (!row || !*row) return "";
    return (**row).text(0);
}

}  // namespace vesk::emulator
