/*
 * Defines the vm command group and the actions behind its subcommands, which are declared in vm.h
 * apart from their wiring. Most actions pass the kVM resource kind, message texts and a call on
 * the VM service client to shared helpers, which resolve a name-or-id to an ID, show progress and
 * print the outcome. Replies that describe a VM go through vmOf, so a reply without a VM is
 * reported as an error. console and ssh first fetch the VM and require it to be running, then hand
 * the terminal to a terminal session or to the system's ssh client. The wiring section registers
 * flags, and at the end login is required for every subcommand except create.
 */
#include "internal/cmd/vm.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "internal/cli/args.h"
#include "internal/client/services.h"
#include "internal/cmd/compute_kit.h"
#include "internal/cmd/enum_text.h"
#include "internal/cmd/name_completion.h"
#include "internal/cmd/resolver.h"
#include "internal/cmd/resource_kit.h"
#include "internal/cmd/root.h"
#include "internal/cmd/terminal.h"
#include "internal/cmd/vm_ssh.h"
#include "internal/util/ascii.h"
#include "internal/util/subprocess.h"
#include "internal/util/timefmt.h"
#include "vm/v1/service.connect.h"

namespace vesk::cmd {

namespace pb = ::vm::v1;

namespace {

constexpr const char* kVMLong = "Create and manage KubeVirt virtual machines.";

constexpr const char* kCreateLong =
    "Create a new KubeVirt virtual machine.\n"
    "\n"
    "OS Types: ubuntu-22.04, ubuntu-24.04, debian-12, fedora-40\n"
    "\n"
    "Examples:\n"
    "  vesk vm create dev --password mypassword\n"
    "  vesk vm create workstation --password mypassword --cpu 4 --memory 8\n"
    "  vesk vm create server --password mypassword --ssh-key \"$(cat ~/.ssh/id_ed25519.pub)\"";

constexpr const char* kConsoleLong =
    "Open an interactive serial console to a running VM through KubeVirt.\n"
    "\n"
    "The VM must be in RUNNING status. Press Ctrl+] to disconnect.\n"
    "\n"
    "Examples:\n"
    "  vesk vm console my-vm\n"
    "  vesk vm console abc123";

constexpr const char* kSSHLong =
    "Open an SSH session to a running VM.\n"
    "\n"
    "Each invocation opens an independent SSH session, unlike 'console', which shares the\n"
    "single serial console: several sessions may be open at once. The user name is detected\n"
    "from the VM's configuration and can be overridden with --user.\n"
    "\n"
    "Examples:\n"
    "  vesk vm ssh my-vm\n"
    "  vesk vm ssh my-vm --user root\n"
    "  vesk vm ssh abc123";

// Every reply that describes a VM must carry it: printing an empty record as if it were the
// VM would report nonsense as success.
template <typename Reply>
Result<pb::VM> vmOf(Result<Reply> reply) {
    // A failed call passes its error through unchanged, before has_vm is checked.
    if (!reply) return std::unexpected(reply.error());
    // has_vm separates a reply whose vm field was never set from one carrying a VM with default
    // values; only the second is accepted.
    if (!reply->has_vm()) return fail("the reply carries no VM");
    return reply->vm();
}

// Pairs resolveVM with the services' vm client; the shared helpers use it to turn a typed name or
// ID into the ID that the calls below receive.
const ResourceKind<pb::VMServiceClient> kVM{resolveVM, &client::Services::vm};
// The failure text for every GetVM made through the helpers; the first text is empty here, whereas
// delete passes "Deleting VM..." in that position.
constexpr CallText kGet{"", "failed to get VM"};

// GetVM, asking the platform to refresh the status first when `sync`.
auto getVM(bool sync) {
    // sync is captured by value, so the returned callable does not depend on getVM's parameter
    // after getVM returns.
    return [sync](pb::VMServiceClient& c, const std::string& id) {
        pb::GetVMRequest req;
        req.set_id(id);
        req.set_sync_status(sync);
        return vmOf(c.GetVM(req));
    };
}

// Login, resolution and GetVM, then the running check that console and ssh make first.
Result<pb::VM> runningVM(App& app, const std::string& nameOrID) {
    // Passes false, so the status checked is the one the platform already holds and no refresh is
    // requested first.
    auto vm = describeRunning(
        app, kVM, nameOrID, kGet, getVM(false), [](const pb::VM& vm) -> Result<void> {
            // Only RUNNING passes. A stopped VM gives "VM is not running (status: stopped)", and
            // nothing is connected.
            if (vm.status() == pb::VM_STATUS_RUNNING) return {};
            return failf("VM is not running (status: {})", formatVMStatus(vm.status()));
        });
    if (!vm) return std::unexpected(vm.error());
    // Moves the VM out of the helper's result, since that result is local and discarded here.
    return std::move(vm->resource);
}

Result<std::string> executablePath() {
    // One byte more than PATH_MAX. readlink is given one less than the buffer's size and does not
    // add a terminator, so the string is built from the returned length n.
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // errno is read right after the failing readlink, before any other call can change it.
    if (n < 0) return failf("readlink /proc/self/exe: {}", errnoText(errno));
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// --- Session hand-over points --------------------------------------------------------------
// The interactive parts run elsewhere: the console is a terminal session over the VM
// service's WebSocket ("/ws/vms/%s/terminal"), ssh is the system's ssh client. Until they are
// wired in, each command ends here with an internal error instead of pretending to connect.

Result<void> startVMConsoleSession(App& app, const std::string& vmID) {
    // The session is opened with the VM's ID; runVMConsole passes the ID from the fetched record,
    // not the name that was typed.
    return runGenericTerminalSession(app, TerminalTargetVM, vmID);
}

Result<void> startVMSSHSession(App& app, const std::vector<std::string>& sshArgs) {
    // Whatever was printed so far must reach the terminal before ssh takes it over.
    app.out.flush();
    // sshArgs are the arguments after the program name; vmSSHArgs builds them.
    return runAttached("ssh", sshArgs);
}

}  // namespace

// --- Words ---------------------------------------------------------------------------------

pb::OSType parseOSType(std::string_view text) {
    // Lower-cased first, so "Ubuntu-24.04" and "DEBIAN" match; for example "Fedora" becomes
    // "fedora" and maps to OS_TYPE_FEDORA_40.
    const std::string word = lowerASCII(text);
    if (word == "ubuntu-22.04" || word == "ubuntu22") return pb::OS_TYPE_UBUNTU_22;
    if (word == "ubuntu-24.04" || word == "ubuntu24" || word == "ubuntu")
        return pb::OS_TYPE_UBUNTU_24;
    if (word == "debian-12" || word == "debian12" || word == "debian") return pb::OS_TYPE_DEBIAN_12;
    if (word == "fedora-40" || word == "fedora40" || word == "fedora") return pb::OS_TYPE_FEDORA_40;
    return pb::OS_TYPE_UNSPECIFIED;
}

pb::DiskType parseDiskType(std::string_view text) {
    // Anything that is not "ssd", including "hdd" or an empty text, falls to NVMe.
    return lowerASCII(text) == "ssd" ? pb::DISK_TYPE_SSD : pb::DISK_TYPE_NVME;
}

std::string formatVMStatus(int status) {
    // Passes the generated enum name with the "VM_STATUS_" prefix that enumWord removes; the
    // number itself is passed too for values the enum does not name.
    return enumWord(pb::VMStatus_Name(status), status, "VM_STATUS_");
}

std::string formatOSType(int osType) {
    // The '-' argument gives the separator in the word, so OS_TYPE_UBUNTU_24 shows as "ubuntu-24"
    // instead of "ubuntu_24".
    return enumWord(pb::OSType_Name(osType), osType, "OS_TYPE_", '-');
}

std::string sshUserFor(const std::string& userFlag, const pb::VM& vm) {
    if (!userFlag.empty()) return userFlag;
    // An ssh_info message with an empty username counts as absent and falls through to the OS
    // default.
    if (vm.has_ssh_info() && !vm.ssh_info().username().empty()) return vm.ssh_info().username();
    switch (vm.os_type()) {
        case pb::OS_TYPE_DEBIAN_12:
            return "debian";
        case pb::OS_TYPE_FEDORA_40:
            return "fedora";
        // Covers both Ubuntu versions, OS_TYPE_UNSPECIFIED and any number the enum does not name.
        default:
            return "ubuntu";
    }
}

// --- Actions -------------------------------------------------------------------------------

Result<void> runVMCreate(App& app, const VMCreateOptions& o) {
    // Checked before anything else, the login included: the command cannot succeed without it.
    if (o.password.empty()) return fail("password is required (use --password)");
    // Runs only after the password check, so an empty --password fails even when there is no
    // project.
    auto project = RequireProject(app);
    if (!project) return std::unexpected(project.error());
    pb::OSType os = parseOSType(o.os);
    // An unknown --os text is rejected here, before any request is built or sent.
    if (os == pb::OS_TYPE_UNSPECIFIED)
        return failf(
            "invalid OS type: {} (valid: ubuntu-22.04, ubuntu-24.04, debian-12, fedora-40)", o.os);

    pb::CreateVMRequest req;
    req.set_project_id(*project);
    req.set_name(o.name);
    req.set_os_type(os);
    req.set_username(o.username);
    req.set_password(o.password);
    auto* res = req.mutable_resources();
    res->set_cpu_cores(o.cpu);
    res->set_memory_gb(o.memory);
    res->set_disk_gb(o.disk);
    // Present even with internet access off: the platform reads an absent config as defaults.
    req.mutable_network_config()->set_enable_internet(o.internet);
    // An empty --ssh-key is sent as an empty string; the printed output below mentions the key
    // only when one was given.
    req.set_ssh_public_key(o.sshKey);
    req.set_cloud_init_script(o.cloudInit);
    req.set_disk_type(parseDiskType(o.diskType));
    // The two lambdas capture req and o by reference; this is valid because runCreate calls them
    // before this function returns.
    return runCreate(
        app, {"Creating VM...", "failed to create VM", "VM created"},
        [&] { return vmOf(app.clients().vm().CreateVM(req)); },
        [&](const pb::VM& vm) {
            output::Printer& out = *app.printer;
            out.KeyValue("Status", formatVMStatus(vm.status()));
            out.KeyValue("OS", enumText(pb::OSType_Name(vm.os_type()), vm.os_type()));
            out.NewLine();
            out.Title("Credentials");
            // The username comes from the options, not from the reply, and the password is not
            // printed at all.
            out.KeyValue("Username", o.username);
            out.Muted("Save these credentials - they cannot be retrieved later");
            if (!o.sshKey.empty()) out.KeyValue("SSH Key", "configured");
        });
}

Result<void> runVMList(App& app, const VMListOptions& o) {
    pb::ListVMsRequest req;
    // Without --all, the request carries the active project from the configuration; with --all no
    // project is set.
    if (!o.all) req.set_project_id(app.cfg->ActiveProject);
    req.set_sync_status(o.sync);
    auto reply = app.clients().vm().ListVMs(req);
    if (!reply) return failWrap("failed to list VMs", reply.error());
    // An empty list is reported as information and is still a success.
    if (reply->vms().empty()) {
        app.printer->Info("No VMs found");
        return {};
    }
    // Each row below must follow this column order; memory and disk are shown as whole numbers
    // with a "Gi" suffix.
    output::Table table{{"ID", "NAME", "OS", "STATUS", "CPU", "MEMORY", "DISK", "IP"}, {}};
    for (const auto& vm : reply->vms()) {
        const auto& r = vm.resources();
        table.Rows.push_back({vm.id(), vm.name(), formatOSType(vm.os_type()),
                              formatVMStatus(vm.status()), std::to_string(r.cpu_cores()),
                              fmt::format("{}Gi", r.memory_gb()), fmt::format("{}Gi", r.disk_gb()),
                              vm.ip_address()});
    }
    return app.printer->Print(table);
}

Result<void> runVMGet(App& app, const std::string& nameOrID, bool sync) {
    // The VM printed is the one GetVM returns, refreshed first when --sync was given.
    return runView(app, kVM, nameOrID, kGet, getVM(sync), [&app](const pb::VM& vm) {
        const auto& r = vm.resources();
        output::Printer& out = *app.printer;
        out.Title(vm.name());
        out.KeyValue("ID", vm.id());
        out.KeyValue("Status", formatVMStatus(vm.status()));
        out.KeyValue("OS", formatOSType(vm.os_type()));
        out.KeyValue("IP", vm.ip_address());
        out.NewLine();
        out.Title("Resources");
        out.KeyValue("CPU", fmt::format("{} cores", r.cpu_cores()));
        out.KeyValue("Memory", fmt::format("{} GB", r.memory_gb()));
        // The disk type comes from the generated enum name through enumText and is then
        // lower-cased for display.
        out.KeyValue(
            "Disk",
            fmt::format("{} GB ({})", r.disk_gb(),
                        lowerASCII(enumText(pb::DiskType_Name(vm.disk_type()), vm.disk_type()))));
        out.NewLine();
        out.Title("Kubernetes");
        out.KeyValue("VM Name", vm.vm_name());
        out.KeyValue("VMI Name", vm.vmi_name());
        out.KeyValue("Namespace", vm.namespace_());
        out.NewLine();
        // Only the seconds part of created_at is formatted; nanoseconds are ignored.
        out.KeyValue("Created", formatDateTime(vm.created_at().seconds()));
    });
}

Result<void> runVMDelete(App& app, const std::string& nameOrID, bool yes) {
    // The question repeats the name-or-id as typed, not the resolved name. The warning text is
    // empty, while the vectordb delete passes one.
    return runConfirmed(app, kVM, nameOrID, yes,
                        {"",
                         fmt::format("Are you sure you want to delete VM {}? [y/N] ", nameOrID),
                         {"Deleting VM...", "failed to delete VM"},
                         "VM deleted"},
                        [](pb::VMServiceClient& c, const std::string& id) {
                            // The DeleteVM reply goes straight back to runConfirmed, without going
                            // through vmOf.
                            return c.DeleteVM(byID<pb::DeleteVMRequest>(id));
                        });
}

Result<void> runVMStart(App& app, const std::string& nameOrID) {
    // nameOfResource gives runStateChange the name to show in the success message; vectordb passes
    // databaseName in that place.
    return runStateChange(
        app, kVM, nameOrID, {"Starting VM...", "failed to start VM", "VM started"},
        [](pb::VMServiceClient& c, const std::string& id) {
            return vmOf(c.StartVM(byID<pb::StartVMRequest>(id)));
        },
        nameOfResource);
}

Result<void> runVMStop(App& app, const VMStopOptions& o) {
    return runStateChange(
        app, kVM, o.nameOrID, {"Stopping VM...", "failed to stop VM", "VM stopped"},
        [&o](pb::VMServiceClient& c, const std::string& id) {
            auto req = byID<pb::StopVMRequest>(id);
            req.set_force(o.force);
            return vmOf(c.StopVM(req));
        },
        nameOfResource);
}

Result<void> runVMRestart(App& app, const std::string& id) {
    // No resolution: the argument goes to the platform as it was typed.
    auto vm = withSpinner(app, "Restarting VM...", [&] {
        pb::RestartVMRequest req;
        req.set_id(id);
        return vmOf(app.clients().vm().RestartVM(req));
    });
    // Errors from the call and from vmOf's missing-VM check both get the same wrapper text.
    if (!vm) return failWrap("failed to restart VM", vm.error());
    app.printer->Success("VM restarted: {}", vm->name());
    return {};
}

Result<void> runVMConsole(App& app, const std::string& nameOrID) {
    auto vm = runningVM(app, nameOrID);
    if (!vm) return std::unexpected(vm.error());
    // The announcement uses the VM's name from the fetched record; the session itself gets its ID.
    announceTerminal(app, "VM console " + vm->name());
    return startVMConsoleSession(app, vm->id());
}

Result<void> runVMSSH(App& app, const std::string& nameOrID, const std::string& user) {
    auto vm = runningVM(app, nameOrID);
    if (!vm) return std::unexpected(vm.error());
    // The user is chosen in order: --user, the VM's ssh_info username, then the OS default.
    const std::string login = sshUserFor(user, *vm);
    // Checked before anything runs, so no user name, from a flag or from the platform, can reach
    // ssh as an option.
    if (auto r = checkSSHUser(login); !r) return r;
    // The path of this running binary goes into the ProxyCommand, so ssh connects through this
    // same executable's proxy command.
    auto exe = executablePath();
    if (!exe) return failWrap("failed to find vesk binary", exe.error());
    app.printer->Info("Connecting via SSH to {}@{}...", login, vm->name());
    // The VM's name, not its ID, forms the host that vmSSHArgs builds.
    return startVMSSHSession(app, vmSSHArgs(*exe, login, vm->name()));
}

Result<void> runVMExposePort(App& app, const VMPortOptions& o) {
    // The port text is checked by typedPortTarget, the shared port rule; the ID goes to the
    // platform unresolved.
    return runExposePort(
        app, typedPortTarget(o.id, o.port),
        [&](const PortTarget& t) {
            pb::ExposePortRequest req;
            req.set_id(t.id);
            req.set_port(t.port);
            req.set_name(o.name);
            return app.clients().vm().ExposePort(req);
        },
        showURLAndHostname(app));
}

Result<void> runVMUnexposePort(App& app, const VMPortOptions& o) {
    // Unexpose sends no name; the wiring passes an empty one.
    return runUnexposePort(app, typedPortTarget(o.id, o.port), [&](const PortTarget& t) {
        pb::UnexposePortRequest req;
        req.set_id(t.id);
        req.set_port(t.port);
        return app.clients().vm().UnexposePort(req);
    });
}

Result<void> runVMListPorts(App& app, const std::string& id) {
    pb::ListExposedPortsRequest req;
    req.set_id(id);
    // kPortListText holds the texts for failure and for an empty list, shared with the other port
    // listings.
    return showList(
        app, kPortListText, app.clients().vm().ListExposedPorts(req),
        [](const pb::ListExposedPortsResponse& reply) {
            // A port record has no URL of its own; the column shows where the port
            // answers.
            output::Table table{{"PORT", "NAME", "URL"}, {}};
            for (const auto& p : reply.ports())
                table.Rows.push_back({std::to_string(p.port()), p.name(), p.hostname()});
            return table;
        });
}

// --- Wiring --------------------------------------------------------------------------------

namespace {

// Flag defaults match the VMCreateOptions initializers. Leaving out --password leaves it empty,
// which runVMCreate rejects.
void addCreateFlags(cli::FlagSet& f, VMCreateOptions& o) {
    f.stringVar(&o.os, "os", "", "ubuntu-24.04", "operating system");
    f.stringVar(&o.username, "username", "", "admin", "VM username");
    f.stringVar(&o.password, "password", "", "", "VM password (required)");
    f.stringVar(&o.sshKey, "ssh-key", "", "", "SSH public key (optional)");
    f.int32Var(&o.cpu, "cpu", "", 2, "CPU cores");
    f.int32Var(&o.memory, "memory", "", 4, "memory in GB");
    f.int32Var(&o.disk, "disk", "", 50, "disk size in GB");
    f.stringVar(&o.diskType, "disk-type", "", "nvme", "disk type (nvme, ssd)");
    // Defaults to true, so internet access stays on unless the flag is set to false.
    f.boolVar(&o.internet, "internet", "", true, "enable internet access");
    f.stringVar(&o.cloudInit, "cloud-init", "", "", "cloud-init script");
}

std::unique_ptr<cli::Command> newVMListCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("list", "List virtual machines");
    cmd->aliases = {"ls"};
    // Held by the run lambda, so the flag targets inside *o outlive this function.
    auto o = std::make_shared<VMListOptions>();
    cmd->flags().boolVar(&o->all, "all", "a", false, "list from all projects");
    cmd->flags().boolVar(&o->sync, "sync", "", false, "sync status with KubeVirt");
    cmd->run = [&app, o](cli::Command&, const cli::Args&) { return runVMList(app, *o); };
    return cmd;
}

std::unique_ptr<cli::Command> newVMGetCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("get <name-or-id>", "Get VM details");
    cmd->argsRule = cli::exactArgs(1);
    // Shared by the flag, through sync.get(), and by the run lambda, which reads it at run time.
    auto sync = std::make_shared<bool>(false);
    cmd->flags().boolVar(sync.get(), "sync", "", false, "sync status with KubeVirt");
    cmd->run = [&app, sync](cli::Command&, const cli::Args& a) {
        return runVMGet(app, a[0], *sync);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newVMStopCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("stop <name-or-id>", "Stop a running VM");
    cmd->argsRule = cli::exactArgs(1);
    auto o = std::make_shared<VMStopOptions>();
    cmd->flags().boolVar(&o->force, "force", "f", false, "force stop");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        // Filled from the argument on each run, just before the action reads it.
        o->nameOrID = a[0];
        return runVMStop(app, *o);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newVMSSHCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("ssh <name-or-id>", "SSH into a running VM");
    cmd->longHelp = kSSHLong;
    cmd->argsRule = cli::exactArgs(1);
    // Empty by default, which makes sshUserFor detect the user from the VM.
    auto user = std::make_shared<std::string>();
    cmd->flags().stringVar(user.get(), "user", "u", "", "SSH username (auto-detected if not set)");
    cmd->run = [&app, user](cli::Command&, const cli::Args& a) {
        return runVMSSH(app, a[0], *user);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newVMExposePortCmd(App& app) {
    // Made before the command so the same string can be both the --name flag's target and the
    // lambda's capture.
    auto name = std::make_shared<std::string>();
    auto cmd = portCommand(app, "expose-port <vm-id> <port>", "Expose a port from the VM",
                           [name](App& app, const std::string& id, const std::string& port) {
                               return runVMExposePort(app, {id, port, *name});
                           });
    cmd->flags().stringVar(name.get(), "name", "", "", "port name");
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> newVMCmd(App& app) {
    auto group = std::make_unique<cli::Command>("vm", "Manage virtual machines");
    group->longHelp = kVMLong;
    // createCommand is given the long help, the flag registration and the action; the action reads
    // the options that the flags fill.
    group->add(createCommand(app, "Create a new virtual machine", kCreateLong, addCreateFlags,
                             runVMCreate));
    group->add(newVMListCmd(app));
    group->add(newVMGetCmd(app));
    group->add(confirmedCommand(app, "delete <name-or-id>", "Delete a VM", runVMDelete));
    group->add(oneArgCommand(app, "start <name-or-id>", "Start a stopped VM", runVMStart));
    group->add(newVMStopCmd(app));
    // runVMRestart receives the argument as an ID and does not resolve names.
    group->add(oneArgCommand(app, "restart <name-or-id>", "Restart a VM", runVMRestart));
    auto console = oneArgCommand(app, "console <name-or-id>", "Open an interactive console to a VM",
                                 runVMConsole);
    console->longHelp = kConsoleLong;
    group->add(std::move(console));
    group->add(newVMSSHCmd(app));
    group->add(newVMExposePortCmd(app));
    group->add(portCommand(app, "unexpose-port <vm-id> <port>", "Remove an exposed port",
                           [](App& app, const std::string& id, const std::string& port) {
                               return runVMUnexposePort(app, {id, port, ""});
                           }));
    group->add(oneArgCommand(app, "list-ports <vm-id>", "List exposed ports", runVMListPorts));
    // Attaches VM name completion to the subcommands already added above.
    completeNames(app, *group, Named::VM);
    needsLogin(app, *group);
    // `vm create` checks its password first and the login after it, in its action.
    group->findChild("create")->preRun = nullptr;
    return group;
}

}  // namespace vesk::cmd
