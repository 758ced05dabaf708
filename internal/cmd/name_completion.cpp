/*
 * Offers shell completions for resource names, IDs and bucket paths by listing what the platform
 * holds. fromPlatform loads the configuration without prompting, sets one deadline for every call
 * and hands off to completeNamed. completeNamed works against a NameSource: it derives a Scope
 * from flags already typed, lists the kind, and filters the listing through byName, byID or
 * byPath. PlatformNames maps each kind to one service list call. completeNames attaches completers
 * across a command tree, and every failure yields an empty menu rather than an error.
 */
#include "internal/cmd/name_completion.h"

#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "auth/v1/service.connect.h"
#include "internal/client/services.h"
#include "internal/cmd/network.h"
#include "internal/util/bytes.h"
#include "internal/util/utf8.h"
#include "network/v1/service.connect.h"
#include "storage/v1/service.connect.h"

namespace vesk::cmd {

namespace {

// All the calls of one completion share this budget: a Tab that waits longer than this for the
// platform is worse than one that offers nothing.
constexpr std::chrono::milliseconds kBudget{1500};

// Enough keys for a menu; more would only scroll past.
constexpr int kMaxKeys = 1000;

// Every reply carries this directive, so the shell does not fall back to file names even when
// nothing matched.
constexpr int kNoFiles = cli::kCompNoFileComp;

// These kinds are listed within a project and fall back to the active one. Buckets take a project
// only when one is typed (see scopeFor).
bool livesInProjects(Named kind) {
    switch (kind) {
        case Named::Workspace:
        case Named::Container:
        case Named::VM:
        case Named::Postgres:
        case Named::Redis:
        case Named::VectorDB:
            return true;
        default:
            return false;
    }
}

// The value of the last `--NAME VALUE` or `--NAME=VALUE` among `words` (before any "--").
std::optional<std::string> typedFlag(const cli::Args& words, std::string_view name) {
    // Only the long spelling is looked at, and the last occurrence wins: {"--project", "a",
    // "--project=b"} gives "b". A trailing "--project" with nothing after it sets no value.
    const std::string flag = "--" + std::string(name);
    std::optional<std::string> value;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") break;
        if (w == flag && i + 1 < words.size()) {
            value = words[++i];
        } else if (w.starts_with(flag + "=")) {
            value = w.substr(flag.size() + 1);
        }
    }
    return value;
}

Result<Scope> scopeFor(NameSource& source, Named kind, const cli::Args& words,
                       const std::string& activeProject) {
    Scope scope;
    // Networks are scoped only by a typed --namespace, which is empty when none was typed.
    if (kind == Named::Network) scope.networkNamespace = typedFlag(words, "namespace").value_or("");
    // Projects, API keys and networks are listed without any project.
    if (!livesInProjects(kind) && kind != Named::Bucket) return scope;
    if (auto typed = typedFlag(words, "project")) {
        // A typed project is resolved to an ID first; if that fails, the whole completion offers
        // nothing.
        auto id = source.projectID(*typed);
        if (!id) return std::unexpected(id.error());
        scope.project = *id;
    } else if (livesInProjects(kind)) {
        // With no --project typed, project-scoped kinds use the active project, which may be
        // empty, while buckets stay unscoped.
        scope.project = activeProject;
    }
    return scope;
}

// A value the shell can take as typed: no control characters (a tab or line end would also
// break the reply's lines) and well-formed UTF-8.
bool offerable(std::string_view value) {
    if (value.empty()) return false;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    return visibleText(value) == value;
}

// What a menu shows beside a value: one line, nothing a terminal would act on.
std::string menuText(std::string_view text) {
    // Keeps text up to the first line end; with none, find gives npos, which substr takes as the
    // whole text.
    std::string line(text.substr(0, text.find('\n')));
    for (char& c : line)
        if (c == '\t' || c == '\r') c = ' ';
    return visibleText(line);
}

std::string candidate(const std::string& value, std::string_view description) {
    std::string shown = menuText(description);
    // A tab separates the value from its menu text in each candidate line. There is no tab when
    // there is nothing to show.
    return shown.empty() ? value : value + "\t" + shown;
}

// An ID's description: the name, and the record's own description after it.
std::string label(const ListedResource& r) {
    // When either part is empty, the concatenation is just the other part, or empty. Both present
    // gives "db (main store)".
    if (r.name.empty() || r.description.empty()) return r.name + r.description;
    return fmt::format("{} ({})", r.name, r.description);
}

// Each name is offered once even when several records share it. The ID fallback runs only when no
// name matched and something was typed, so an empty word never lists every ID. IDs are not
// de-duplicated.
cli::Completions byName(const std::vector<ListedResource>& items, const std::string& typed) {
    cli::Completions out{{}, kNoFiles};
    std::set<std::string> seen;
    for (const auto& r : items)
        if (offerable(r.name) && r.name.starts_with(typed) && seen.insert(r.name).second)
            out.candidates.push_back(candidate(r.name, r.description));
    // Resolution also takes a leading part of an ID.
    if (out.candidates.empty() && !typed.empty())
        for (const auto& r : items)
            if (offerable(r.id) && r.id.starts_with(typed))
                out.candidates.push_back(candidate(r.id, label(r)));
    return out;
}

// Matches on IDs alone, each shown with its label.
cli::Completions byID(const std::vector<ListedResource>& items, const std::string& typed) {
    cli::Completions out{{}, kNoFiles};
    for (const auto& r : items)
        if (offerable(r.id) && r.id.starts_with(typed))
            out.candidates.push_back(candidate(r.id, label(r)));
    return out;
}

// "bucket/" for a bucket being typed; "bucket/key" and "bucket/folder/" once the bucket is.
cli::Completions byPath(NameSource& source, const Scope& scope, const std::string& typed) {
    cli::Completions out{{}, kNoFiles};
    // The first slash splits the bucket from the key prefix: "logs/app/" asks bucket "logs" for
    // keys under "app/".
    auto slash = typed.find('/');
    if (slash == std::string::npos) {
        auto buckets = source.list(Named::Bucket, scope);
        // A failed listing gives an empty menu, not an error.
        if (!buckets) return out;
        for (const auto& b : *buckets)
            if (offerable(b.name) && b.name.starts_with(typed))
                out.candidates.push_back(candidate(b.name + "/", b.description));
        // The key comes next, right after the "/".
        if (!out.candidates.empty()) out.directive |= cli::kCompNoSpace;
        return out;
    }
    const std::string bucket = typed.substr(0, slash);
    const std::string prefix = typed.substr(slash + 1);
    auto objects = source.objects(bucket, prefix);
    if (!objects) return out;
    // A single folder among the candidates turns off the trailing space for the whole reply, since
    // the directive is not set per candidate.
    for (const auto& o : *objects) {
        if (!offerable(o.name) || !o.name.starts_with(prefix)) continue;
        out.candidates.push_back(candidate(bucket + "/" + o.name, o.description));
        // A folder goes on to its keys.
        if (o.name.ends_with('/')) out.directive |= cli::kCompNoSpace;
    }
    return out;
}

// The platform as the run's configuration reaches it.
class PlatformNames final : public NameSource {
  public:
    // Holds the App by reference, so the App must outlive this source.
    explicit PlatformNames(App& app) : app_(app) {}

    // Each kind maps to one list call. The fail after the switch is reached only by a value
    // outside the enumeration.
    Listing list(Named kind, const Scope& scope) override {
        switch (kind) {
            case Named::Project:
                return listProjects(app_);
            case Named::Workspace:
                return listWorkspaces(app_, scope.project);
            case Named::Container:
                return listContainers(app_, scope.project);
            case Named::VM:
                return listVMs(app_, scope.project);
            case Named::Postgres:
                return listPostgres(app_, scope.project);
            case Named::Redis:
                return listRedis(app_, scope.project);
            case Named::VectorDB:
                return listVectorDBs(app_, scope.project);
            case Named::Network:
                return networks(scope.networkNamespace);
            case Named::APIKey:
                return apiKeys();
            case Named::Bucket:
                return buckets(scope.project);
        }
        return fail("nothing lists this kind");
    }

    Result<std::string> projectID(const std::string& nameOrID) override {
        return resolveProject(app_, nameOrID);
    }

    Listing objects(const std::string& bucket, const std::string& prefix) override {
        storage::v1::ListObjectsRequest req;
        req.set_bucket(bucket);
        req.set_prefix(prefix);
        // With "/" as the delimiter, keys below the next slash are rolled up into common prefixes,
        // so one level appears at a time, capped at kMaxKeys.
        req.set_delimiter("/");
        req.set_max_keys(kMaxKeys);
        auto reply = app_.clients().storage().ListObjects(req);
        if (!reply) return std::unexpected(reply.error());
        std::vector<ListedResource> out;
        // Folders come first with no description, and keys follow with their size as the
        // description.
        for (const auto& folder : reply->common_prefixes())
            out.push_back({folder, "", ""});
        for (const auto& o : reply->objects())
            out.push_back({o.key(), "", formatBytes(o.size())});
        return out;
    }

  private:
    Listing networks(const std::string& namespace_) {
        network::v1::ListNetworksRequest req;
        req.set_namespace_(namespace_);
        auto reply = app_.clients().network().ListNetworks(req);
        if (!reply) return std::unexpected(reply.error());
        std::vector<ListedResource> out;
        // Each network is described by its formatted type and its namespace.
        for (const auto& n : reply->networks())
            out.push_back({n.name(), "",
                           fmt::format("{} network in {}", formatNetworkType(n.network_type()),
                                       n.namespace_())});
        return out;
    }

    Listing apiKeys() {
        // API keys are listed unfiltered. Each carries its ID, so ID-form arguments can match it,
        // and its key prefix as the description.
        auto reply = app_.clients().auth().ListAPIKeys({});
        if (!reply) return std::unexpected(reply.error());
        std::vector<ListedResource> out;
        for (const auto& k : reply->api_keys())
            out.push_back({k.name(), k.id(), k.key_prefix()});
        return out;
    }

    Listing buckets(const std::string& project) {
        storage::v1::ListBucketsRequest req;
        req.set_project_id(project);
        auto reply = app_.clients().storage().ListBuckets(req);
        if (!reply) return std::unexpected(reply.error());
        std::vector<ListedResource> out;
        // Visibility is the only description a bucket gets.
        for (const auto& b : reply->buckets())
            out.push_back({b.name(), "", b.is_public() ? "public" : "private"});
        return out;
    }

    App& app_;
};

cli::Completions fromPlatform(App& app, NamedArg what, const cli::CompletionRequest& r) {
    // The deadline is taken before the configuration is loaded, so loading counts against the
    // budget too.
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    const cli::Completions none{{}, kNoFiles};
    // Nothing here may prompt or print: without a configuration or a credential there is
    // simply nothing to offer.
    if (!GetConfig(app) && !loadRunConfig(app)) return none;
    if (!app.cfg->IsAuthenticated()) return none;
    // Every client call from here on shares this deadline.
    app.clients().setDeadline(deadline);
    PlatformNames source(app);
    return completeNamed(source, what, r.words, r.toComplete, app.cfg->ActiveProject);
}

// The form of a command's first argument as its use line declares it.
std::optional<Written> declaredForm(std::string_view use) {
    // Looks only at the word after the command name. "exec <name-or-id> <code>" yields Name, and
    // "<id>" or "<bucket-id>" yields ID. A use line with no argument, or with any other form,
    // yields nothing, so Path never comes from here.
    auto space = use.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view arg = use.substr(space + 1);
    arg = arg.substr(0, arg.find(' '));
    if (arg == "<name-or-id>") return Written::Name;
    if (arg == "<id>" || (arg.starts_with('<') && arg.ends_with("-id>"))) return Written::ID;
    return std::nullopt;
}

}  // namespace

// Kind and form decide the listing, except that a trailing "--project" turns the word being typed
// into a project name.
cli::Completions completeNamed(NameSource& source, NamedArg what, const cli::Args& words,
                               const std::string& toComplete, const std::string& activeProject) {
    // A --project that the command does not declare still says where to look; its value is a
    // project.
    if (!words.empty() && words.back() == "--project") what = {Named::Project, Written::Name};
    auto scope = scopeFor(source, what.kind, words, activeProject);
    // A failed scope, such as a typed project that cannot be resolved, gives an empty menu.
    if (!scope) return {{}, kNoFiles};
    if (what.form == Written::Path) return byPath(source, *scope, toComplete);
    auto items = source.list(what.kind, *scope);
    if (!items) return {{}, kNoFiles};
    // Any form other than ID or Path is matched by name.
    return what.form == Written::ID ? byID(*items, toComplete) : byName(*items, toComplete);
}

cli::ArgsCompleter nameCompleter(App& app, NamedArg what, std::size_t position) {
    // Captures app by reference, so the App must outlive the command tree.
    return [&app, what, position](const cli::CompletionRequest& r, int* directive) {
        // Only the argument at index `position` is completed. Any other position gets the default
        // directive and no candidates.
        if (r.args.size() != position) {
            *directive = cli::kCompDefault;
            return std::vector<std::string>{};
        }
        auto found = fromPlatform(app, what, r);
        *directive = found.directive;
        return found.candidates;
    };
}

void completeNames(App& app, cli::Command& group, Named kind) {
    for (const auto& child : group.commands()) {
        // Descends first, so groups nested within groups are covered. Only runnable commands get a
        // completer, and one whose first argument is neither form keeps what it had.
        completeNames(app, *child, kind);
        if (!child->runnable()) continue;
        if (auto form = declaredForm(child->use))
            child->completeArgs = nameCompleter(app, {kind, *form});
    }
}

}  // namespace vesk::cmd
