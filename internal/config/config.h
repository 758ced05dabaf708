// The configuration record, its file (~/.config/vesk/config.yaml) and its persistence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/env.h"
#include "internal/util/error.h"

namespace vesk::config {

struct ServiceEndpoints {
    std::string Auth, Project, Workspace, Container, VM, Database, Storage, Network, Routing;

    // Every service's URL set to `url`.
    void setAll(const std::string& url);
};

// The platform's services: each one's key under `services:` in the file (and in
// GetServiceEndpoint), and its field of the record, in the order the file lists them. The
// record's defaults, the file's reading and writing, and `config set-endpoint` all go through
// this list, so a new service is one line here and one field above.
struct ServiceKey {
    std::string_view key;
    std::string ServiceEndpoints::*field;
};
inline constexpr ServiceKey kServiceKeys[] = {
    {"auth", &ServiceEndpoints::Auth},
    {"project", &ServiceEndpoints::Project},
    {"workspace", &ServiceEndpoints::Workspace},
    {"container", &ServiceEndpoints::Container},
    {"vm", &ServiceEndpoints::VM},
    {"database", &ServiceEndpoints::Database},
    {"storage", &ServiceEndpoints::Storage},
    {"network", &ServiceEndpoints::Network},
    {"routing", &ServiceEndpoints::Routing},
};

struct AuthConfig {
    std::string AccessToken, RefreshToken, APIKey, UserID, Email;
};

struct DefaultsConfig {
    std::string WorkspaceCPU = "1";
    std::string WorkspaceMemory = "2Gi";
    std::string WorkspaceDisk = "10Gi";
    int64_t WorkspaceTimeout = 30;
    std::string ContainerCPU = "0.5";
    std::string ContainerMemory = "512Mi";
    int64_t VMCPU = 2;
    int64_t VMMemory = 4;
    int64_t VMDisk = 50;
    std::string VMOSType = "ubuntu-24.04";
};

class Config {
  public:
    std::string APIEndpoint;
    ServiceEndpoints Services;
    AuthConfig Auth;
    std::string ActiveProject;
    std::string OutputFormat = "table";
    DefaultsConfig Defaults;

    // A record holding every default; the API endpoint and every service URL equal the build's
    // API base URL.
    static Config defaults();

    // Sets the output format for this run only (the --output flag): it is in effect
    // everywhere in memory but a later Save keeps the file's own value.
    void overrideOutputFormatForRun(std::string format);
    // Changes the output format for good (config set output_format).
    void setOutputFormat(std::string format);
    // Uses an API key for this run only (VESK_API_KEY): it authenticates every call but is
    // never written to the file.
    void overrideAPIKeyForRun(std::string apiKey);

    Result<void> Save();
    Result<void> SetAuth(std::string accessToken, std::string refreshToken, std::string userID,
                         std::string email);
    Result<void> SetAPIKey(std::string apiKey);
    Result<void> ClearAuth();
    Result<void> SetActiveProject(std::string projectID);

    std::string GetAuthToken() const;
    bool IsAuthenticated() const;
    std::string GetServiceEndpoint(std::string_view service) const;

    // The file Save writes: the one Load read (the --config file, or the default path).
    const std::string& path() const { return path_; }
    void setPath(std::string path) { path_ = std::move(path); }

    // Top-level keys of the file that the record does not know, rendered as YAML blocks
    // ("key: value\n" or "key:\n    ...") with their keys lower-cased, kept for Save.
    const std::vector<std::pair<std::string, std::string>>& extraKeys() const { return extra_; }
    void setExtraKeys(std::vector<std::pair<std::string, std::string>> extra) {
        extra_ = std::move(extra);
    }

    // The whole file as Save writes it.
    std::string render() const;

  private:
    friend Result<Config> Load(const std::string& customPath, const Getenv& getenv);

    std::string path_;
    // The environment Load used; a Save without a path finds the default path through it.
    Getenv getenv_;
    std::string savedOutputFormat_ = "table";
    bool outputOverridden_ = false;
    std::string savedAPIKey_;
    bool apiKeyOverridden_ = false;
    std::vector<std::pair<std::string, std::string>> extra_;
};

// ~/.config/vesk, from HOME; "failed to get home directory: %w" when HOME is unset or empty.
Result<std::string> ConfigDir(const Getenv& getenv);
Result<std::string> ConfigPath(const Getenv& getenv);

// Defaults, then the file (customPath when non-empty, else the default path), then VESK_
// overrides for keys present in the file.
Result<Config> Load(const std::string& customPath, const Getenv& getenv);

}  // namespace vesk::config
