#include "internal/cmd/resolver.h"

#include <locale.h>
#include <wctype.h>

#include "container/v1/service.connect.h"
#include "database/v1/service.connect.h"
#include "internal/client/services.h"
#include "project/v1/service.connect.h"
#include "vm/v1/service.connect.h"
#include "workspace/v1/service.connect.h"

namespace vesk::cmd {

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Unicode simple lower-casing (names are user text, "CAFÉ" must find "café"). The C.UTF-8
// locale supplies the case tables; without it only ASCII letters change.
locale_t utf8Locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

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
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return {0, 0};
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, n};
}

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

// Resolves through the listing call `call` makes (it returns the reply or the RPC error);
// `items` reads the (name, id) pairs out of the reply.
template <typename Call, typename Items>
Result<std::string> resolveWith(App& app, const std::string& arg, const ResourceMessages& msgs,
                                const Call& call, const Items& items) {
    return resolveNameOrID(arg, msgs, [&]() -> Result<std::vector<NamedResource>> {
        if (!GetConfig(app)) return fail("config not loaded");
        auto reply = call(app.clients(), *app.cfg);
        if (!reply) return std::unexpected(reply.error());
        return items(*reply);
    });
}

// The name and ID of each listed record.
template <typename List>
std::vector<NamedResource> namesAndIDs(const List& list) {
    std::vector<NamedResource> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const auto& r : list)
        out.push_back({r.name(), r.id()});
    return out;
}

// The database listings carry a filter only when there is a project to filter by.
template <typename Request>
Request databaseListRequest(const config::Config& cfg) {
    Request req;
    if (!cfg.ActiveProject.empty()) req.mutable_filter()->set_project_id(cfg.ActiveProject);
    return req;
}

}  // namespace

bool looksLikeID(std::string_view arg) {
    if (arg.size() != 36) return false;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? arg[i] != '-' : !isHex(arg[i])) return false;
    }
    return true;
}

Result<std::string> resolveNameOrID(const std::string& arg, const ResourceMessages& messages,
                                    const ResourceLister& list) {
    if (looksLikeID(arg)) return arg;
    if (arg.empty()) return failf("{}: {}", messages.notFound, arg);
    auto items = list();
    if (!items) return failWrap(messages.listFailure, items.error());
    const std::string wanted = lowerCase(arg);
    for (const auto& item : *items)
        if (lowerCase(item.name) == wanted) return item.id;
    for (const auto& item : *items)
        if (item.id.starts_with(arg)) return item.id;
    return failf("{}: {}", messages.notFound, arg);
}

Result<std::string> resolveProject(App& app, const std::string& nameOrID) {
    return resolveWith(
        app, nameOrID, {"failed to list projects", "project not found"},
        [](client::Services& clients, const config::Config&) {
            // Projects are never filtered and never paged: the request stays empty.
            return clients.project().ListProjects({});
        },
        [](const auto& r) {
            std::vector<NamedResource> out;
            for (const auto& p : r.projects())
                out.push_back({p.project().name(), p.project().id()});
            return out;
        });
}

Result<std::string> resolveWorkspace(App& app, const std::string& nameOrID) {
    return resolveWith(
        app, nameOrID, {"failed to list workspaces", "workspace not found"},
        [](client::Services& clients, const config::Config& cfg) {
            workspace::v1::ListWorkspacesRequest req;
            req.set_project_id(cfg.ActiveProject);
            return clients.workspace().ListWorkspaces(req);
        },
        [](const auto& r) { return namesAndIDs(r.workspaces()); });
}

Result<std::string> resolveContainer(App& app, const std::string& nameOrID) {
    return resolveWith(
        app, nameOrID, {"failed to list containers", "container not found"},
        [](client::Services& clients, const config::Config& cfg) {
            container::v1::ListContainersRequest req;
            req.set_project_id(cfg.ActiveProject);
            return clients.container().ListContainers(req);
        },
        [](const auto& r) { return namesAndIDs(r.containers()); });
}

Result<std::string> resolveVM(App& app, const std::string& nameOrID) {
    return resolveWith(
        app, nameOrID, {"failed to list VMs", "VM not found"},
        [](client::Services& clients, const config::Config& cfg) {
            vm::v1::ListVMsRequest req;
            req.set_project_id(cfg.ActiveProject);
            return clients.vm().ListVMs(req);
        },
        [](const auto& r) { return namesAndIDs(r.vms()); });
}

Result<std::string> resolvePostgres(App& app, const std::string& nameOrID) {
    return resolveWith(
        app, nameOrID, {"failed to list PostgreSQL databases", "PostgreSQL database not found"},
        [](client::Services& clients, const config::Config& cfg) {
            return clients.database().ListPostgres(
                databaseListRequest<database::v1::ListPostgresRequest>(cfg));
        },
        [](const auto& r) { return namesAndIDs(r.databases()); });
}

Result<std::string> resolveRedis(App& app, const std::string& nameOrID) {
    return resolveWith(
        app, nameOrID, {"failed to list Redis databases", "redis database not found"},
        [](client::Services& clients, const config::Config& cfg) {
            return clients.database().ListRedis(
                databaseListRequest<database::v1::ListRedisRequest>(cfg));
        },
        [](const auto& r) { return namesAndIDs(r.databases()); });
}

Result<std::string> resolveVectorDB(App& app, const std::string& nameOrID) {
    return resolveWith(
        app, nameOrID, {"failed to list vector databases", "vector database not found"},
        [](client::Services& clients, const config::Config& cfg) {
            return clients.database().ListVectorDB(
                databaseListRequest<database::v1::ListVectorDBRequest>(cfg));
        },
        [](const auto& r) { return namesAndIDs(r.databases()); });
}

}  // namespace vesk::cmd
