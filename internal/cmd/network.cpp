/*
 * Builds the network command group and the actions behind it: create, list, get, delete and update
 * each fill a request from their options, call the network client and print from the reply. The
 * wiring functions bind flags to options held in shared pointers that the run lambdas capture, so
 * each value set while parsing is still there when the command runs. Only create needs the active
 * project; the other actions address a network by name and namespace as typed. The group is handed
 * to needsLogin only once all five subcommands are in it.
 */
#include "internal/cmd/network.h"

#include <memory>

#include <fmt/format.h>

#include "internal/cli/args.h"
#include "internal/client/services.h"
#include "internal/cmd/enum_text.h"
#include "internal/cmd/name_completion.h"
#include "internal/cmd/prompt.h"
#include "internal/cmd/resource_kit.h"
#include "internal/cmd/root.h"
#include "internal/output/spinner.h"
#include "internal/util/ascii.h"
#include "internal/util/timefmt.h"
#include "network/v1/service.connect.h"

namespace vesk::cmd {

namespace pb = ::network::v1;

namespace {

constexpr const char* kNetworkLong =
    "Create and manage virtual networks for VM-to-VM communication.";

constexpr const char* kCreateLong =
    "Create a new virtual network.\n"
    "\n"
    "Network Types:\n"
    "  bridge   - Isolated VM-to-VM network (default, all users)\n"
    "  macvlan  - Direct LAN access (admin only)\n"
    "  ipvlan   - LAN access with shared MAC (admin only)\n"
    "\n"
    "Examples:\n"
    "  vesk network create my-network\n"
    "  vesk network create dev-net --subnet 10.100.5.0/24\n"
    "  vesk network create lan --type macvlan --master eno1";

// Create, get and update print from the network in the reply; one without it is no success.
template <typename Reply>
Result<pb::Network> networkOf(Result<Reply> reply) {
    // A failed call's error passes through unchanged; each caller then wraps it with its own
    // failure text.
    if (!reply) return std::unexpected(reply.error());
    // A reply without the network becomes an error here, so callers can dereference the network
    // without checking; this error is wrapped by the caller like any call error.
    if (!reply->has_network()) return fail("the reply carries no network");
    return reply->network();
}

}  // namespace

pb::NetworkType parseNetworkType(std::string_view word) {
    // Lowering first makes "MacVLAN" match; an empty or misspelled word such as "macvlam" falls
    // through to bridge with no error.
    const std::string w = lowerASCII(word);
    if (w == "macvlan") return pb::NETWORK_TYPE_MACVLAN;
    if (w == "ipvlan") return pb::NETWORK_TYPE_IPVLAN;
    return pb::NETWORK_TYPE_BRIDGE;
}

std::string formatNetworkType(int type) {
    // enumWord gets the enum's own name, the raw number and the prefix to strip, so a number the
    // enum does not name can still be shown.
    return enumWord(pb::NetworkType_Name(type), type, "NETWORK_TYPE_");
}

Result<void> runNetworkCreate(App& app, const NetworkCreateOptions& o) {
    // The project is checked before anything else, so without an active project no request is
    // built and no spinner shows.
    auto project = RequireProject(app);
    if (!project) return std::unexpected(project.error());
    pb::CreateNetworkRequest req;
    req.set_project_id(*project);
    req.set_name(o.name);
    req.set_network_type(parseNetworkType(o.type));
    req.set_master_interface(o.master);
    req.set_description(o.description);
    if (o.isolated) req.set_isolated(*o.isolated);
    // Without a subnet there is nothing to manage: range and gateway are dropped with it.
    if (!o.subnet.empty()) {
        // mutable_ipam creates the IPAM message, so reaching this line is what makes the request
        // carry one; range and gateway go along even when empty.
        auto* ipam = req.mutable_ipam();
        ipam->set_subnet(o.subnet);
        ipam->set_range_start(o.rangeStart);
        ipam->set_range_end(o.rangeEnd);
        ipam->set_gateway(o.gateway);
    }
    auto spinner = output::NewSimpleSpinner("Creating network...", app.out);
    spinner->Start();
    auto net = networkOf(app.clients().network().CreateNetwork(req));
    // The spinner is stopped before the result is looked at, so it is gone before either the error
    // or the success lines are printed.
    spinner->Stop();
    if (!net) return failWrap("failed to create network", net.error());
    output::Printer& out = *app.printer;
    out.Success("Network created: {}", net->name());
    out.KeyValue("Namespace", net->namespace_());
    out.KeyValue("Type", formatNetworkType(net->network_type()));
    // Subnet and gateway are printed only when the reply carries IPAM, which follows the created
    // network rather than the flags given.
    if (net->has_ipam()) {
        out.KeyValue("Subnet", net->ipam().subnet());
        out.KeyValue("Gateway", net->ipam().gateway());
    }
    return {};
}

Result<void> runNetworkList(App& app, const std::string& namespace_) {
    // The active project plays no part: only the namespace narrows the listing.
    pb::ListNetworksRequest req;
    // An empty namespace is sent as is.
    req.set_namespace_(namespace_);
    return showList(
        app, {"failed to list networks", "No networks found"},
        app.clients().network().ListNetworks(req), [](const pb::ListNetworksResponse& reply) {
            // One row per network; a network without IPAM shows "-" for subnet and gateway rather
            // than empty cells.
            output::Table table{{"NAME", "NAMESPACE", "TYPE", "SUBNET", "GATEWAY", "ISOLATED"}, {}};
            for (const auto& n : reply.networks()) {
                const bool managed = n.has_ipam();
                table.Rows.push_back({n.name(), n.namespace_(), formatNetworkType(n.network_type()),
                                      managed ? n.ipam().subnet() : "-",
                                      managed ? n.ipam().gateway() : "-",
                                      n.isolated() ? "yes" : "no"});
            }
            return table;
        });
}

Result<void> runNetworkGet(App& app, const NetworkRefOptions& o) {
    pb::GetNetworkRequest req;
    // No resolution and no project: the name and namespace go to the platform exactly as typed.
    req.set_name(o.name);
    req.set_namespace_(o.namespace_);
    auto net = networkOf(app.clients().network().GetNetwork(req));
    if (!net) return failWrap("failed to get network", net.error());
    output::Printer& out = *app.printer;
    out.Title(net->name());
    out.KeyValue("Namespace", net->namespace_());
    out.KeyValue("Type", formatNetworkType(net->network_type()));
    out.KeyValue("Isolated", net->isolated());
    if (!net->description().empty()) out.KeyValue("Description", net->description());
    out.NewLine();
    if (net->has_ipam()) {
        const auto& ipam = net->ipam();
        out.Title("IPAM Configuration");
        out.KeyValue("Subnet", ipam.subnet());
        out.KeyValue("Gateway", ipam.gateway());
        // Range lines appear only when there is a range start; the end is printed beside it even
        // if it alone is empty.
        if (!ipam.range_start().empty()) {
            out.KeyValue("Range Start", ipam.range_start());
            out.KeyValue("Range End", ipam.range_end());
        }
        out.NewLine();
    }
    if (!net->master_interface().empty()) out.KeyValue("Master Interface", net->master_interface());
    // Only the seconds of the timestamp are formatted; any nanoseconds are dropped.
    out.KeyValue("Created", formatDateTime(net->created_at().seconds()));
    return {};
}

Result<void> runNetworkDelete(App& app, const NetworkDeleteOptions& o) {
    // Without --yes the user must confirm; a refusal returns an empty success, the same result as
    // a completed delete, with no request sent.
    if (!o.yes &&
        !confirm(app, fmt::format("Are you sure you want to delete network {}? [y/N] ", o.name)))
        return {};
    pb::DeleteNetworkRequest req;
    req.set_name(o.name);
    req.set_namespace_(o.namespace_);
    auto reply = app.clients().network().DeleteNetwork(req);
    if (!reply) return failWrap("failed to delete network", reply.error());
    // The name printed is the one typed, since the delete reply is not read.
    app.printer->Success("Network deleted: {}", o.name);
    return {};
}

Result<void> runNetworkUpdate(App& app, const NetworkUpdateOptions& o) {
    pb::UpdateNetworkRequest req;
    req.set_name(o.name);
    req.set_namespace_(o.namespace_);
    if (o.description) req.set_description(*o.description);
    auto net = networkOf(app.clients().network().UpdateNetwork(req));
    if (!net) return failWrap("failed to update network", net.error());
    // The success line uses the name from the reply, which networkOf has already checked is
    // present.
    app.printer->Success("Network updated: {}", net->name());
    return {};
}

namespace {

bool given(const cli::Command& cmd, std::string_view flag) {
    // lookup yields null for a flag the command never declared, which counts as not given; changed
    // tells a value set on the command line apart from the default.
    const cli::Flag* f = cmd.flags().lookup(flag);
    return f && f->changed;
}

std::unique_ptr<cli::Command> newNetworkCreateCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("create <name>", "Create a virtual network");
    cmd->longHelp = kCreateLong;
    cmd->argsRule = cli::exactArgs(1);
    // Options live in shared pointers because the flags keep raw pointers into them, and the run
    // lambda keeps them alive after this function returns.
    auto o = std::make_shared<NetworkCreateOptions>();
    // isolated is a separate plain bool because boolVar binds a bool while the options hold an
    // optional; the lambda copies it in only when the flag was given.
    auto isolated = std::make_shared<bool>(false);
    auto& f = cmd->flags();
    // The default "bridge" matches the default in NetworkCreateOptions.
    f.stringVar(&o->type, "type", "", "bridge", "network type (bridge, macvlan, ipvlan)");
    f.stringVar(&o->subnet, "subnet", "", "", "subnet CIDR (auto-assigned if not specified)");
    f.stringVar(&o->rangeStart, "range-start", "", "", "DHCP range start");
    f.stringVar(&o->rangeEnd, "range-end", "", "", "DHCP range end");
    f.stringVar(&o->gateway, "gateway", "", "", "gateway address");
    f.stringVar(&o->master, "master", "", "", "master interface for macvlan/ipvlan");
    f.boolVar(isolated.get(), "isolated", "", false, "isolate from internet");
    f.stringVar(&o->description, "description", "d", "", "network description");
    cmd->run = [&app, o, isolated](cli::Command& c, const cli::Args& a) {
        // Each run works on a copy, so the name and isolated value set here never land in the
        // shared options.
        NetworkCreateOptions opts = *o;
        opts.name = a[0];
        if (given(c, "isolated")) opts.isolated = *isolated;
        return runNetworkCreate(app, opts);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newNetworkListCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("list", "List networks");
    cmd->aliases = {"ls"};
    auto ns = std::make_shared<std::string>();
    cmd->flags().stringVar(ns.get(), "namespace", "", "", "filter by namespace");
    cmd->run = [&app, ns](cli::Command&, const cli::Args&) { return runNetworkList(app, *ns); };
    return cmd;
}

std::unique_ptr<cli::Command> newNetworkGetCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("get <name>", "Get network details");
    cmd->argsRule = cli::exactArgs(1);
    // Completion offers network names for the first argument; networks carry no ID, so the default
    // name form is the only one that fits.
    cmd->completeArgs = nameCompleter(app, {Named::Network});
    auto o = std::make_shared<NetworkRefOptions>();
    cmd->flags().stringVar(&o->namespace_, "namespace", "", "", "network namespace");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        // The namespace goes in as typed, empty when the flag was not given.
        return runNetworkGet(app, {a[0], o->namespace_});
    };
    return cmd;
}

std::unique_ptr<cli::Command> newNetworkDeleteCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("delete <name>", "Delete a network");
    cmd->argsRule = cli::exactArgs(1);
    cmd->completeArgs = nameCompleter(app, {Named::Network});
    auto o = std::make_shared<NetworkDeleteOptions>();
    cmd->flags().boolVar(&o->yes, "yes", "y", false, "skip confirmation");
    cmd->flags().stringVar(&o->namespace_, "namespace", "", "", "network namespace");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        // Unlike create, the name is written into the shared options themselves before the run.
        o->name = a[0];
        return runNetworkDelete(app, *o);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newNetworkUpdateCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("update <name>", "Update network metadata");
    cmd->argsRule = cli::exactArgs(1);
    cmd->completeArgs = nameCompleter(app, {Named::Network});
    auto ns = std::make_shared<std::string>();
    auto description = std::make_shared<std::string>();
    cmd->flags().stringVar(ns.get(), "namespace", "", "", "network namespace");
    cmd->flags().stringVar(description.get(), "description", "d", "", "new description");
    cmd->run = [&app, ns, description](cli::Command& c, const cli::Args& a) {
        // The flag's default "" cannot be told from a typed empty string, so given() decides
        // whether the description is set at all.
        NetworkUpdateOptions o{a[0], *ns, std::nullopt};
        if (given(c, "description")) o.description = *description;
        return runNetworkUpdate(app, o);
    };
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newNetworkCmd(App& app) {
    auto group = std::make_unique<cli::Command>("network", "Manage virtual networks");
    group->longHelp = kNetworkLong;
    group->add(newNetworkCreateCmd(app));
    group->add(newNetworkListCmd(app));
    group->add(newNetworkGetCmd(app));
    group->add(newNetworkDeleteCmd(app));
    group->add(newNetworkUpdateCmd(app));
    // Called after all five subcommands are added so that it reaches each of them.
    needsLogin(app, *group);
    return group;
}

}  // namespace vesk::cmd
