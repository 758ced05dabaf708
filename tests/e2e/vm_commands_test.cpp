// The vm commands against the emulator: what each sends (checked byte for byte where fields
// must be absent), the detail views and tables, lifecycle and confirmation, ports, and the
// checks `console` and `ssh` make before a session starts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/util/timefmt.h"
#include "platform_fixture.h"
#include "vm/v1/service.pb.h"

namespace vesk::test {
namespace {

namespace pb = ::vm::v1;

// Procedure paths used to filter the journal with `calls`, and to aim faults and fake replies at
// one call.
constexpr const char* kCreate = "/vm.v1.VMService/CreateVM";
constexpr const char* kGet = "/vm.v1.VMService/GetVM";
constexpr const char* kList = "/vm.v1.VMService/ListVMs";
constexpr const char* kDelete = "/vm.v1.VMService/DeleteVM";
constexpr const char* kStart = "/vm.v1.VMService/StartVM";
constexpr const char* kStop = "/vm.v1.VMService/StopVM";
constexpr const char* kRestart = "/vm.v1.VMService/RestartVM";
constexpr const char* kExpose = "/vm.v1.VMService/ExposePort";
constexpr const char* kUnexpose = "/vm.v1.VMService/UnexposePort";
constexpr const char* kListPorts = "/vm.v1.VMService/ListExposedPorts";

// A fixed UUID-shaped ID for commands that must not depend on a created VM. It is paired with a
// fault or a fake reply.
constexpr const char* kSomeID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Passed with --ssh-key; the create request must carry it unchanged.
constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHnHjwOuvJ2rDn6Qo6oSYcCdTmVW ann@x";

// Parses a journaled call's raw bytes as `Message`. A parse failure is reported with the procedure
// name, but the message is still returned, so the caller's own checks also run.
template <typename Message>
Message decoded(const JournalCall& call) {
    Message m;
    EXPECT_TRUE(m.ParseFromString(call.message)) << call.procedure;
    return m;
}

class VMCommands : public PlatformFixture {
  protected:
    // Stops early if the base setup failed fatally, since the project steps need what it sets up.
    void SetUp() override {
        PlatformFixture::SetUp();
        if (HasFatalFailure()) return;
        // Every test starts with the project "web" active, so commands that need a project pass
        // that check.
        project = createProject("web");
        setActiveProject(project.id());
    }

    // Creates a VM through the command; returns its ID.
    std::string createVM(const std::string& name, std::vector<std::string> extra = {}) {
        // A password is always supplied because create rejects a missing one before any other
        // check. The extra flags go after it.
        std::vector<std::string> args = {"vm", "create", name, "--password", "pw"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = vesk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The ID is taken from the "ID: " line: the 36 characters after the 4-character label. If
        // the line is missing, an empty ID is returned after the failed expectation.
        auto at = r.out.find("ID: ");
        EXPECT_NE(at, std::string::npos) << r.out;
        if (at == std::string::npos) return "";
        return r.out.substr(at + 4, 36);
    }

    // Runs list with JSON output and returns its "Rows" array.
    std::vector<std::vector<std::string>> listRows(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"vm", "list", "-o", "json"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = vesk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // With no callback and exceptions turned off, bad input yields a discarded value instead
        // of throwing. `is_object` rejects that value, so callers get no rows and their size
        // checks fail.
        auto doc = nlohmann::json::parse(r.out, nullptr, false);
        if (!doc.is_object()) return {};
        return doc.at("Rows").get<std::vector<std::vector<std::string>>>();
    }

    // The project made in SetUp. Its ID and namespace appear in the expected requests and views.
    project::v1::Project project;
};

// --- create ----------------------------------------------------------------------------------

TEST_F(VMCommands, CreateSendsTheDefaultsAndShowsTheCredentials) {
    // Clearing the journal leaves only this command's create request in it.
    emu->clearJournal();
    auto r = vesk({"vm", "create", "dev", "--password", "s3cret"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto sent = calls(kCreate);
    ASSERT_EQ(sent.size(), 1u);

    // The exact expected request with the defaults: Ubuntu 24, user admin, 2 cores, 4 GB memory,
    // 50 GB disk, internet on and an NVMe disk.
    pb::CreateVMRequest want;
    want.set_project_id(project.id());
    want.set_name("dev");
    want.set_os_type(pb::OS_TYPE_UBUNTU_24);
    want.set_username("admin");
    want.set_password("s3cret");
    want.mutable_resources()->set_cpu_cores(2);
    want.mutable_resources()->set_memory_gb(4);
    want.mutable_resources()->set_disk_gb(50);
    want.mutable_network_config()->set_enable_internet(true);
    want.set_disk_type(pb::DISK_TYPE_NVME);
    // Byte for byte: no SSH key, no cloud-init script, nothing else.
    EXPECT_EQ(sent[0].message, want.SerializeAsString());

    // The ID is read from the list so the create output can be compared whole.
    auto rows = listRows();
    ASSERT_EQ(rows.size(), 1u);
    const std::string& id = rows[0][0];
    EXPECT_EQ(withoutSpinner(r.out), fmt::format("\u2713 VM created: dev\n"
                                                 "ID: {}\n"
                                                 "Status: running\n"
                                                 "OS: OS_TYPE_UBUNTU_24\n"
                                                 "\n"
                                                 "Credentials\n"
                                                 "Username: admin\n"
                                                 "Save these credentials - they cannot be "
                                                 "retrieved later\n",
                                                 id));
    // The password is never echoed back.
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
}

// Each case starts from the default request and applies only the change its flags should make.
// Matching bytes therefore show that each flag touches its own field alone; for example, "hdd"
// falls back to NVMe.
TEST_F(VMCommands, CreateFlagsAndTheirFallbacks) {
    struct Case {
        std::vector<std::string> flags;
        std::function<void(pb::CreateVMRequest&)> want;
    };
    const Case cases[] = {
        {{"--os", "UBUNTU"}, [](auto& r) { r.set_os_type(pb::OS_TYPE_UBUNTU_24); }},
        {{"--os", "ubuntu24"}, [](auto& r) { r.set_os_type(pb::OS_TYPE_UBUNTU_24); }},
        {{"--os", "debian"}, [](auto& r) { r.set_os_type(pb::OS_TYPE_DEBIAN_12); }},
        {{"--disk-type", "SSD"}, [](auto& r) { r.set_disk_type(pb::DISK_TYPE_SSD); }},
        {{"--disk-type", "hdd"}, [](auto& r) { r.set_disk_type(pb::DISK_TYPE_NVME); }},
        // Internet off still sends the config, empty.
        {{"--internet=false"}, [](auto& r) { r.mutable_network_config()->Clear(); }},
        {{"--cpu", "4", "--memory", "8", "--disk", "100", "--username", "ops"},
         [](auto& r) {
             r.mutable_resources()->set_cpu_cores(4);
             r.mutable_resources()->set_memory_gb(8);
             r.mutable_resources()->set_disk_gb(100);
             r.set_username("ops");
         }},
        {{"--cloud-init", "#cloud-config"},
         [](auto& r) { r.set_cloud_init_script("#cloud-config"); }},
    };
    // Each VM gets a distinct name, vm0, vm1 and so on, since all are made in the same project.
    int n = 0;
    for (const auto& c : cases) {
        // Clearing per case makes `sent` hold exactly this case's create request.
        emu->clearJournal();
        const std::string name = "vm" + std::to_string(n++);
        createVM(name, c.flags);
        auto sent = calls(kCreate);
        ASSERT_EQ(sent.size(), 1u);
        // The defaults repeated from the previous test, with the password "pw" that `createVM`
        // sends.
        pb::CreateVMRequest base;
        base.set_project_id(project.id());
        base.set_name(name);
        base.set_os_type(pb::OS_TYPE_UBUNTU_24);
        base.set_username("admin");
        base.set_password("pw");
        base.mutable_resources()->set_cpu_cores(2);
        base.mutable_resources()->set_memory_gb(4);
        base.mutable_resources()->set_disk_gb(50);
        base.mutable_network_config()->set_enable_internet(true);
        base.set_disk_type(pb::DISK_TYPE_NVME);
        c.want(base);
        // A failure is labelled with the case's first flag.
        EXPECT_EQ(sent[0].message, base.SerializeAsString()) << c.flags[0];
    }
}

TEST_F(VMCommands, CreateWithAKeyReportsItConfigured) {
    auto r = vesk({"vm", "create", "dev", "--password", "pw", "--ssh-key", kKey});
    ASSERT_EQ(r.status, 0) << r.err;
    // "SSH Key: configured" follows the credentials note only when a key was given.
    EXPECT_TRUE(withoutSpinner(r.out).ends_with("retrieved later\nSSH Key: configured\n")) << r.out;
    EXPECT_EQ(decoded<pb::CreateVMRequest>(calls(kCreate).at(0)).ssh_public_key(), kKey);
}

TEST_F(VMCommands, CreateChecksBeforeCalling) {
    // The password comes first, even before the login.
    signOut();
    // Checks run in this order: password, login, project, then OS. Each is shown failing while all
    // the earlier ones pass.
    auto r = vesk({"vm", "create", "dev"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r), "Error: password is required (use --password)");
    r = vesk({"vm", "create", "dev", "--password", "pw"});
    EXPECT_EQ(lastErrorLine(r), "Error: not authenticated. Run 'vesk auth login' first");

    signIn();
    // An empty ID clears the active project.
    setActiveProject("");
    r = vesk({"vm", "create", "dev", "--password", "pw"});
    EXPECT_EQ(lastErrorLine(r), "Error: no project selected. Run 'vesk project select <id>' first");

    setActiveProject(project.id());
    r = vesk({"vm", "create", "dev", "--password", "pw", "--os", "ubuntu-20.04"});
    EXPECT_EQ(r.status, 1);
    // The error for an unknown OS lists the accepted names.
    EXPECT_EQ(lastErrorLine(r),
              "Error: invalid OS type: ubuntu-20.04 (valid: ubuntu-22.04, ubuntu-24.04, "
              "debian-12, fedora-40)");
    // Every rejection above happens before any create request is sent.
    EXPECT_TRUE(calls(kCreate).empty());
}

// --- list and get ----------------------------------------------------------------------------

TEST_F(VMCommands, ListShowsSizesInGiAndFollowsTheProject) {
    // With no VMs, list prints an info line.
    auto r = vesk({"vm", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2139 No VMs found\n");

    // Fedora and 16 GB of memory make the OS and memory columns differ from the defaults.
    const std::string a = createVM("alpha", {"--os", "fedora", "--memory", "16"});
    const std::string b = createVM("beta");
    // Rows come in creation order, with columns ID, name, OS, status, cores, memory, disk and IP.
    // Sizes get a "Gi" suffix, and the emulator hands out IPs in sequence from 10.240.0.2.
    EXPECT_EQ(listRows(),
              (std::vector<std::vector<std::string>>{
                  {a, "alpha", "fedora-40", "running", "2", "16Gi", "50Gi", "10.240.0.2"},
                  {b, "beta", "ubuntu-24", "running", "2", "4Gi", "50Gi", "10.240.0.3"},
              }));
    r = vesk({"vm", "ls"});
    // The text table starts with a padded "ID" header, and the columns are separated by two
    // spaces.
    EXPECT_TRUE(r.out.starts_with("ID      ")) << r.out;
    EXPECT_NE(r.out.find("  16Gi    50Gi  10.240.0.2\n"), std::string::npos) << r.out;

    // Three lists follow: in the project; with --all and --sync; and with no active project.
    emu->clearJournal();
    listRows();
    listRows({"--all", "--sync"});
    setActiveProject("");
    listRows();
    auto sent = calls(kList);
    ASSERT_EQ(sent.size(), 3u);
    pb::ListVMsRequest inProject;
    inProject.set_project_id(project.id());
    EXPECT_EQ(sent[0].message, inProject.SerializeAsString());
    pb::ListVMsRequest allSynced;
    // --all drops the project ID, and --sync sets `sync_status`.
    allSynced.set_sync_status(true);
    EXPECT_EQ(sent[1].message, allSynced.SerializeAsString());
    // With no project and no --all, every field is left unset, so the request serializes to zero
    // bytes.
    EXPECT_EQ(sent[2].message, "");
}

TEST_F(VMCommands, GetShowsTheDetailView) {
    // SSD and 4 cores give the detail view values that differ from the defaults.
    const std::string id = createVM("dev", {"--disk-type", "ssd", "--cpu", "4"});
    emu->clearJournal();
    // "DEV" resolves by name regardless of case; the GetVM call carries the resolved ID.
    auto r = vesk({"vm", "get", "DEV"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(vesk({"vm", "get", id, "--sync"}).status, 0);
    // The creation time is unknown in advance, so it is cut from the output and checked by pattern
    // below.
    auto created = r.out.substr(r.out.rfind("Created: ") + 9);
    // The disk type is printed as the lower-case enum name in parentheses. The namespace comes
    // from the project.
    EXPECT_EQ(r.out, fmt::format("dev\n"
                                 "ID: {}\n"
                                 "Status: running\n"
                                 "OS: ubuntu-24\n"
                                 "IP: 10.240.0.2\n"
                                 "\n"
                                 "Resources\n"
                                 "CPU: 4 cores\n"
                                 "Memory: 4 GB\n"
                                 "Disk: 50 GB (disk_type_ssd)\n"
                                 "\n"
                                 "Kubernetes\n"
                                 "VM Name: dev\n"
                                 "VMI Name: dev\n"
                                 "Namespace: {}\n"
                                 "\n"
                                 "Created: {}",
                                 id, project.namespace_(), created));
    EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
        << created;
    // Exactly two GetVM calls: one for the name lookup and one for the ID with --sync. Resolving
    // the name goes through ListVMs, not GetVM.
    auto sent = calls(kGet);
    ASSERT_EQ(sent.size(), 2u);
    pb::GetVMRequest plain;
    plain.set_id(id);
    EXPECT_EQ(sent[0].message, plain.SerializeAsString());  // no sync_status field
    EXPECT_TRUE(decoded<pb::GetVMRequest>(sent[1]).sync_status());

    // An unknown name fails with the resolver's not-found error.
    r = vesk({"vm", "get", "nope"});
    EXPECT_EQ(lastErrorLine(r), "Error: VM not found: nope");
}

// A reply holding only a name and an unnamed status shows the view's fallbacks.
TEST_F(VMCommands, DetailsOfARecordWithoutResourcesOrTimes) {
    pb::GetVMResponse reply;
    reply.mutable_vm()->set_name("bare");
    // 9 matches no named status, so the view prints the raw number.
    reply.mutable_vm()->set_status(static_cast<pb::VMStatus>(9));
    // The emulator answers GetVM with this reply; kSomeID is used as typed.
    fakeReply(kGet, reply);
    auto r = vesk({"vm", "get", kSomeID});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Status: 9\nOS: unspecified\n"), std::string::npos) << r.out;
    // Missing resources print as zeros and an unspecified disk type.
    EXPECT_NE(r.out.find("CPU: 0 cores\nMemory: 0 GB\nDisk: 0 GB (disk_type_unspecified)\n"),
              std::string::npos)
        << r.out;
    // A missing creation time prints as the Unix epoch.
    EXPECT_TRUE(r.out.ends_with("Created: 1970-01-01 00:00:00\n")) << r.out;
}

// --- lifecycle -------------------------------------------------------------------------------

TEST_F(VMCommands, LifecycleCommandsResolveExceptRestart) {
    // stop and start resolve names to IDs; restart does not.
    const std::string id = createVM("dev");
    emu->clearJournal();

    // --force sets `force` in the stop request.
    auto r = vesk({"vm", "stop", "dev", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutSpinner(r.out), "\u2713 VM stopped: dev\n");
    // The journal was cleared after create, so index 0 is this stop.
    pb::StopVMRequest stop = decoded<pb::StopVMRequest>(calls(kStop).at(0));
    EXPECT_EQ(stop.id(), id);
    EXPECT_TRUE(stop.force());

    r = vesk({"vm", "start", "dev"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutSpinner(r.out), "\u2713 VM started: dev\n");
    EXPECT_EQ(decoded<pb::StartVMRequest>(calls(kStart).at(0)).id(), id);

    // restart sends its argument as typed: a name is no identifier to the platform.
    r = vesk({"vm", "restart", "dev"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r), "Error: failed to restart VM: not_found: VM not found");
    // The request carries "dev" itself, which the emulator does not find.
    EXPECT_EQ(decoded<pb::RestartVMRequest>(calls(kRestart).at(0)).id(), "dev");
    r = vesk({"vm", "restart", id});
    ASSERT_EQ(r.status, 0) << r.err;
    // Given the ID, the success message still shows the VM's name.
    EXPECT_EQ(withoutSpinner(r.out), "\u2713 VM restarted: dev\n");

    r = vesk({"vm", "stop", "dev"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Index 1 is the second stop; without --force, `force` is false.
    EXPECT_FALSE(decoded<pb::StopVMRequest>(calls(kStop).at(1)).force());
    r = vesk({"vm", "stop", "dev"});
    // Stopping a stopped VM fails with the emulator's code and message after the command's prefix.
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to stop VM: failed_precondition: VM is already stopped");
    // "\r" returns to the line start and ESC[K erases it, clearing the spinner.
    EXPECT_TRUE(r.out.ends_with("\r\033[K")) << "the spinner is gone before the error";
}

TEST_F(VMCommands, DeleteAsksFirst) {
    createVM("dev");
    emu->clearJournal();
    // Each answer cancels with exit status 0: "yes", "n", an empty line and end of input.
    for (const char* answer : {"yes\n", "n\n", "\n", ""}) {
        RunOptions o;
        o.stdinData = answer;
        auto r = vesk({"vm", "delete", "dev"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Are you sure you want to delete VM dev? [y/N] \u2139 Cancelled\n")
            << answer;
    }
    // No cancelled answer sent a delete request.
    EXPECT_TRUE(calls(kDelete).empty());

    RunOptions o;
    // "Y please" counts as consent, although "yes" did not.
    o.stdinData = "Y please\n";
    auto r = vesk({"vm", "delete", "dev"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Are you sure you want to delete VM dev? [y/N] ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\u2713 VM deleted\n")) << r.out;
    EXPECT_EQ(listRows().size(), 0u);

    createVM("other");
    // -y skips the question, so only the result is printed.
    r = vesk({"vm", "delete", "other", "-y"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutSpinner(r.out), "\u2713 VM deleted\n");
}

// Each case fails the first call its command makes and expects the error in the form "<prefix>:
// <code>: <message>". console and ssh fail at GetVM; a name goes through ListVMs first.
TEST_F(VMCommands, FailedCallsAreWrappedInTheCommandsWords) {
    struct Case {
        std::vector<std::string> args;
        const char* procedure;
        const char* prefix;
    };
    const Case cases[] = {
        {{"vm", "create", "x", "--password", "pw"}, kCreate, "failed to create VM"},
        {{"vm", "list"}, kList, "failed to list VMs"},
        {{"vm", "get", kSomeID}, kGet, "failed to get VM"},
        {{"vm", "console", kSomeID}, kGet, "failed to get VM"},
        {{"vm", "ssh", kSomeID}, kGet, "failed to get VM"},
        {{"vm", "delete", kSomeID, "--yes"}, kDelete, "failed to delete VM"},
        {{"vm", "start", kSomeID}, kStart, "failed to start VM"},
        {{"vm", "stop", kSomeID}, kStop, "failed to stop VM"},
        {{"vm", "restart", kSomeID}, kRestart, "failed to restart VM"},
        {{"vm", "expose-port", kSomeID, "80"}, kExpose, "failed to expose port"},
        {{"vm", "unexpose-port", kSomeID, "80"}, kUnexpose, "failed to unexpose port"},
        {{"vm", "list-ports", kSomeID}, kListPorts, "failed to list ports"},
        {{"vm", "get", "dev"}, kList, "failed to list VMs"},  // the resolver's own words
    };
    for (const auto& c : cases) {
        // The fault makes calls to this procedure fail with code "unavailable" and message "down".
        emu->addFault({{"procedure", c.procedure}, {"code", "unavailable"}, {"message", "down"}});
        auto r = vesk(c.args);
        // The subcommand word labels a failure.
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(lastErrorLine(r), fmt::format("Error: {}: unavailable: down", c.prefix))
            << c.args[1];
        // Faults are cleared so the next case's calls are not affected.
        emu->clearFaults();
    }
}

// --- ports -----------------------------------------------------------------------------------

TEST_F(VMCommands, PortsAreExposedListedAndRemoved) {
    const std::string id = createVM("dev");
    auto r = vesk({"vm", "list-ports", id});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2139 No ports exposed\n");

    // The port is read from a leading number, so "80x" is port 80.
    r = vesk({"vm", "expose-port", id, "80x", "--name", "web"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The hostname is the port, a dash, the first 8 characters of the ID, then ".vms.localhost".
    const std::string host = "80-" + id.substr(0, 8) + ".vms.localhost";
    EXPECT_EQ(r.out, fmt::format("\u2713 Port 80 exposed\nURL: http://{0}\nHostname: {0}\n", host));
    pb::ExposePortRequest want;
    want.set_id(id);
    want.set_port(80);
    want.set_name("web");
    // The request carries the ID, port 80 and the name "web".
    EXPECT_EQ(calls(kExpose).at(0).message, want.SerializeAsString());

    ASSERT_EQ(vesk({"vm", "expose-port", id, "8080"}).status, 0);
    r = vesk({"vm", "list-ports", id, "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc.at("Headers").get<std::vector<std::string>>(),
              (std::vector<std::string>{"PORT", "NAME", "URL"}));
    // Rows come in exposure order. A port exposed without --name shows an empty name, and the URL
    // column holds the bare hostname.
    EXPECT_EQ(
        doc.at("Rows").get<std::vector<std::vector<std::string>>>(),
        (std::vector<std::vector<std::string>>{
            {"80", "web", host}, {"8080", "", "8080-" + id.substr(0, 8) + ".vms.localhost"}}));

    // Leading space and a plus sign are accepted: this removes port 8080.
    r = vesk({"vm", "unexpose-port", id, " +8080"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 Port 8080 unexposed\n");

    emu->clearJournal();
    // A non-numeric start and a number too large are both rejected before any call; the checks
    // follow the loop.
    for (const char* bad : {"x80", "99999999999"}) {
        r = vesk({"vm", "expose-port", id, bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lastErrorLine(r), fmt::format("Error: invalid port number: {}", bad));
    }
    r = vesk({"vm", "unexpose-port", id, "x80"});
    EXPECT_EQ(lastErrorLine(r), "Error: invalid port number: x80");
    EXPECT_TRUE(calls(kExpose).empty());
    EXPECT_TRUE(calls(kUnexpose).empty());

    // The port commands take the ID as typed, without resolving a name.
    r = vesk({"vm", "list-ports", "dev"});
    // "dev" is sent as an ID, so the emulator finds no VM.
    EXPECT_EQ(lastErrorLine(r), "Error: failed to list ports: not_found: VM not found");
}

// --- console and ssh: the checks before a session ----------------------------------------------

TEST_F(VMCommands, ConsoleAndSSHNeedARunningVM) {
    createVM("dev");
    // -f is the short form of --force.
    ASSERT_EQ(vesk({"vm", "stop", "dev", "-f"}).status, 0);
    for (const char* cmd : {"console", "ssh"}) {
        auto r = vesk({"vm", cmd, "dev"});
        EXPECT_EQ(r.status, 1) << cmd;
        // Nothing is announced when the status check fails.
        EXPECT_EQ(r.out, "") << cmd;
        EXPECT_EQ(lastErrorLine(r), "Error: VM is not running (status: stopped)") << cmd;
    }
    // console resolves names the same way get does.
    auto r = vesk({"vm", "console", "nope"});
    EXPECT_EQ(lastErrorLine(r), "Error: VM not found: nope");
}

TEST_F(VMCommands, ConsoleAnnouncesItselfBeforeTheSession) {
    const std::string id = createVM("dev");
    emu->clearJournal();
    auto r = vesk({"vm", "console", "dev"});
    // The announcement comes before any session is attempted.
    EXPECT_EQ(r.out, "\u2139 Connecting to VM console dev...\nPress Ctrl+] to disconnect\n");
    pb::GetVMRequest want;
    want.set_id(id);
    // The first GetVM carries the resolved ID and no sync flag.
    EXPECT_EQ(calls(kGet).at(0).message, want.SerializeAsString());
    // Past the handshake, the session needs a terminal, which tests do not give it.
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to set terminal to raw mode: inappropriate ioctl for device");
}

TEST_F(VMCommands, SSHPicksTheUser) {
    createVM("dev");
    // By default the user is the VM's own, here "admin" from create.
    auto r = vesk({"vm", "ssh", "dev"});
    EXPECT_EQ(r.out, "\u2139 Connecting via SSH to admin@dev...\n");  // the VM's own user
    // ssh itself fails here (no key the VM accepts); its failure is the command's.
    EXPECT_EQ(lastErrorLine(r), "Error: exit status 255");
    // -u overrides the user.
    r = vesk({"vm", "ssh", "dev", "-u", "root"});
    EXPECT_EQ(r.out, "\u2139 Connecting via SSH to root@dev...\n");

    // A Debian VM that names no user gets the image's usual one.
    pb::GetVMResponse reply;
    // No SSH user is set, and the status is running so the status check passes.
    reply.mutable_vm()->set_id(kSomeID);
    reply.mutable_vm()->set_name("deb");
    reply.mutable_vm()->set_os_type(pb::OS_TYPE_DEBIAN_12);
    reply.mutable_vm()->set_status(pb::VM_STATUS_RUNNING);
    fakeReply(kGet, reply);
    r = vesk({"vm", "ssh", kSomeID});
    // With no user named, a Debian VM gets "debian".
    EXPECT_EQ(r.out, "\u2139 Connecting via SSH to debian@deb...\n");

    // A user name from the platform that ssh would read as an option goes nowhere.
    reply.mutable_vm()->mutable_ssh_info()->set_username("-oProxyCommand=touch");
    // The same reply now names a user starting with "-". The command refuses it before running
    // ssh, prints nothing and quotes the name in the error.
    fakeReply(kGet, reply);
    r = vesk({"vm", "ssh", kSomeID});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lastErrorLine(r), "Error: invalid SSH user: \"-oProxyCommand=touch\"");
}

}  // namespace
}  // namespace vesk::test
