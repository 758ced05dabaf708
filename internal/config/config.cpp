/*
 * Loads, decodes and saves the CLI's YAML config. Load starts from built-in defaults and reads
 * either the custom path or $HOME/.config/vesk/config.yaml. It parses the file, lets VESK_
 * environment variables replace the values the file holds, and then decode copies the known keys
 * into Config while keeping unknown top-level keys as pre-rendered YAML text. Per-run overrides of
 * the output format and API key remember the stored value, so render writes that value back
 * instead. Save renders the known and kept keys as blocks sorted by key and writes them atomically
 * with mode 0600.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <utility>

#include "buildinfo.h"
#include "internal/config/yaml_tree.h"
#include "internal/util/ascii.h"
#include "internal/util/atomic_file.h"
#include "internal/util/file_io.h"
#include "internal/util/yaml_writer.h"

namespace vesk::config {

namespace {

// Every value in the file that is not itself a mapping can be replaced from the environment:
// VESK_ and its dotted path in upper case. Only keys the file holds are looked up.
void applyEnvOverrides(Value& map, const std::string& prefix, const Getenv& getenv) {
    // The path grows one key per level. For example, auth then apikey gives "auth.apikey", so the
    // variable looked up is VESK_AUTH.APIKEY, dot included.
    for (auto& [key, value] : map.entries) {
        std::string path = prefix.empty() ? key : prefix + "." + key;
        if (value.kind == Value::Kind::Map) {
            applyEnvOverrides(value, path, getenv);
            continue;
        }
        // A replacement turns any non-map value, sequences included, into a scalar. It is marked
        // not plain, so toYaml quotes it if it is saved as an unknown key.
        if (auto v = nonEmpty(getenv, "VESK_" + upperASCII(path))) {
            value = Value{};
            value.kind = Value::Kind::Scalar;
            value.text = std::move(*v);
            value.plain = false;
        }
    }
}

// Kind names used in the decode error messages, for example "got unconvertible type 'map'".
const char* kindName(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Scalar:
            return "string";
        case Value::Kind::Map:
            return "map";
        case Value::Kind::Seq:
            return "slice";
    }
    return "unknown";
}

// Null reads as the empty string; any scalar, quoted or not, reads as its text.
Result<void> decodeString(const Value& v, const std::string& path, std::string& out) {
    if (v.kind == Value::Kind::Null) {
        out.clear();
        return {};
    }
    // A map or sequence where a string belongs fails, for example "'auth.email' expected type
    // 'string', got unconvertible type 'map'".
    if (v.kind != Value::Kind::Scalar) {
        return failf("'{}' expected type 'string', got unconvertible type '{}'", path, kindName(v));
    }
    out = v.text;
    return {};
}

// Integers in decimal, or with a 0x, 0o or 0b prefix; quoted or not. Null and the empty
// string read as 0.
Result<void> decodeInt(const Value& v, const std::string& path, int64_t& out) {
    if (v.kind == Value::Kind::Null) {
        out = 0;
        return {};
    }
    if (v.kind != Value::Kind::Scalar) {
        return failf("'{}' expected type 'int64', got unconvertible type '{}'", path, kindName(v));
    }
    std::string_view s = v.text;
    if (s.empty()) {
        out = 0;
        return {};
    }
    // Only one leading sign is stripped. "--5" leaves "-5", which the unsigned parse below rejects
    // as invalid syntax.
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // A prefix is recognized only when digits follow it. "0x1F" becomes base 16 and parses as 31.
    // "0x" alone stays base 10 and fails, and "010" reads as decimal 10, not octal.
    if (s.size() > 2 && s[0] == '0') {
        switch (s[1]) {
            case 'x':
            case 'X':
                base = 16;
                break;
            case 'o':
            case 'O':
                base = 8;
                break;
            case 'b':
            case 'B':
                base = 2;
                break;
            default:
                break;
        }
        if (base != 10) s.remove_prefix(2);
    }
    // Parsed unsigned so that the most negative value still fits.
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    // The empty check catches a bare sign such as "-". A trailing character, as in "12a", leaves
    // end short of the text and counts as invalid syntax.
    if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
        return failf("cannot parse '{}' as int: invalid syntax", path);
    }
    constexpr auto limit = static_cast<uint64_t>(INT64_MAX);
    // When the value overflows, from_chars still consumes every digit, so the end check passes and
    // this range check reports it. A negative value may be one larger: "-9223372036854775808" is
    // accepted, "9223372036854775808" is not.
    if (ec == std::errc::result_out_of_range || magnitude > limit + (negative ? 1 : 0)) {
        return failf("cannot parse '{}' as int: value out of range", path);
    }
    // 0 - magnitude wraps modulo 2^64, and the conversion back to int64_t yields the negative
    // value, including INT64_MIN.
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return {};
}

// A section (auth, services, defaults) must be a mapping; null leaves its defaults alone.
Result<void> expectMap(const Value& v, const std::string& path) {
    if (v.kind == Value::Kind::Null || v.kind == Value::Kind::Map) return {};
    return failf("'{}' expected a map, got '{}'", path, kindName(v));
}

// A config key paired with the Config member its value is decoded into.
template <typename Field>
struct FieldRef {
    std::string_view key;
    Field* field;
};

// Entries inside a section are decoded in file order. Keys that match no field are ignored and are
// not kept, unlike unknown top-level keys. The first bad value stops decoding and returns its
// error.
Result<void> decodeSection(const Value& v, const std::string& name,
                           std::span<const FieldRef<std::string>> strings,
                           std::span<const FieldRef<int64_t>> ints = {}) {
    if (auto r = expectMap(v, name); !r) return r;
    for (const auto& [key, value] : v.entries) {
        std::string path = name + "." + key;
        for (const auto& f : strings) {
            if (key != f.key) continue;
            if (auto r = decodeString(value, path, *f.field); !r) return r;
        }
        for (const auto& f : ints) {
            if (key != f.key) continue;
            if (auto r = decodeInt(value, path, *f.field); !r) return r;
        }
    }
    return {};
}

// Used only to rebuild unknown top-level keys, so that they survive a save.
yaml::Node toYaml(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null:
            return yaml::Node::raw("null");
        case Value::Kind::Scalar:
            // A plain scalar is written back as it was (a number stays a number), unless the
            // reader let through text that cannot stand plain, such as control characters:
            // then it is a string, quoted and escaped, so the saved file still parses.
            return v.plain && yaml::plainAllowed(v.text) ? yaml::Node::raw(v.text)
                                                         : yaml::Node::str(v.text);
        case Value::Kind::Seq: {
            auto n = yaml::Node::seq();
            for (const auto& item : v.items)
                n.push(toYaml(item));
            return n;
        }
        case Value::Kind::Map: {
            auto n = yaml::Node::map();
            for (const auto& [key, value] : v.entries)
                n.set(key, toYaml(value));
            return n;
        }
    }
    // Reached only if kind holds a value outside the enum.
    return yaml::Node::raw("null");
}

// Each key becomes a standalone one-entry YAML map, indented by 4, so the blocks can be sorted and
// concatenated in any order.
std::string renderEntry(const std::string& key, yaml::Node value) {
    return yaml::emit(yaml::Node::map().set(key, std::move(value)), 4);
}

// cfg arrives by value, already filled with defaults, so keys missing from the file keep their
// default values. output_format is collected locally and applied through setOutputFormat, which
// also resets the saved copy and the override flag.
Result<Config> decode(const Value& root, Config cfg) {
    std::vector<std::pair<std::string, std::string>> extra;
    std::string outputFormat = cfg.OutputFormat;
    for (const auto& [key, value] : root.entries) {
        Result<void> r;
        if (key == "api_endpoint") {
            r = decodeString(value, key, cfg.APIEndpoint);
        } else if (key == "active_project") {
            r = decodeString(value, key, cfg.ActiveProject);
        } else if (key == "output_format") {
            r = decodeString(value, key, outputFormat);
        } else if (key == "auth") {
            auto& a = cfg.Auth;
            const FieldRef<std::string> fields[] = {{"accesstoken", &a.AccessToken},
                                                    {"refreshtoken", &a.RefreshToken},
                                                    {"apikey", &a.APIKey},
                                                    {"userid", &a.UserID},
                                                    {"email", &a.Email}};
            r = decodeSection(value, key, fields);
        } else if (key == "services") {
            std::vector<FieldRef<std::string>> fields;
            // kServiceKeys maps each key to a pointer-to-member, so the services section decodes
            // the same fields that render and GetServiceEndpoint use.
            for (const auto& s : kServiceKeys)
                fields.push_back({s.key, &(cfg.Services.*s.field)});
            r = decodeSection(value, key, fields);
        } else if (key == "defaults") {
            auto& d = cfg.Defaults;
            const FieldRef<std::string> strings[] = {
                {"workspace_cpu", &d.WorkspaceCPU},       {"workspace_memory", &d.WorkspaceMemory},
                {"workspace_disk", &d.WorkspaceDisk},     {"container_cpu", &d.ContainerCPU},
                {"container_memory", &d.ContainerMemory}, {"vm_os_type", &d.VMOSType}};
            const FieldRef<int64_t> ints[] = {{"workspace_timeout", &d.WorkspaceTimeout},
                                              {"vm_cpu", &d.VMCPU},
                                              {"vm_memory", &d.VMMemory},
                                              {"vm_disk", &d.VMDisk}};
            r = decodeSection(value, key, strings, ints);
        } else {
            // Keys we do not know belong to someone else (a newer version, the user's notes):
            // a save must not drop them.
            extra.emplace_back(key, renderEntry(key, toYaml(value)));
        }
        if (!r) return std::unexpected(r.error());
    }
    cfg.setOutputFormat(std::move(outputFormat));
    cfg.setExtraKeys(std::move(extra));
    return cfg;
}

// Written whole or not at all (atomic_file.h), so a crash or a full disk leaves either the old
// file or the new one, never a truncated one. It is 0600 from the start because it holds
// credentials. A symlink at the target is replaced by the new file rather than written through.
Result<void> writeAtomically(const std::string& path, std::string_view data) {
    // The temporary file is created next to the target; the data is then written, and replace puts
    // the file in place of the target.
    auto file = AtomicFile::beside(path);
    if (!file) return std::unexpected(file.error());
    if (auto r = (*file)->write(data); !r) return r;
    return (*file)->replace();
}

}  // namespace

// Every service endpoint starts as the build's base URL, the same as APIEndpoint.
Config Config::defaults() {
    Config c;
    const std::string url = buildinfo::kAPIBaseURL;
    c.APIEndpoint = url;
    c.Services.setAll(url);
    return c;
}

void ServiceEndpoints::setAll(const std::string& url) {
    for (const auto& s : kServiceKeys)
        this->*s.field = url;
}

// The stored value is remembered only on the first override, so a second override still saves the
// file's original format.
void Config::overrideOutputFormatForRun(std::string format) {
    if (!outputOverridden_) savedOutputFormat_ = OutputFormat;
    OutputFormat = std::move(format);
    outputOverridden_ = true;
}

// As with the output format, only the first override records the stored key; render writes that
// recorded key, not the one in effect.
void Config::overrideAPIKeyForRun(std::string apiKey) {
    if (!apiKeyOverridden_) savedAPIKey_ = Auth.APIKey;
    Auth.APIKey = std::move(apiKey);
    apiKeyOverridden_ = true;
}

// Sets both the current and the saved format and clears the override, so the value counts as the
// stored one.
void Config::setOutputFormat(std::string format) {
    OutputFormat = format;
    savedOutputFormat_ = std::move(format);
    outputOverridden_ = false;
}

// The kept unknown blocks come first and the known keys are added after them. stable_sort then
// orders everything by key, so the file comes out alphabetical whatever order it was read in.
std::string Config::render() const {
    using yaml::Node;
    std::vector<std::pair<std::string, std::string>> blocks = extra_;
    blocks.emplace_back("active_project", renderEntry("active_project", Node::str(ActiveProject)));
    blocks.emplace_back("api_endpoint", renderEntry("api_endpoint", Node::str(APIEndpoint)));
    blocks.emplace_back(
        "auth", renderEntry("auth", Node::map()
                                        .set("accesstoken", Node::str(Auth.AccessToken))
                                        .set("refreshtoken", Node::str(Auth.RefreshToken))
                                        .set("apikey", Node::str(apiKeyOverridden_ ? savedAPIKey_
                                                                                   : Auth.APIKey))
                                        .set("userid", Node::str(Auth.UserID))
                                        .set("email", Node::str(Auth.Email))));
    // Integers are written raw, so they stay YAML numbers and decodeInt reads them back.
    auto integer = [](int64_t v) { return Node::raw(std::to_string(v)); };
    const auto& d = Defaults;
    blocks.emplace_back(
        "defaults",
        renderEntry("defaults", Node::map()
                                    .set("workspace_cpu", Node::str(d.WorkspaceCPU))
                                    .set("workspace_memory", Node::str(d.WorkspaceMemory))
                                    .set("workspace_disk", Node::str(d.WorkspaceDisk))
                                    .set("workspace_timeout", integer(d.WorkspaceTimeout))
                                    .set("container_cpu", Node::str(d.ContainerCPU))
                                    .set("container_memory", Node::str(d.ContainerMemory))
                                    .set("vm_cpu", integer(d.VMCPU))
                                    .set("vm_memory", integer(d.VMMemory))
                                    .set("vm_disk", integer(d.VMDisk))
                                    .set("vm_os_type", Node::str(d.VMOSType))));
    // A --output given for one run must not become the user's default.
    const std::string& format = outputOverridden_ ? savedOutputFormat_ : OutputFormat;
    blocks.emplace_back("output_format", renderEntry("output_format", Node::str(format)));
    auto services = Node::map();
    for (const auto& s : kServiceKeys)
        services.set(std::string(s.key), Node::str(Services.*s.field));
    blocks.emplace_back("services", renderEntry("services", std::move(services)));
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [key, text] : blocks)
        out += text;
    return out;
}

// The path used is the one Load recorded. When there is none, the path is derived from the saved
// getenv, or from the system one when no getenv was saved.
Result<void> Config::Save() {
    std::string path = path_;
    if (path.empty()) {
        auto p = ConfigPath(getenv_ ? getenv_ : systemGetenv());
        if (!p) return std::unexpected(p.error());
        path = *p;
    }
    auto slash = path.rfind('/');
    // slash > 0 skips the directory step for a file directly under "/", where the directory part
    // would be empty.
    if (slash != std::string::npos && slash > 0) {
        if (auto r = makeDirs(path.substr(0, slash)); !r) {
            return failWrap("failed to create config directory", r.error());
        }
    }
    if (auto r = writeAtomically(path, render()); !r) {
        return failWrap("failed to write config", r.error());
    }
    // The new contents are already in place when this runs, so a chmod failure returns an error
    // even though the write succeeded.
    if (::chmod(path.c_str(), 0600) != 0) {
        return failWrap("failed to set config permissions", osError("chmod", path, errno));
    }
    return {};
}

// The API key is left untouched, and the change is written to disk at once.
Result<void> Config::SetAuth(std::string accessToken, std::string refreshToken, std::string userID,
                             std::string email) {
    Auth.AccessToken = std::move(accessToken);
    Auth.RefreshToken = std::move(refreshToken);
    Auth.UserID = std::move(userID);
    Auth.Email = std::move(email);
    return Save();
}

Result<void> Config::SetAPIKey(std::string apiKey) {
    // A key from the environment stays in effect for this run; the stored one changes.
    if (apiKeyOverridden_)
        savedAPIKey_ = std::move(apiKey);
    else
        Auth.APIKey = std::move(apiKey);
    return Save();
}

// A per-run key stays in effect for the rest of the run, but savedAPIKey_ is cleared, so the saved
// file gets an empty apikey along with the other cleared fields.
Result<void> Config::ClearAuth() {
    std::string envKey = apiKeyOverridden_ ? Auth.APIKey : std::string();
    Auth = AuthConfig{};
    if (apiKeyOverridden_) {
        Auth.APIKey = std::move(envKey);
        savedAPIKey_.clear();
    }
    return Save();
}

Result<void> Config::SetActiveProject(std::string projectID) {
    ActiveProject = std::move(projectID);
    return Save();
}

// When both are set, the API key wins over the access token.
std::string Config::GetAuthToken() const {
    return Auth.APIKey.empty() ? Auth.AccessToken : Auth.APIKey;
}

bool Config::IsAuthenticated() const {
    return !Auth.AccessToken.empty() || !Auth.APIKey.empty();
}

// Both an unknown service name and an empty URL for a known one fall back to APIEndpoint.
std::string Config::GetServiceEndpoint(std::string_view service) const {
    for (const auto& s : kServiceKeys) {
        if (s.key != service) continue;
        const std::string& url = Services.*s.field;
        return url.empty() ? APIEndpoint : url;
    }
    return APIEndpoint;
}

// Fails only when HOME is not available through the given getenv; the path itself is not checked.
Result<std::string> ConfigDir(const Getenv& getenv) {
    auto home = nonEmpty(getenv, "HOME");
    if (!home) return fail("failed to get home directory: $HOME is not defined");
    return *home + "/.config/vesk";
}

Result<std::string> ConfigPath(const Getenv& getenv) {
    auto dir = ConfigDir(getenv);
    if (!dir) return dir;
    return *dir + "/config.yaml";
}

// Every successful return carries the getenv, and every return after the path step also carries
// that path, so a later Save writes where Load looked.
Result<Config> Load(const std::string& customPath, const Getenv& getenv) {
    Config cfg = Config::defaults();
    cfg.getenv_ = getenv;
    std::string path = customPath;
    if (path.empty()) {
        auto p = ConfigPath(getenv);
        // Without a home directory there is no file to read; the defaults serve.
        if (!p) return cfg;
        path = *p;
    }
    cfg.setPath(path);

    auto text = readFile(path);
    if (!text) {
        // A missing file is not an error: the defaults are returned with the path set, so the
        // first Save creates the file there.
        if (text.error().kind() == "enoent") return cfg;
        return failWrap("failed to read config", text.error());
    }
    auto root = parseYaml(*text);
    if (!root) {
        return failWrap("failed to read config", wrap("While parsing config", root.error()));
    }
    // Overrides run after parsing and before decoding, so they go through the same type checks as
    // the file's values and are saved like them.
    applyEnvOverrides(*root, "", getenv);
    auto decoded = decode(*root, std::move(cfg));
    if (!decoded) return failWrap("failed to unmarshal config", decoded.error());
    return decoded;
}

}  // namespace vesk::config
