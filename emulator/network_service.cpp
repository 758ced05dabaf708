/*
 * Stores networks in the shared SQL store, one row per namespace and name, and answers the create,
 * get, list, update and delete calls for them. open applies the table migration before a service
 * object exists. CreateNetwork validates the request, takes the namespace from the caller's own
 * project, checks or completes address management with checkIPAM, and inserts inside a store
 * transaction that also picks an automatic subnet when one is needed. Get, update and delete
 * resolve the name with find, which sees only the caller's rows, and every reply is read back from
 * the table by fill.
 */
#include "emulator/network_service.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "emulator/cidr.h"
#include "emulator/rpc_util.h"

namespace vesk::emulator {

namespace pb = ::network::v1;

namespace {

// The primary key is namespace and name, not the owner, so two rows with one name can exist only
// in different namespaces; deleting the user or project removes its networks, and has_ipam tells
// "no address management" apart from empty address fields.
constexpr std::array<std::string_view, 1> kMigrations = {
    R"sql(
    CREATE TABLE networks (
        namespace TEXT NOT NULL,
        name TEXT NOT NULL,
        owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
        network_type INTEGER NOT NULL,
        has_ipam INTEGER NOT NULL,
        subnet TEXT NOT NULL DEFAULT '',
        range_start TEXT NOT NULL DEFAULT '',
        range_end TEXT NOT NULL DEFAULT '',
        gateway TEXT NOT NULL DEFAULT '',
        master_interface TEXT NOT NULL DEFAULT '',
        isolated INTEGER NOT NULL DEFAULT 0,
        description TEXT NOT NULL DEFAULT '',
        status TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        PRIMARY KEY (namespace, name)
    );
    CREATE INDEX networks_by_owner ON networks (owner_id, created_at, namespace, name);
    )sql",
};

// Measured in bytes of the UTF-8 text, not in characters.
constexpr std::size_t kMaxDescription = 1024;
constexpr std::string_view kReady = "ready";

// Linux interface names: at most 15 bytes, no '/', no blanks or control characters.
bool validInterfaceName(std::string_view n) {
    // 15 is the longest name the Linux kernel accepts for an interface; "." and ".." are refused
    // as names.
    if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
    for (char c : n)
        if (c == '/' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
}

// The address management a create request asks for, checked and completed: a gateway always,
// the range end when only its start was given.
Result<pb::IPAMConfig> checkIPAM(const pb::IPAMConfig& in) {
    // Every failure here is reported to the client as InvalidArgument, including the message from
    // parseSubnet.
    auto invalid = [](const std::string& m) { return rpcFail(connect::kInvalidArgument, m); };
    auto subnet = parseSubnet(in.subnet());
    if (!subnet) return invalid(subnet.error().message());
    auto inside = [&](const std::string& what, const std::string& text) -> Result<IPAddress> {
        auto ip = parseIPAddress(text);
        if (!ip) return invalid(fmt::format("{} {} is not an IP address", what, text));
        // An address counts only if it lies in the subnet, is not the network address itself and
        // does not come after lastHost().
        if (!subnet->contains(*ip) || *ip == subnet->network || *ip > subnet->lastHost())
            return invalid(
                fmt::format("{} {} is not a host address in {}", what, text, in.subnet()));
        return *ip;
    };
    pb::IPAMConfig out;
    // The subnet is stored as the client wrote it, and given gateway and range addresses are kept
    // as given text.
    out.set_subnet(in.subnet());
    if (in.gateway().empty()) {
        // With no gateway given, the stored gateway is the text of subnet->firstHost().
        out.set_gateway(formatIPAddress(subnet->firstHost()));
    } else {
        auto gw = inside("gateway", in.gateway());
        if (!gw) return std::unexpected(gw.error());
        out.set_gateway(in.gateway());
    }
    if (in.range_start().empty() && !in.range_end().empty())
        return invalid("range_end needs a range_start");
    if (!in.range_start().empty()) {
        auto start = inside("range_start", in.range_start());
        if (!start) return std::unexpected(start.error());
        IPAddress end = subnet->lastHost();
        if (!in.range_end().empty()) {
            auto e = inside("range_end", in.range_end());
            if (!e) return std::unexpected(e.error());
            end = *e;
        }
        // A range of one address, where start equals end, is allowed.
        if (end < *start) return invalid("range_end comes before range_start");
        out.set_range_start(in.range_start());
        out.set_range_end(in.range_end().empty() ? formatIPAddress(end) : in.range_end());
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<NetworkService>> NetworkService::open(Store& store,
                                                             const Settings& settings) {
    // The migration is applied under the name "networks" before the object is built, so no service
    // call runs against a missing table.
    if (auto r = store.migrate("networks", kMigrations); !r) return std::unexpected(r.error());
    return std::unique_ptr<NetworkService>(new NetworkService(store, settings));
}

Result<int> NetworkService::countInProject(std::string_view projectID) {
    // Counts every network in the project regardless of owner; COUNT(*) always returns a row, so
    // dereferencing it is unguarded.
    auto row = store_.queryOne("SELECT COUNT(*) FROM networks WHERE project_id = ?", {projectID});
    if (!row) return std::unexpected(row.error());
    return static_cast<int>((**row).integer(0));
}

Result<NetworkService::Key> NetworkService::find(const Ctx& ctx, const std::string& name,
                                                 const std::string& namespace_) {
    if (name.empty()) return rpcFail(connect::kInvalidArgument, "network name is required");
    // An empty namespace matches every namespace; LIMIT 2 is enough to tell one match from an
    // ambiguous name.
    auto rows = store_.query(
        "SELECT namespace FROM networks WHERE owner_id = ? AND name = ? "
        "AND (? = '' OR namespace = ?) ORDER BY created_at, rowid LIMIT 2",
        {ctx.userID, name, namespace_, namespace_});
    if (!rows) return internalFail(rows.error());
    // Another user's network reads as missing, so names cannot be probed.
    if (rows->empty()) return rpcFail(connect::kNotFound, "network not found: " + name);
    // When the name exists in several of the caller's namespaces, the caller must give one; the
    // namespace returned comes from the row, not from the request.
    if (rows->size() > 1)
        return rpcFail(
            connect::kFailedPrecondition,
            "network " + name + " exists in more than one namespace: give the namespace");
    return Key{rows->front().text(0), name};
}

Result<void> NetworkService::fill(const Key& key, pb::Network& out) {
    auto row = store_.queryOne(
        "SELECT name, namespace, owner_id, project_id, network_type, has_ipam, subnet, "
        "range_start, range_end, gateway, master_interface, isolated, description, status, "
        "created_at FROM networks WHERE namespace = ? AND name = ?",
        {key.namespace_, key.name});
    if (!row) return internalFail(row.error());
    // A row that find saw can still be gone by now, which gives NotFound.
    if (!*row) return rpcFail(connect::kNotFound, "network not found: " + key.name);
    const SqlRow& r = **row;
    out.set_name(r.text(0));
    out.set_namespace_(r.text(1));
    out.set_owner_id(r.text(2));
    out.set_project_id(r.text(3));
    out.set_network_type(static_cast<pb::NetworkType>(r.integer(4)));
    // The ipam message is set only for rows created with address management; otherwise the field
    // is left absent.
    if (r.integer(5) != 0) {
        auto* ipam = out.mutable_ipam();
        ipam->set_subnet(r.text(6));
        ipam->set_range_start(r.text(7));
        ipam->set_range_end(r.text(8));
        ipam->set_gateway(r.text(9));
    }
    out.set_master_interface(r.text(10));
    out.set_isolated(r.integer(11) != 0);
    out.set_description(r.text(12));
    out.set_status(r.text(13));
    // created_at holds microseconds since the epoch, as written by CreateNetwork with unixMicros.
    setTimestamp(out.mutable_created_at(), r.integer(14));
    return {};
}

Result<std::string> NetworkService::freeSubnet() {
    // Reads every owner's subnets, not only the caller's.
    auto rows = store_.query("SELECT subnet FROM networks WHERE has_ipam = 1", {});
    if (!rows) return internalFail(rows.error());
    std::set<std::string> taken;
    for (const SqlRow& r : *rows)
        taken.insert(r.text(0));
    for (int n = 0; n < 256; ++n) {
        std::string subnet = fmt::format("10.100.{}.0/24", n);
        if (!taken.contains(subnet)) return subnet;
    }
    return rpcFail(connect::kResourceExhausted,
                   "no free subnet left in 10.100.0.0/16: give one with the request");
}

Result<pb::CreateNetworkResponse> NetworkService::CreateNetwork(
    Ctx& ctx, const pb::CreateNetworkRequest& request) {
    if (request.project_id().empty())
        return rpcFail(connect::kInvalidArgument, "project_id is required");
    if (!validResourceName(request.name()))
        return rpcFail(connect::kInvalidArgument,
                       "invalid network name \"" + request.name() +
                           "\": use 1 to 63 lower-case letters, digits and '-', starting with a "
                           "letter and ending with a letter or digit");
    pb::NetworkType type = request.network_type();
    // An unspecified type becomes a bridge, so requests that leave it out create bridge networks.
    if (type == pb::NETWORK_TYPE_UNSPECIFIED) type = pb::NETWORK_TYPE_BRIDGE;
    if (!pb::NetworkType_IsValid(type))
        return rpcFail(connect::kInvalidArgument, "unknown network_type");
    // The word is used only in messages for non-bridge types, where anything other than macvlan is
    // reported as ipvlan.
    const std::string typeWord = type == pb::NETWORK_TYPE_MACVLAN ? "macvlan" : "ipvlan";
    if (type == pb::NETWORK_TYPE_BRIDGE) {
        if (!request.master_interface().empty())
            return rpcFail(connect::kInvalidArgument,
                           "master_interface applies to macvlan and ipvlan networks only");
    } else {
        // The role is read from the users table on each call; a missing user is refused like a
        // non-administrator.
        auto role = store_.queryOne("SELECT role FROM users WHERE id = ?", {ctx.userID});
        if (!role) return internalFail(role.error());
        if (!*role || (**role).text(0) != "admin")
            return rpcFail(connect::kPermissionDenied,
                           typeWord + " networks can only be created by administrators");
        if (!validInterfaceName(request.master_interface()))
            return rpcFail(connect::kInvalidArgument,
                           typeWord + " networks need a master_interface (a host interface name)");
    }
    if (request.description().size() > kMaxDescription)
        return rpcFail(connect::kInvalidArgument, "description is longer than 1024 bytes");

    // Requiring the caller to own the project both authorizes the call and supplies the namespace
    // the network is created in.
    auto project = store_.queryOne("SELECT namespace FROM projects WHERE id = ? AND owner_id = ?",
                                   {request.project_id(), ctx.userID});
    if (!project) return internalFail(project.error());
    if (!*project) return rpcFail(connect::kNotFound, "project not found");
    const Key key{(**project).text(0), request.name()};

    std::optional<pb::IPAMConfig> ipam;
    // Address management given by the client is checked for every network type, before the
    // transaction starts.
    if (request.has_ipam()) {
        auto checked = checkIPAM(request.ipam());
        if (!checked) return std::unexpected(checked.error());
        ipam = std::move(*checked);
    }
    auto created = store_.transaction([&]() -> Result<void> {
        // Only bridges without address management get an automatic subnet, and choosing it inside
        // the transaction keeps the read of taken subnets and the insert together; macvlan and
        // ipvlan networks without ipam are stored with has_ipam 0.
        if (!ipam && type == pb::NETWORK_TYPE_BRIDGE) {
            auto subnet = freeSubnet();
            if (!subnet) return std::unexpected(subnet.error());
            pb::IPAMConfig in;
            in.set_subnet(*subnet);
            auto checked = checkIPAM(in);
            // The generated subnet is expected to pass, so a failure here is reported as internal
            // rather than as a client error.
            if (!checked) return internalFail(checked.error());
            ipam = std::move(*checked);
        }
        auto r = store_.exec(
            "INSERT INTO networks (namespace, name, owner_id, project_id, network_type, has_ipam, "
            "subnet, range_start, range_end, gateway, master_interface, isolated, description, "
            "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {key.namespace_, key.name, ctx.userID, request.project_id(), static_cast<int>(type),
             ipam.has_value(), ipam ? ipam->subnet() : "", ipam ? ipam->range_start() : "",
             ipam ? ipam->range_end() : "", ipam ? ipam->gateway() : "", request.master_interface(),
             request.has_isolated() && request.isolated(), request.description(), kReady,
             unixMicros(settings_.now())});
        if (!r) {
            // Any constraint error, the duplicate namespace and name among them, is reported as
            // AlreadyExists.
            if (r.error().kind() == kConstraintError)
                return rpcFail(connect::kAlreadyExists,
                               "network " + key.name + " already exists in " + key.namespace_);
            return internalFail(r.error());
        }
        return {};
    });
    if (!created) return std::unexpected(created.error());
    pb::CreateNetworkResponse resp;
    // The reply is read back from the table after the commit, so it shows the stored gateway and
    // range, including the filled-in ones.
    if (auto r = fill(key, *resp.mutable_network()); !r) return std::unexpected(r.error());
    return resp;
}

Result<pb::GetNetworkResponse> NetworkService::GetNetwork(Ctx& ctx,
                                                          const pb::GetNetworkRequest& request) {
    auto key = find(ctx, request.name(), request.namespace_());
    if (!key) return std::unexpected(key.error());
    pb::GetNetworkResponse resp;
    if (auto r = fill(*key, *resp.mutable_network()); !r) return std::unexpected(r.error());
    return resp;
}

Result<pb::ListNetworksResponse> NetworkService::ListNetworks(
    Ctx& ctx, const pb::ListNetworksRequest& request) {
    // An empty namespace lists the caller's networks in all namespaces, oldest first.
    const std::string& ns = request.namespace_();
    auto rows = store_.query(
        "SELECT namespace, name FROM networks WHERE owner_id = ? AND (? = '' OR namespace = ?) "
        "ORDER BY created_at, rowid",
        {ctx.userID, ns, ns});
    if (!rows) return internalFail(rows.error());
    pb::ListNetworksResponse resp;
    for (const SqlRow& r : *rows)
        if (auto f = fill({r.text(0), r.text(1)}, *resp.add_networks()); !f)
            return std::unexpected(f.error());
    // total is the number of rows returned; there is no paging.
    resp.set_total(static_cast<int32_t>(rows->size()));
    return resp;
}

Result<pb::UpdateNetworkResponse> NetworkService::UpdateNetwork(
    Ctx& ctx, const pb::UpdateNetworkRequest& request) {
    auto key = find(ctx, request.name(), request.namespace_());
    if (!key) return std::unexpected(key.error());
    // Only the description can change; without it the call returns the network unchanged.
    if (request.has_description()) {
        if (request.description().size() > kMaxDescription)
            return rpcFail(connect::kInvalidArgument, "description is longer than 1024 bytes");
        auto r = store_.exec("UPDATE networks SET description = ? WHERE namespace = ? AND name = ?",
                             {request.description(), key->namespace_, key->name});
        if (!r) return internalFail(r.error());
    }
    pb::UpdateNetworkResponse resp;
    if (auto r = fill(*key, *resp.mutable_network()); !r) return std::unexpected(r.error());
    return resp;
}

Result<pb::DeleteNetworkResponse> NetworkService::DeleteNetwork(
    Ctx& ctx, const pb::DeleteNetworkRequest& request) {
    auto key = find(ctx, request.name(), request.namespace_());
    if (!key) return std::unexpected(key.error());
    // The owner is checked again in the DELETE itself; how many rows were removed is not checked,
    // so a row deleted meanwhile still gives success.
    auto r = store_.exec("DELETE FROM networks WHERE namespace = ? AND name = ? AND owner_id = ?",
                         {key->namespace_, key->name, ctx.userID});
    if (!r) return internalFail(r.error());
    return pb::DeleteNetworkResponse{};
}

}  // namespace vesk::emulator
