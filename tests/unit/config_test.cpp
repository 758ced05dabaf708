/*
 * Tests loading and saving the configuration: defaults without a file, YAML parse and decode
 * errors, lenient value conversion, case-insensitive keys, VESK_ environment overrides, kept
 * unknown keys, and private files replaced as a whole. Each test gets a fresh mkdtemp root with a
 * home beneath it, plus an environment map behind a Getenv that records every name asked for, so
 * tests can check which VESK_ variables were consulted. kDefaultFile run through withBaseURL is
 * the exact text of a default save; replaceLine edits it for tests that change one key, and
 * expectSame compares every record field of two Configs.
 */
#include "internal/config/config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "buildinfo.h"
#include "internal/util/yaml_writer.h"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

// A home directory of its own and an environment that records what was asked of it.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, hence a writable buffer; ASSERT_NE stops the test
        // if no directory was made.
        std::string tmpl = (fs::temp_directory_path() / "vesk-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        home_ = root_ + "/home";
        fs::create_directory(home_);
        // The environment starts with HOME alone; tests add or erase entries before calling
        // getenv().
        env_["HOME"] = home_;
    }
    void TearDown() override { fs::remove_all(root_); }

    Getenv getenv() {
        // Every name is recorded even when it is not set, so veskLookups shows what Load asked
        // for, not only what it found.
        return [this](const std::string& name) -> std::optional<std::string> {
            looked_up_.insert(name);
            auto it = env_.find(name);
            if (it == env_.end()) return std::nullopt;
            return it->second;
        };
    }

    std::string configDir() const { return home_ + "/.config/vesk"; }
    std::string configFile() const { return configDir() + "/config.yaml"; }

    void writeConfig(const std::string& text) { writeFile(configFile(), text); }

    static void writeFile(const std::string& path, const std::string& text) {
        // Parent directories are created first so tests can write into a config directory that
        // does not exist yet.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    static mode_t mode(const std::string& path) {
        struct stat st {};
        // lstat reports a symlink itself rather than its target; the mask keeps the permission,
        // setuid, setgid and sticky bits.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    static std::set<std::string> listDir(const std::string& dir) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.insert(e.path().filename());
        return names;
    }

    std::set<std::string> veskLookups() const {
        std::set<std::string> out;
        for (const auto& n : looked_up_)
            if (n.starts_with("VESK")) out.insert(n);
        return out;
    }

    Config load(const std::string& customPath = "") {
        auto cfg = Load(customPath, getenv());
        // On failure the test is marked failed but goes on with defaults.
        EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message());
        return cfg ? *cfg : Config::defaults();
    }

    std::string root_, home_;
    std::map<std::string, std::string> env_;
    std::set<std::string> looked_up_;
};

// The file a fresh installation writes, with `@` standing for the build's API base URL.
const char* kDefaultFile = R"(active_project: ""
api_endpoint: @
auth:
    accesstoken: ""
    refreshtoken: ""
    apikey: ""
    userid: ""
    email: ""
defaults:
    workspace_cpu: "1"
    workspace_memory: 2Gi
    workspace_disk: 10Gi
    workspace_timeout: 30
    container_cpu: "0.5"
    container_memory: 512Mi
    vm_cpu: 2
    vm_memory: 4
    vm_disk: 50
    vm_os_type: ubuntu-24.04
output_format: table
services:
    auth: @
    project: @
    workspace: @
    container: @
    vm: @
    database: @
    storage: @
    network: @
    routing: @
)";

std::string withBaseURL(std::string text) {
    // The URL is written as formatString renders it, so any quoting the writer would add is
    // expected too; each '@' in the text is replaced.
    const std::string url = yaml::formatString(buildinfo::kAPIBaseURL);
    for (size_t pos; (pos = text.find('@')) != std::string::npos;)
        text.replace(pos, 1, url);
    return text;
}

std::string replaceLine(std::string text, const std::string& from, const std::string& to) {
    auto pos = text.find(from);
    // Only the first occurrence is replaced; a missing pattern fails the test and leaves the text
    // unchanged.
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// Fields are grouped into vectors and tuples so a mismatch prints the whole group; the path and
// unknown keys are not compared.
void expectSame(const Config& a, const Config& b) {
    auto services = [](const ServiceEndpoints& s) {
        return std::vector{s.Auth,     s.Project, s.Workspace, s.Container, s.VM,
                           s.Database, s.Storage, s.Network,   s.Routing};
    };
    auto auth = [](const AuthConfig& x) {
        return std::vector{x.AccessToken, x.RefreshToken, x.APIKey, x.UserID, x.Email};
    };
    auto defaults = [](const DefaultsConfig& d) {
        return std::tuple(d.WorkspaceCPU, d.WorkspaceMemory, d.WorkspaceDisk, d.WorkspaceTimeout,
                          d.ContainerCPU, d.ContainerMemory, d.VMCPU, d.VMMemory, d.VMDisk,
                          d.VMOSType);
    };
    EXPECT_EQ(a.APIEndpoint, b.APIEndpoint);
    EXPECT_EQ(services(a.Services), services(b.Services));
    EXPECT_EQ(auth(a.Auth), auth(b.Auth));
    EXPECT_EQ(a.ActiveProject, b.ActiveProject);
    EXPECT_EQ(a.OutputFormat, b.OutputFormat);
    EXPECT_EQ(defaults(a.Defaults), defaults(b.Defaults));
}

TEST_F(ConfigTest, NoFileGivesDefaultsAndFirstSaveCreatesPrivateFiles) {
    Config cfg = load();
    expectSame(cfg, Config::defaults());
    for (auto name : {"auth", "project", "workspace", "container", "vm", "database", "storage",
                      "network", "routing", "no-such-service"}) {
        // Every service name, an unknown one included, resolves to the build's base URL.
        EXPECT_EQ(cfg.GetServiceEndpoint(name), buildinfo::kAPIBaseURL) << name;
    }
    EXPECT_EQ(cfg.OutputFormat, "table");
    EXPECT_EQ(cfg.path(), configFile());
    // Without a file no VESK_ variable is consulted, and loading creates no directory.
    EXPECT_TRUE(veskLookups().empty());
    EXPECT_FALSE(fs::exists(configDir()));

    // The first save creates both directories with 0700 and the file with 0600, and writes every
    // key.
    ASSERT_TRUE(cfg.Save().has_value());
    EXPECT_EQ(mode(home_ + "/.config"), 0700u);
    EXPECT_EQ(mode(configDir()), 0700u);
    EXPECT_EQ(mode(configFile()), 0600u);
    EXPECT_EQ(readFile(configFile()), withBaseURL(kDefaultFile));
}

TEST_F(ConfigTest, WithoutHomeLoadGivesDefaultsButSaveFails) {
    // A missing HOME and an empty HOME both fail; Load still succeeds with defaults and an empty
    // path.
    env_.erase("HOME");
    EXPECT_EQ(ConfigDir(getenv()).error().message(),
              "failed to get home directory: $HOME is not defined");
    env_["HOME"] = "";
    EXPECT_FALSE(ConfigPath(getenv()).has_value());

    Config cfg = load();
    expectSame(cfg, Config::defaults());
    EXPECT_EQ(cfg.path(), "");
    // The setter changes memory first, then fails to save.
    auto saved = cfg.SetActiveProject("p-1");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "failed to get home directory: $HOME is not defined");
    // The change stays in memory for the rest of the run.
    EXPECT_EQ(cfg.ActiveProject, "p-1");
}

TEST_F(ConfigTest, FileWithOnlyActiveProjectIsCompletedBySave) {
    writeConfig("active_project: proj-123\n");
    Config cfg = load();
    Config expected = Config::defaults();
    expected.ActiveProject = "proj-123";
    expectSame(cfg, expected);

    ASSERT_TRUE(cfg.Save().has_value());
    // Saving writes every default key; only the active_project line differs from a fresh file.
    EXPECT_EQ(readFile(configFile()), replaceLine(withBaseURL(kDefaultFile), "active_project: \"\"",
                                                  "active_project: proj-123"));
}

TEST_F(ConfigTest, EmptyServiceURLFallsBackToAPIEndpoint) {
    // An absent value, "", '' and ~ all leave the field empty; GetServiceEndpoint then uses the
    // file's api_endpoint, while project keeps its filled-in default.
    for (auto value : {"", " \"\"", " ''", " ~"}) {
        SCOPED_TRACE(value);
        writeConfig(std::string("api_endpoint: http://127.0.0.1:8080\nservices:\n  workspace:") +
                    value + "\n");
        Config cfg = load();
        EXPECT_EQ(cfg.Services.Workspace, "");
        EXPECT_EQ(cfg.GetServiceEndpoint("workspace"), "http://127.0.0.1:8080");
        EXPECT_EQ(cfg.GetServiceEndpoint("project"), buildinfo::kAPIBaseURL);
    }
}

TEST_F(ConfigTest, ReadFailures) {
    struct Case {
        std::string name, text, wantPrefix;
    };
    const Case cases[] = {
        {"unclosed flow", "services: [a\nb: c\n",
         "failed to read config: While parsing config: yaml-cpp: error at line "},
        {"value after value", "a: b: c\n",
         "failed to read config: While parsing config: yaml-cpp: error at line 1, column 5: "},
        {"not a mapping", "- a\n- b\n",
         "failed to read config: While parsing config: the document is not a mapping"},
        {"plain text", "hello\n",
         "failed to read config: While parsing config: the document is not a mapping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(c.text);
        auto cfg = Load("", getenv());
        ASSERT_FALSE(cfg.has_value());
        EXPECT_TRUE(cfg.error().message().starts_with(c.wantPrefix)) << cfg.error().message();
    }
}

TEST_F(ConfigTest, UnreadablePathIsAnErrorButMissingFileIsNot) {
    // A directory at the config path and a path through a plain file are errors, but a missing
    // file in a missing directory is not, and its path is remembered for saving.
    fs::create_directories(configFile());
    auto dir = Load("", getenv());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(),
              "failed to read config: read " + configFile() + ": is a directory");

    writeFile(root_ + "/plain", "x");
    auto notDir = Load(root_ + "/plain/config.yaml", getenv());
    ASSERT_FALSE(notDir.has_value());
    EXPECT_EQ(notDir.error().message(),
              "failed to read config: open " + root_ + "/plain/config.yaml: not a directory");

    Config missing = load(root_ + "/elsewhere/custom.yaml");
    expectSame(missing, Config::defaults());
    EXPECT_EQ(missing.path(), root_ + "/elsewhere/custom.yaml");
}

TEST_F(ConfigTest, DecodeFailuresNameTheKey) {
    struct Case {
        std::string text, want;
    };
    // Errors name the dotted key; 2.5 is not an int, and 9223372036854775808 is one past
    // INT64_MAX.
    const Case cases[] = {
        {"defaults:\n  vm_cpu: abc\n",
         "failed to unmarshal config: cannot parse 'defaults.vm_cpu' as int: invalid syntax"},
        {"defaults:\n  vm_disk: 2.5\n",
         "failed to unmarshal config: cannot parse 'defaults.vm_disk' as int: invalid syntax"},
        {"defaults:\n  vm_memory: 9223372036854775808\n",
         "failed to unmarshal config: cannot parse 'defaults.vm_memory' as int: value out of "
         "range"},
        {"auth: token\n", "failed to unmarshal config: 'auth' expected a map, got 'string'"},
        {"services:\n  - a\n",
         "failed to unmarshal config: 'services' expected a map, got 'slice'"},
        {"api_endpoint:\n  a: b\n",
         "failed to unmarshal config: 'api_endpoint' expected type 'string', got unconvertible "
         "type 'map'"},
        {"defaults:\n  vm_cpu: [1]\n",
         "failed to unmarshal config: 'defaults.vm_cpu' expected type 'int64', got "
         "unconvertible type 'slice'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeConfig(c.text);
        auto cfg = Load("", getenv());
        ASSERT_FALSE(cfg.has_value());
        EXPECT_EQ(cfg.error().message(), c.want);
    }
}

TEST_F(ConfigTest, ValuesConvertLeniently) {
    writeConfig(R"(defaults:
    vm_cpu: "8"
    vm_memory: 0x10
    vm_disk: -3
    workspace_timeout: ""
    workspace_cpu: 2
    container_cpu: 0.50
api_endpoint: true
active_project: 42
)");
    Config cfg = load();
    // "8" becomes 8, 0x10 becomes 16, an empty string becomes 0, numbers in string fields keep
    // their source text ("0.50", not "0.5"), and true becomes "true".
    EXPECT_EQ(cfg.Defaults.VMCPU, 8);
    EXPECT_EQ(cfg.Defaults.VMMemory, 16);
    EXPECT_EQ(cfg.Defaults.VMDisk, -3);
    EXPECT_EQ(cfg.Defaults.WorkspaceTimeout, 0);
    EXPECT_EQ(cfg.Defaults.WorkspaceCPU, "2");
    EXPECT_EQ(cfg.Defaults.ContainerCPU, "0.50");
    EXPECT_EQ(cfg.APIEndpoint, "true");
    EXPECT_EQ(cfg.ActiveProject, "42");
    // A key absent from the file keeps its default.
    EXPECT_EQ(cfg.Defaults.VMOSType, "ubuntu-24.04");
}

TEST_F(ConfigTest, EnvironmentOverridesOnlyKeysInTheFile) {
    writeConfig(R"(api_endpoint: http://file
output_format: yaml
services:
    workspace: http://file-ws
defaults:
    vm_cpu: 2
extra:
    note: from-file
)");
    // Variable names are VESK_ plus the upper-cased dotted key path, and that includes unknown
    // keys.
    env_["VESK_API_ENDPOINT"] = "http://env";
    env_["VESK_OUTPUT_FORMAT"] = "";  // set but empty: ignored
    env_["VESK_SERVICES.WORKSPACE"] = "http://env-ws";
    env_["VESK_DEFAULTS.VM_CPU"] = "8";
    env_["VESK_EXTRA.NOTE"] = "from-env";
    env_["VESK_ACTIVE_PROJECT"] = "p-env";  // not in the file
    env_["VESK_AUTH.ACCESSTOKEN"] = "tok";  // not in the file

    Config cfg = load();
    EXPECT_EQ(cfg.APIEndpoint, "http://env");
    EXPECT_EQ(cfg.OutputFormat, "yaml");
    EXPECT_EQ(cfg.Services.Workspace, "http://env-ws");
    EXPECT_EQ(cfg.Services.Project, buildinfo::kAPIBaseURL);
    EXPECT_EQ(cfg.Defaults.VMCPU, 8);
    // These two are set in the environment but absent from the file, so they stay empty; the
    // lookup set shows they were never asked for.
    EXPECT_EQ(cfg.ActiveProject, "");
    EXPECT_EQ(cfg.Auth.AccessToken, "");
    EXPECT_EQ(veskLookups(), (std::set<std::string>{"VESK_API_ENDPOINT", "VESK_OUTPUT_FORMAT",
                                                    "VESK_SERVICES.WORKSPACE",
                                                    "VESK_DEFAULTS.VM_CPU", "VESK_EXTRA.NOTE"}));

    // Overridden values are part of the record and are written by the next save.
    ASSERT_TRUE(cfg.Save().has_value());
    const std::string saved = readFile(configFile());
    EXPECT_NE(saved.find("api_endpoint: http://env\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("extra:\n    note: from-env\n"), std::string::npos) << saved;
}

// Keys match regardless of case, and of two spellings of one key the later wins; an environment
// variable still overrides a mixed-case key.
TEST_F(ConfigTest, KeysAreCaseInsensitive) {
    writeConfig(R"(API_Endpoint: http://mixed
Services:
    WorkSpace: http://ws
DEFAULTS:
    VM_CPU: 4
Active_Project: old
active_project: new
MyKey: Value
)");
    env_["VESK_SERVICES.WORKSPACE"] = "http://env-ws";
    Config cfg = load();
    EXPECT_EQ(cfg.APIEndpoint, "http://mixed");
    EXPECT_EQ(cfg.Services.Workspace, "http://env-ws");
    EXPECT_EQ(cfg.Defaults.VMCPU, 4);
    EXPECT_EQ(cfg.ActiveProject, "new");
    ASSERT_EQ(cfg.extraKeys().size(), 1u);
    // An unknown key is stored lower-cased with its rendered YAML text.
    EXPECT_EQ(cfg.extraKeys()[0].first, "mykey");
    EXPECT_EQ(cfg.extraKeys()[0].second, "mykey: Value\n");
}

TEST_F(ConfigTest, IntegerDefaultIsReadAndWrittenBack) {
    writeConfig("defaults:\n    vm_cpu: 8\n");
    Config cfg = load();
    EXPECT_EQ(cfg.Defaults.VMCPU, 8);
    ASSERT_TRUE(cfg.Save().has_value());
    // Only the vm_cpu line differs, so an integer read from the file is written back as the same
    // integer.
    EXPECT_EQ(readFile(configFile()),
              replaceLine(withBaseURL(kDefaultFile), "    vm_cpu: 2\n", "    vm_cpu: 8\n"));
}

TEST_F(ConfigTest, SaveThenLoadGivesTheSameRecord) {
    Config cfg = load();
    cfg.APIEndpoint = "http://127.0.0.1:8080";
    cfg.Services.Workspace = "";
    cfg.Services.Routing = "https://routing.example:8443/base";
    // The values include a quote, a colon, a newline, padding, a leading '#', an empty service URL
    // and both int64 extremes, which all have to survive quoting.
    cfg.Auth = {"ey.J.wt", "refresh'quote", "key with: colon", "123", "a@b.c"};
    cfg.ActiveProject = "yes";
    cfg.setOutputFormat("json");
    cfg.Defaults.WorkspaceCPU = "0.25";
    cfg.Defaults.WorkspaceMemory = "line\nbreak";
    cfg.Defaults.ContainerMemory = " padded ";
    cfg.Defaults.VMOSType = "#not-a-comment";
    cfg.Defaults.WorkspaceTimeout = -1;
    cfg.Defaults.VMDisk = INT64_MAX;
    cfg.Defaults.VMMemory = INT64_MIN;
    ASSERT_TRUE(cfg.Save().has_value());

    Config again = load();
    expectSame(again, cfg);
    // A second save of what was read writes the identical file.
    const std::string first = readFile(configFile());
    ASSERT_TRUE(again.Save().has_value());
    // The second save of the reloaded record gives byte-identical text.
    EXPECT_EQ(readFile(configFile()), first);
}

TEST_F(ConfigTest, UnknownTopLevelKeysAreKept) {
    writeConfig(R"(zeta: plain text
Alpha:
  Nested:
    - 1
    - "2"
    - Key: v
  empty: {}
quoted: "yes"
nothing:
services:
  unknown_service: http://dropped
)");
    Config cfg = load();
    ASSERT_TRUE(cfg.Save().has_value());
    std::string want = withBaseURL(kDefaultFile);
    // Unknown keys are kept with their nested keys lower-cased, re-indented to four spaces, with
    // null for an empty value, and sorted with the known keys; the unknown service under services
    // is dropped.
    want = replaceLine(want, "api_endpoint:", R"(alpha:
    nested:
        - 1
        - "2"
        - key: v
    empty: {}
api_endpoint:)");
    want = replaceLine(want, "output_format:", "nothing: null\noutput_format:");
    want = replaceLine(want, "services:", "quoted: \"yes\"\nservices:");
    want += "zeta: plain text\n";
    EXPECT_EQ(readFile(configFile()), want);
}

// Found by fuzzing: the YAML reader accepts control characters in a plain scalar, which written
// back as they were made the saved file unreadable.
TEST_F(ConfigTest, AnUnknownKeyWithControlCharactersSavesReadably) {
    writeConfig(
        "note: a\x02"
        "b\x7f\n");
    Config cfg = load();
    ASSERT_TRUE(cfg.Save().has_value());
    const std::string saved = readFile(configFile());
    // Control characters come back as hex escapes in a double-quoted string, and a second load and
    // save reproduce the file.
    EXPECT_NE(saved.find("note: \"a\\x02b\\x7F\"\n"), std::string::npos) << saved;
    Config again = load();
    ASSERT_TRUE(again.Save().has_value());
    EXPECT_EQ(readFile(configFile()), saved);
}

TEST_F(ConfigTest, PerRunOutputFormatIsNotPersisted) {
    writeConfig("output_format: yaml\n");
    Config cfg = load();
    // The per-run format changes only memory: a save through SetActiveProject still writes yaml,
    // while setOutputFormat is persisted.
    cfg.overrideOutputFormatForRun("json");
    EXPECT_EQ(cfg.OutputFormat, "json");
    ASSERT_TRUE(cfg.SetActiveProject("p-1").has_value());
    EXPECT_EQ(load().OutputFormat, "yaml");

    cfg.setOutputFormat("table");
    ASSERT_TRUE(cfg.Save().has_value());
    EXPECT_EQ(load().OutputFormat, "table");
}

TEST_F(ConfigTest, SaveReplacesTheFileAtomically) {
    writeConfig("active_project: old\n");
    // A 0644 file comes out 0600 with no other file left behind, so the save makes a new file
    // rather than rewriting the old one.
    ASSERT_EQ(::chmod(configFile().c_str(), 0644), 0);
    Config cfg = load();
    ASSERT_TRUE(cfg.SetActiveProject("new").has_value());
    EXPECT_EQ(mode(configFile()), 0600u);
    EXPECT_EQ(listDir(configDir()), std::set<std::string>{"config.yaml"});
    EXPECT_EQ(load().ActiveProject, "new");
}

TEST_F(ConfigTest, FailedWriteLeavesNoTemporaryFile) {
    // A directory where the file should be: the rename fails after the data was written.
    const std::string target = root_ + "/dir/config.yaml";
    fs::create_directories(target + "/keep");
    Config cfg = Config::defaults();
    // setPath sends Save to this path instead of the default location.
    cfg.setPath(target);
    auto saved = cfg.Save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message().starts_with("failed to write config: rename " + target))
        << saved.error().message();
    // The directory at the target is all that is left; the temporary file was removed after the
    // rename failed.
    EXPECT_EQ(listDir(root_ + "/dir"), std::set<std::string>{"config.yaml"});
}

TEST_F(ConfigTest, SaveReportsDirectoryFailure) {
    writeFile(root_ + "/file", "x");
    Config cfg = Config::defaults();
    cfg.setPath(root_ + "/file/sub/config.yaml");
    auto saved = cfg.Save();
    ASSERT_FALSE(saved.has_value());
    // The error names the first path component that is a file, not the full path.
    EXPECT_EQ(saved.error().message(),
              "failed to create config directory: mkdir " + root_ + "/file: not a directory");
}

TEST_F(ConfigTest, SaveGoesToTheFileThatWasLoaded) {
    const std::string custom = root_ + "/custom/dir/vesk.yaml";
    Config cfg = load(custom);
    // Load remembered the custom path, so the setter saves there, creating its directories with
    // 0700 and never touching the default file.
    ASSERT_TRUE(cfg.SetAPIKey("k").has_value());
    EXPECT_TRUE(fs::exists(custom));
    EXPECT_EQ(mode(root_ + "/custom/dir"), 0700u);
    EXPECT_FALSE(fs::exists(configFile()));
    EXPECT_EQ(load(custom).Auth.APIKey, "k");
}

TEST_F(ConfigTest, SymlinkedFileIsReplacedNotWrittenThrough) {
    writeFile(root_ + "/real.yaml", "active_project: linked\n");
    fs::create_directories(configDir());
    fs::create_symlink(root_ + "/real.yaml", configFile());
    Config cfg = load();
    EXPECT_EQ(cfg.ActiveProject, "linked");
    // Saving replaces the link with a regular file and leaves the link's target unchanged.
    ASSERT_TRUE(cfg.SetActiveProject("changed").has_value());
    EXPECT_FALSE(fs::is_symlink(configFile()));
    EXPECT_EQ(readFile(root_ + "/real.yaml"), "active_project: linked\n");
}

TEST_F(ConfigTest, CredentialSetters) {
    Config cfg = load();
    EXPECT_FALSE(cfg.IsAuthenticated());
    ASSERT_TRUE(cfg.SetAPIKey("api-key").has_value());
    EXPECT_TRUE(cfg.IsAuthenticated());
    // SetAuth keeps an API key already set, and the key takes precedence over the access token.
    ASSERT_TRUE(cfg.SetAuth("access", "refresh", "u-1", "me@example.com").has_value());
    // The API key, once chosen, wins over the tokens and survives a login.
    EXPECT_EQ(cfg.GetAuthToken(), "api-key");

    Config reloaded = load();
    EXPECT_EQ(reloaded.Auth.AccessToken, "access");
    EXPECT_EQ(reloaded.Auth.RefreshToken, "refresh");
    EXPECT_EQ(reloaded.Auth.UserID, "u-1");
    EXPECT_EQ(reloaded.Auth.Email, "me@example.com");
    EXPECT_EQ(reloaded.Auth.APIKey, "api-key");

    // Clearing the key falls back to the access token; ClearAuth then leaves a saved record equal
    // to the defaults.
    ASSERT_TRUE(cfg.SetAPIKey("").has_value());
    EXPECT_EQ(cfg.GetAuthToken(), "access");
    ASSERT_TRUE(cfg.ClearAuth().has_value());
    EXPECT_FALSE(cfg.IsAuthenticated());
    expectSame(load(), Config::defaults());
}

}  // namespace
}  // namespace vesk::config
