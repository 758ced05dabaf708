/*
 * Turns a user's <name-or-id> into a resource ID for projects, workspaces, containers, VMs and
 * three database kinds. Each resolver pairs its two messages with a listing function. resolveWith
 * defers loading the configuration and listing until resolveNameOrID actually needs them, so an
 * ID-shaped argument costs no call. Listings map each reply's records to name, ID and a third text
 * column. Name matching compares UTF-8 text lower-cased code point by code point, using one
 * process-wide C.UTF-8 locale for characters beyond ASCII.
 */
#include "internal/cmd/resolver.h"

#include <locale.h>
#include <wctype.h>

#include "container/v1/service.connect.h"
#include "database/v1/service.connect.h"
#include "internal/client/services.h"
#include "internal/cmd/container.h"
#include "internal/cmd/database.h"
#include "internal/cmd/vm.h"
#include "internal/cmd/workspace.h"
#include "project/v1/service.connect.h"
#include "vm/v1/service.connect.h"
#include "workspace/v1/service.connect.h"

namespace vesk::cmd {

namespace {

// Either case counts, so upper-case IDs are accepted by looksLikeID.
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unicode simple lower-casing (names are user text, "CAFÉ" must find "café"). The C.UTF-8
// locale supplies the case tables; without it only ASCII letters change.
locale_t utf8Locale() {
    // Created once on first use and reused by every call; newlocale yields a null locale when
    // C.UTF-8 is unavailable, which lowerCase checks before using it.
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

// Encodes one code point in 1 to 4 bytes; é (U+00E9) becomes 0xC0|(0xE9>>6) = 0xC3 and then
// 0x80|(0xE9&0x3F) = 0xA9.
void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code point starting at s[i] and its length; length 0 for a byte that starts no valid
// sequence (such bytes are kept as they are).
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view s, std::size_t i) {
    // b(0) relies on the caller's i < s.size(); continuation bytes are read only after the length
    // check below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    // The lead byte fixes the length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and 11110xxx 4; a
    // stray continuation byte or 0xF8 and above gives 0.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return {0, 0};
    // Keeps the lead byte's payload bits. For É, encoded C3 89: 0xC3 & (0x7F >> 2) is 0x03, and
    // the continuation then gives (0x03 << 6) | 0x09 = 0xC9.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // The smallest code point each length may encode, indexed by length. A smaller value is an
    // overlong form (C0 80 decodes to 0 and is rejected); surrogates and values past U+10FFFF are
    // refused too.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, n};
}

// Copies invalid bytes unchanged and lowers ASCII itself, so ASCII names still compare ignoring
// case when the locale is missing. Other code points go through towlower_l and are re-encoded, so
// the result can differ in byte length from the input.
std::string lowerCase(std::string_view s) {
    locale_t loc = utf8Locale();
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decodeUTF8(s, i);
        if (n == 0) {
            out += s[i++];
            continue;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
        } else {
            appendUTF8(out,
                       loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp);
        }
        i += n;
    }
    return out;
}

// Resolves through `list(cfg)`, the listing the configuration calls for.
template <typename List>
Result<std::string> resolveWith(App& app, const std::string& arg, const ResourceMessages& msgs,
                                const List& list) {
    // The lister runs only if resolveNameOrID reaches its listing step, so the configuration is
    // not loaded for ID-shaped or empty arguments. A configuration failure and a listing failure
    // both come back from the lister, and resolveNameOrID wraps either in listFailure.
    return resolveNameOrID(arg, msgs, [&]() -> Result<std::vector<NamedResource>> {
        auto cfg = loadedConfig(app);
        if (!cfg) return std::unexpected(cfg.error());
        auto listed = list(**cfg);
        if (!listed) return std::unexpected(listed.error());
        std::vector<NamedResource> out;
        out.reserve(listed->size());
        for (auto& item : *listed)
            out.push_back({std::move(item.name), std::move(item.id)});
        return out;
    });
}

// The listing of `list`, narrowed to the active project when one is stored.
auto inActiveProject(App& app, Listing (*list)(App&, const std::string& project)) {
    // Captures app by reference, so the returned lambda must not outlive it; an empty
    // ActiveProject leaves the listing unnarrowed.
    return [&app, list](const config::Config& cfg) { return list(app, cfg.ActiveProject); };
}

// The name, ID and status word of each record `records(reply)`, or the call's error.
template <typename Reply, typename Records, typename Status>
Listing withStatus(const Result<Reply>& reply, Records records, Status status) {
    if (!reply) return std::unexpected(reply.error());
    std::vector<ListedResource> out;
    for (const auto& r : records(*reply))
        out.push_back({r.name(), r.id(), status(r.status())});
    return out;
}

// The compute listings always carry the project, empty for none.
template <typename Request>
Request inProject(const std::string& project) {
    Request req;
    req.set_project_id(project);
    return req;
}

// The database listings carry a filter only when there is a project to filter by.
template <typename Request>
Request filteredBy(const std::string& project) {
    Request req;
    if (!project.empty()) req.mutable_filter()->set_project_id(project);
    return req;
}

// The records of a database listing.
constexpr auto kDatabases = [](const auto& reply) -> const auto& {
    // Shared by the three database kinds, whose replies all carry their records in databases().
    return reply.databases();
};

}  // namespace

bool looksLikeID(std::string_view arg) {
    // Example: 123e4567-e89b-12d3-a456-426614174000 passes, while the same text with one hyphen
    // dropped is 35 bytes and fails at once.
    if (arg.size() != 36) return false;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? arg[i] != '-' : !isHex(arg[i])) return false;
    }
    return true;
}

Result<std::string> resolveNameOrID(const std::string& arg, const ResourceMessages& messages,
                                    const ResourceLister& list) {
    // Returned without checking that any resource with this ID exists.
    if (looksLikeID(arg)) return arg;
    if (arg.empty()) return failf("{}: {}", messages.notFound, arg);
    auto items = list();
    if (!items) return failWrap(messages.listFailure, items.error());
    // Both sides are lower-cased, so "Cache" matches "cache"; when names repeat, the first record
    // in listing order wins.
    const std::string wanted = lowerCase(arg);
    for (const auto& item : *items)
        if (lowerCase(item.name) == wanted) return item.id;
    // Prefix matching runs only after no name matched, and it is case-sensitive: for an ID
    // beginning 3f2a, "3f2a" matches but "3F2A" does not. A prefix shared by several IDs picks the
    // first one listed.
    for (const auto& item : *items)
        if (item.id.starts_with(arg)) return item.id;
    return failf("{}: {}", messages.notFound, arg);
}

Listing listProjects(App& app) {
    // Projects are never filtered and never paged: the request stays empty.
    auto reply = app.clients().project().ListProjects({});
    if (!reply) return std::unexpected(reply.error());
    std::vector<ListedResource> out;
    for (const auto& p : reply->projects())
        out.push_back({p.project().name(), p.project().id(), p.project().description()});
    return out;
}

Listing listWorkspaces(App& app, const std::string& project) {
    return withStatus(
        app.clients().workspace().ListWorkspaces(
            inProject<workspace::v1::ListWorkspacesRequest>(project)),
        [](const auto& r) -> const auto& { return r.workspaces(); }, formatStatus);
}

Listing listContainers(App& app, const std::string& project) {
    return withStatus(
        app.clients().container().ListContainers(
            inProject<container::v1::ListContainersRequest>(project)),
        [](const auto& r) -> const auto& { return r.containers(); }, formatContainerStatus);
}

Listing listVMs(App& app, const std::string& project) {
    return withStatus(
        app.clients().vm().ListVMs(inProject<vm::v1::ListVMsRequest>(project)),
        [](const auto& r) -> const auto& { return r.vms(); }, formatVMStatus);
}

// Database listings pass the project through the filter only when it is set, unlike the compute
// listings above.
Listing listPostgres(App& app, const std::string& project) {
    return withStatus(app.clients().database().ListPostgres(
                          filteredBy<database::v1::ListPostgresRequest>(project)),
                      kDatabases, formatDBStatus);
}

Listing listRedis(App& app, const std::string& project) {
    return withStatus(
        app.clients().database().ListRedis(filteredBy<database::v1::ListRedisRequest>(project)),
        kDatabases, formatDBStatus);
}

Listing listVectorDBs(App& app, const std::string& project) {
    return withStatus(app.clients().database().ListVectorDB(
                          filteredBy<database::v1::ListVectorDBRequest>(project)),
                      kDatabases, formatDBStatus);
}

Result<std::string> resolveProject(App& app, const std::string& nameOrID) {
    // resolveWith still loads the configuration, so a load failure fails project resolution even
    // though this listing ignores it.
    return resolveWith(app, nameOrID, {"failed to list projects", "project not found"},
                       [&app](const config::Config&) { return listProjects(app); });
}

Result<std::string> resolveWorkspace(App& app, const std::string& nameOrID) {
    return resolveWith(app, nameOrID, {"failed to list workspaces", "workspace not found"},
                       inActiveProject(app, listWorkspaces));
}

Result<std::string> resolveContainer(App& app, const std::string& nameOrID) {
    return resolveWith(app, nameOrID, {"failed to list containers", "container not found"},
                       inActiveProject(app, listContainers));
}

Result<std::string> resolveVM(App& app, const std::string& nameOrID) {
    return resolveWith(app, nameOrID, {"failed to list VMs", "VM not found"},
                       inActiveProject(app, listVMs));
}

Result<std::string> resolvePostgres(App& app, const std::string& nameOrID) {
    return resolveWith(app, nameOrID,
                       {"failed to list PostgreSQL databases", "PostgreSQL database not found"},
                       inActiveProject(app, listPostgres));
}

Result<std::string> resolveRedis(App& app, const std::string& nameOrID) {
    return resolveWith(app, nameOrID,
                       {"failed to list Redis databases", "redis database not found"},
                       inActiveProject(app, listRedis));
}

Result<std::string> resolveVectorDB(App& app, const std::string& nameOrID) {
    return resolveWith(app, nameOrID,
                       {"failed to list vector databases", "vector database not found"},
                       inActiveProject(app, listVectorDBs));
}

}  // namespace vesk::cmd
