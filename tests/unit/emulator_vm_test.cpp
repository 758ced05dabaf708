// The emulator's VM and network services called directly: lifecycle over a moving clock, ports,
// the lookup the console and SSH endpoints use, and network address management.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "emulator/auth_service.h"
#include "emulator/cidr.h"
#include "emulator/platform_services.h"
#include "emulator/project_service.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHnHjwOuvJ2rDn6Qo6oSYcCdTmVWO/3CrrYrjD1Ws8pb ann@laptop";

// Reduces a Result to the string the assertions compare, "ok" on success and otherwise the
// protocol's name for the error's code, so tests check the kind of failure without depending on
// message text.
template <typename T>
std::string codeOf(const Result<T>& r) {
    if (r) return "ok";
    return connect::codeName(connect::errorCode(r.error()));
}

// Each test gets a fresh Platform over its own temporary data directory, two seeded users, two
// projects owned by the first user, and a clock that moves only when the test adds to `now`.
class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id plus a shared counter keeps the directories of tests in one run apart
        // from each other and from other test processes running at the same time.
        static std::atomic<int> serial{0};
        root = fs::temp_directory_path() /
               ("emulator-vm-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        // Clearing first means leftovers from an earlier run with the same pid and serial cannot
        // leak state into this test.
        fs::remove_all(root);
        fs::create_directories(root);
        Settings s;
        s.fastPasswordHash = true;
        s.dataDir = root.string();
        // The VM tests count against this delay: a VM created at time t reports running once the
        // clock reaches t + 30, and a start takes the same 30 seconds.
        s.provisioningDelay = 30s;
        // The clock reads `now` as whole seconds on every call, so tests move time by adding to
        // `now` instead of sleeping; the lambda captures the fixture, which TearDown handles by
        // dropping the platform first.
        s.clock = [this] { return std::chrono::system_clock::time_point(now.load() * 1s); };
        auto p = Platform::open(s);
        ASSERT_TRUE(p) << p.error().message();
        platform = std::move(*p);
        ASSERT_TRUE(platform->seedUsers(
            {{"ann@example.com", "ann-password"}, {"bob@example.com", "bob-password"}}));
        // Both contexts carry only a user id; bob owns no project, so he plays the outsider in
        // every ownership check.
        ann = as("ann@example.com");
        bob = as("bob@example.com");
        // Both projects belong to ann, which lets tests check names that are unique per project
        // and listings filtered by project.
        auto pid = createProject(platform->store(), platform->settings(), ann.userID, "web");
        ASSERT_TRUE(pid);
        project = *pid;
        auto other = createProject(platform->store(), platform->settings(), ann.userID, "lab");
        ASSERT_TRUE(other);
        otherProject = *other;
    }

    void TearDown() override {
        // The platform goes before its directory so nothing reads the clock or touches the data
        // files after they are removed.
        platform.reset();
        fs::remove_all(root);
    }

    // The lookup yields a Result holding an optional user, so both layers are checked; when either
    // fails the test is marked failed and the returned context has an empty user id instead of
    // crashing.
    connect::CallContext as(const std::string& email) {
        auto u = findUserByEmail(platform->store(), email);
        EXPECT_TRUE(u && *u) << email;
        connect::CallContext ctx;
        if (u && *u) ctx.userID = (**u).id;
        return ctx;
    }

    // access() takes an Identity instead of a call context; only the user id is filled in, the
    // second field is left empty.
    Identity identity(const connect::CallContext& ctx) { return {ctx.userID, ""}; }

    fs::path root;
    std::unique_ptr<Platform> platform;
    // Seconds since the epoch; tests add to it and the clock lambda converts it on each read.
    std::atomic<int64_t> now{1'700'000'000};
    connect::CallContext ann, bob;
    std::string project, otherProject;
};

// --- VMs -------------------------------------------------------------------------------------

class VMServiceTest : public PlatformTest {
  protected:
    VMService& vms() { return platform->vms(); }

    // A valid baseline request; failing cases change exactly one field of it, so the refusal can
    // only come from that field.
    vm::v1::CreateVMRequest request(const std::string& name) {
        vm::v1::CreateVMRequest req;
        req.set_project_id(project);
        req.set_name(name);
        req.set_os_type(vm::v1::OS_TYPE_DEBIAN_12);
        req.set_username("admin");
        req.set_password("s3cret-pass");
        req.mutable_resources()->set_cpu_cores(2);
        req.mutable_resources()->set_memory_gb(4);
        req.mutable_resources()->set_disk_gb(50);
        req.mutable_network_config()->set_enable_internet(true);
        return req;
    }

    // On failure this records a non-fatal failure and returns an empty VM, so later checks fail on
    // empty fields rather than dereferencing an error.
    vm::v1::VM create(const std::string& name) {
        auto r = vms().CreateVM(ann, request(name));
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->vm() : vm::v1::VM{};
    }

    // With sync set, the service also writes the status it computes back to the store, as
    // SyncWritesTheComputedStatusBack checks.
    vm::v1::VM get(const std::string& id, bool sync = false) {
        vm::v1::GetVMRequest req;
        req.set_id(id);
        req.set_sync_status(sync);
        auto r = vms().GetVM(ann, req);
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->vm() : vm::v1::VM{};
    }

    Result<vm::v1::StopVMResponse> stop(const std::string& id, bool force) {
        vm::v1::StopVMRequest req;
        req.set_id(id);
        req.set_force(force);
        return vms().StopVM(ann, req);
    }

    Result<vm::v1::StartVMResponse> start(const std::string& id) {
        vm::v1::StartVMRequest req;
        req.set_id(id);
        return vms().StartVM(ann, req);
    }
};

// Traces the lifecycle at the clock's start time T: creating at T, running at T + 30 with
// started_at at T + 30, stopping after a graceful stop, stopped after a forced one, starting
// again, and running once another 30 seconds pass.
TEST_F(VMServiceTest, WalksThroughItsStatesAsTheClockMoves) {
    vm::v1::VM vm = create("dev");
    EXPECT_EQ(vm.status(), vm::v1::VM_STATUS_CREATING);
    EXPECT_EQ(vm.ssh_info().username(), "admin");
    EXPECT_EQ(vm.ssh_info().host(), "dev.corlane");
    // The baseline request sets no disk type, so this is the default the service fills in.
    EXPECT_EQ(vm.disk_type(), vm::v1::DISK_TYPE_NVME);  // unspecified takes the default
    EXPECT_FALSE(vm.ip_address().empty());
    // A VM that is still provisioning cannot be stopped, and a running one cannot be started, as
    // the next steps show.
    EXPECT_EQ(codeOf(stop(vm.id(), false)), "failed_precondition");  // still being created

    now += 30;
    vm = get(vm.id());
    EXPECT_EQ(vm.status(), vm::v1::VM_STATUS_RUNNING);
    EXPECT_EQ(vm.started_at().seconds(), now.load());
    EXPECT_EQ(codeOf(start(vm.id())), "failed_precondition");  // already running

    auto stopping = stop(vm.id(), false);
    ASSERT_TRUE(stopping) << stopping.error().message();
    EXPECT_EQ(stopping->vm().status(), vm::v1::VM_STATUS_STOPPING);
    auto forced = stop(vm.id(), true);  // force ends a graceful stop at once
    ASSERT_TRUE(forced) << forced.error().message();
    EXPECT_EQ(forced->vm().status(), vm::v1::VM_STATUS_STOPPED);
    // A stopped VM refuses another stop with the same precondition code.
    EXPECT_EQ(codeOf(stop(vm.id(), false)), "failed_precondition");

    auto started = start(vm.id());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->vm().status(), vm::v1::VM_STATUS_STARTING);
    // One second short of the delay the VM still reports starting; at exactly 30 seconds it
    // reports running, so the boundary is inclusive.
    now += 29;
    EXPECT_EQ(get(vm.id()).status(), vm::v1::VM_STATUS_STARTING);
    now += 1;
    EXPECT_EQ(get(vm.id()).status(), vm::v1::VM_STATUS_RUNNING);

    // Restart on a running VM answers with STARTING at once, not a stopping state.
    vm::v1::RestartVMRequest restart;
    restart.set_id(vm.id());
    auto restarted = vms().RestartVM(ann, restart);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->vm().status(), vm::v1::VM_STATUS_STARTING);
}

// After 31 seconds the VM is due to run; a plain get reports RUNNING while the stored row still
// holds CREATING, and only a get with sync updates the row.
TEST_F(VMServiceTest, SyncWritesTheComputedStatusBack) {
    vm::v1::VM vm = create("dev");
    now += 31;
    auto state = [&] {
        auto row = platform->store().queryOne("SELECT state FROM vms WHERE id = ?", {vm.id()});
        // Yields -1 when the row is missing, a value no status uses, so a lost row cannot pass as
        // a real state.
        return row && *row ? (**row).integer(0) : -1;
    };
    EXPECT_EQ(get(vm.id(), false).status(), vm::v1::VM_STATUS_RUNNING);
    EXPECT_EQ(state(), vm::v1::VM_STATUS_CREATING);
    EXPECT_EQ(get(vm.id(), true).status(), vm::v1::VM_STATUS_RUNNING);
    EXPECT_EQ(state(), vm::v1::VM_STATUS_RUNNING);
}

TEST_F(VMServiceTest, AccessGivesDirectoryStatusAndKeysToTheOwnerOnly) {
    auto req = request("dev");
    // Two copies of the key joined by a CRLF and a blank line; access later returns exactly two
    // keys, so the CR and the empty line are dropped and duplicates are kept.
    req.set_ssh_public_key(std::string(kKey) + "\r\n\n" + kKey);
    auto created = vms().CreateVM(ann, req);
    ASSERT_TRUE(created) << created.error().message();
    const std::string id = created->vm().id();

    auto a = vms().access(identity(ann), id);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->directory, (root / "vms" / id).string());
    EXPECT_TRUE(fs::is_directory(a->directory));
    // The VM directory is created with owner-only permissions and no access for group or others.
    EXPECT_EQ(fs::status(a->directory).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(a->status, vm::v1::VM_STATUS_CREATING);
    EXPECT_EQ(a->username, "admin");
    EXPECT_EQ(a->sshKeys, (std::vector<std::string>{kKey, kKey}));

    // For another user the VM answers not_found on access, get and delete, the same code as for a
    // VM that does not exist.
    EXPECT_EQ(codeOf(vms().access(identity(bob), id)), "not_found");
    vm::v1::GetVMRequest get;
    get.set_id(id);
    EXPECT_EQ(codeOf(vms().GetVM(bob, get)), "not_found");

    vm::v1::DeleteVMRequest del;
    del.set_id(id);
    EXPECT_EQ(codeOf(vms().DeleteVM(bob, del)), "not_found");
    ASSERT_TRUE(vms().DeleteVM(ann, del));
    // Deleting the VM also removes its directory, and access afterwards fails with not_found.
    EXPECT_FALSE(fs::exists(a->directory));
    EXPECT_EQ(codeOf(vms().access(identity(ann), id)), "not_found");
}

// Table of one-field changes to the baseline request, each with the error code the service must
// answer.
TEST_F(VMServiceTest, RefusesBadCreateRequests) {
    struct Case {
        const char* what;
        std::function<void(vm::v1::CreateVMRequest&)> change;
        const char* code;
    };
    const Case cases[] = {
        {"upper-case name", [](auto& r) { r.set_name("Dev"); }, "invalid_argument"},
        {"name with a slash", [](auto& r) { r.set_name("a/b"); }, "invalid_argument"},
        {"no OS", [](auto& r) { r.set_os_type(vm::v1::OS_TYPE_UNSPECIFIED); }, "invalid_argument"},
        {"no password", [](auto& r) { r.set_password(""); }, "invalid_argument"},
        {"user that reads as an option", [](auto& r) { r.set_username("-oProxyCommand=x"); },
         "invalid_argument"},
        {"no CPU", [](auto& r) { r.mutable_resources()->set_cpu_cores(0); }, "invalid_argument"},
        {"key with options",
         [](auto& r) { r.set_ssh_public_key(std::string("command=\"sh\" ") + kKey); },
         "invalid_argument"},
        {"key that is not one", [](auto& r) { r.set_ssh_public_key("hello world"); },
         "invalid_argument"},
        {"someone else's project", [](auto& r) { r.set_project_id("nope"); }, "not_found"},
    };
    // Every case starts again from a fresh baseline, so changes never accumulate across cases.
    for (const auto& c : cases) {
        auto req = request("dev");
        c.change(req);
        EXPECT_EQ(codeOf(vms().CreateVM(ann, req)), c.code) << c.what;
    }
    // Only after every refusal is the name taken: a second "dev" in the same project already
    // exists, the same name in the other project is accepted, and bob cannot create in ann's
    // project.
    create("dev");
    EXPECT_EQ(codeOf(vms().CreateVM(ann, request("dev"))), "already_exists");
    auto elsewhere = request("dev");
    elsewhere.set_project_id(otherProject);
    EXPECT_TRUE(vms().CreateVM(ann, elsewhere));                           // names are per project
    EXPECT_EQ(codeOf(vms().CreateVM(bob, request("bobs"))), "not_found");  // ann's project
}

// Three VMs across two projects: an unfiltered list returns all three with a matching total, a
// project filter returns its two in the order a, b, and bob sees none.
TEST_F(VMServiceTest, ListsPerOwnerAndProjectAndCountsInProjects) {
    create("a");
    create("b");
    auto elsewhere = request("c");
    elsewhere.set_project_id(otherProject);
    ASSERT_TRUE(vms().CreateVM(ann, elsewhere));

    vm::v1::ListVMsRequest all;
    auto everything = vms().ListVMs(ann, all);
    ASSERT_TRUE(everything);
    EXPECT_EQ(everything->vms_size(), 3);
    EXPECT_EQ(everything->total(), 3);
    vm::v1::ListVMsRequest one;
    one.set_project_id(project);
    auto inProject = vms().ListVMs(ann, one);
    ASSERT_TRUE(inProject);
    ASSERT_EQ(inProject->vms_size(), 2);
    EXPECT_EQ(inProject->vms(0).name(), "a");
    EXPECT_EQ(inProject->vms(1).name(), "b");
    auto bobs = vms().ListVMs(bob, all);
    ASSERT_TRUE(bobs);
    EXPECT_EQ(bobs->vms_size(), 0);
    EXPECT_EQ(*vms().countInProject(project), 2);
}

// Exposing port 8080 gives the hostname "8080-" plus the first eight characters of the VM id plus
// ".vms.localhost", and the URL is that hostname over http.
TEST_F(VMServiceTest, PortsAreExposedOnceAndListedInOrder) {
    vm::v1::VM vm = create("dev");
    auto expose = [&](int32_t port, const std::string& name) {
        vm::v1::ExposePortRequest req;
        req.set_id(vm.id());
        req.set_port(port);
        req.set_name(name);
        return vms().ExposePort(ann, req);
    };
    auto web = expose(8080, "web");
    ASSERT_TRUE(web) << web.error().message();
    EXPECT_EQ(web->hostname(), "8080-" + vm.id().substr(0, 8) + ".vms.localhost");
    EXPECT_EQ(web->url(), "http://" + web->hostname());
    // An empty port name is accepted, a second exposure of one port is already_exists, and 0 and
    // 65536 fall outside the range of valid ports.
    ASSERT_TRUE(expose(22, ""));
    EXPECT_EQ(codeOf(expose(8080, "again")), "already_exists");
    EXPECT_EQ(codeOf(expose(0, "")), "invalid_argument");
    EXPECT_EQ(codeOf(expose(65536, "")), "invalid_argument");

    vm::v1::ListExposedPortsRequest list;
    list.set_id(vm.id());
    auto ports = vms().ListExposedPorts(ann, list);
    ASSERT_TRUE(ports);
    ASSERT_EQ(ports->ports_size(), 2);
    // Port 22 is listed before 8080 although it was exposed later, so the list is ordered by port
    // number.
    EXPECT_EQ(ports->ports(0).port(), 22);
    EXPECT_EQ(ports->ports(1).name(), "web");
    EXPECT_EQ(get(vm.id()).exposed_ports_size(), 2);

    vm::v1::UnexposePortRequest un;
    un.set_id(vm.id());
    un.set_port(8080);
    EXPECT_TRUE(vms().UnexposePort(ann, un));
    // A second unexpose of the same port answers not_found, and so does another user's attempt.
    EXPECT_EQ(codeOf(vms().UnexposePort(ann, un)), "not_found");
    EXPECT_EQ(codeOf(vms().UnexposePort(bob, un)), "not_found");
}

// --- Networks --------------------------------------------------------------------------------

class NetworkServiceTest : public PlatformTest {
  protected:
    NetworkService& networks() { return platform->networks(); }

    // Bridge networks in the caller's main project; IPAM is touched only when a subnet is given,
    // so the default request leaves subnet choice to the service.
    network::v1::CreateNetworkRequest request(const std::string& name,
                                              const std::string& subnet = "") {
        network::v1::CreateNetworkRequest req;
        req.set_project_id(project);
        req.set_name(name);
        req.set_network_type(network::v1::NETWORK_TYPE_BRIDGE);
        if (!subnet.empty()) req.mutable_ipam()->set_subnet(subnet);
        return req;
    }
};

// Each case creates a network named net0, net1 and so on, in order; only net0 is read back
// afterwards.
TEST_F(NetworkServiceTest, ChecksAddressManagement) {
    struct Case {
        const char* subnet;
        const char* gateway;
        const char* start;
        const char* end;
        const char* code;
    };
    const Case cases[] = {
        {"10.1.0.0/24", "", "", "", "ok"},
        {"10.1.1.0/24", "10.1.1.254", "10.1.1.10", "10.1.1.20", "ok"},
        {"fd00:1::/64", "", "", "", "ok"},
        {"10.1.2.0", "", "", "", "invalid_argument"},     // no prefix
        {"10.1.2.0/33", "", "", "", "invalid_argument"},  // prefix too long for IPv4
        {"10.1.2.0/31", "", "", "", "invalid_argument"},  // no room for hosts
        {"10.1.2.1/24", "", "", "", "invalid_argument"},  // host bits set
        {"10.1.2.0/24x", "", "", "", "invalid_argument"},
        {"10.1.2.0/24", "10.1.3.1", "", "", "invalid_argument"},            // gateway outside
        {"10.1.2.0/24", "10.1.2.255", "", "", "invalid_argument"},          // broadcast
        {"10.1.2.0/24", "", "10.1.2.20", "10.1.2.10", "invalid_argument"},  // range reversed
        {"10.1.2.0/24", "", "", "10.1.2.10", "invalid_argument"},           // end without start
    };
    int n = 0;
    for (const auto& c : cases) {
        auto req = request("net" + std::to_string(n++), c.subnet);
        req.mutable_ipam()->set_gateway(c.gateway);
        req.mutable_ipam()->set_range_start(c.start);
        req.mutable_ipam()->set_range_end(c.end);
        EXPECT_EQ(codeOf(networks().CreateNetwork(ann, req)), c.code) << c.subnet;
    }
    network::v1::GetNetworkRequest get;
    get.set_name("net0");
    auto net = networks().GetNetwork(ann, get);
    ASSERT_TRUE(net) << net.error().message();
    EXPECT_EQ(net->network().ipam().gateway(), "10.1.0.1");  // first host when not given
    EXPECT_EQ(net->network().ipam().range_start(), "");
}

TEST_F(NetworkServiceTest, BridgesWithoutSubnetGetAFreeOne) {
    ASSERT_TRUE(networks().CreateNetwork(ann, request("taken", "10.100.0.0/24")));
    auto made = networks().CreateNetwork(ann, request("auto"));
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(made->network().has_ipam());
    EXPECT_EQ(made->network().ipam().subnet(), "10.100.1.0/24");
    EXPECT_EQ(made->network().ipam().gateway(), "10.100.1.1");
    EXPECT_FALSE(made->network().isolated());
    EXPECT_EQ(*networks().countInProject(project), 2);
}

// A macvlan network is refused for an ordinary user; once the user is made admin by writing the
// role straight to the store, it still needs a master interface and gets no IPAM, while a bridge
// may not name one.
TEST_F(NetworkServiceTest, LanNetworksAreForAdministratorsWithAMasterInterface) {
    auto req = request("lan");
    req.set_network_type(network::v1::NETWORK_TYPE_MACVLAN);
    req.set_master_interface("eno1");
    EXPECT_EQ(codeOf(networks().CreateNetwork(ann, req)), "permission_denied");
    ASSERT_TRUE(
        platform->store().exec("UPDATE users SET role = 'admin' WHERE id = ?", {ann.userID}));
    req.set_master_interface("");
    EXPECT_EQ(codeOf(networks().CreateNetwork(ann, req)), "invalid_argument");
    req.set_master_interface("eno1");
    auto made = networks().CreateNetwork(ann, req);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_FALSE(made->network().has_ipam());  // addresses come from the LAN
    auto bridge = request("br");
    bridge.set_master_interface("eno1");
    EXPECT_EQ(codeOf(networks().CreateNetwork(ann, bridge)), "invalid_argument");
}

// A bare name resolves while it is unique among the caller's networks; once the same name exists
// in the other project the lookup is ambiguous and needs the namespace, and after one copy is
// deleted the bare name resolves again.
TEST_F(NetworkServiceTest, NamesResolveAcrossNamespacesOnlyWhenUnambiguous) {
    auto inOther = request("shared");
    inOther.set_project_id(otherProject);
    auto first = networks().CreateNetwork(ann, request("shared"));
    ASSERT_TRUE(first);
    network::v1::GetNetworkRequest get;
    get.set_name("shared");
    EXPECT_TRUE(networks().GetNetwork(ann, get));
    EXPECT_EQ(codeOf(networks().GetNetwork(bob, get)), "not_found");
    ASSERT_TRUE(networks().CreateNetwork(ann, inOther));
    EXPECT_EQ(codeOf(networks().GetNetwork(ann, get)), "failed_precondition");
    get.set_namespace_(first->network().namespace_());
    EXPECT_TRUE(networks().GetNetwork(ann, get));
    // The name is still taken within the first project, so a second create there reports
    // already_exists.
    EXPECT_EQ(codeOf(networks().CreateNetwork(ann, request("shared"))), "already_exists");

    network::v1::ListNetworksRequest list;
    list.set_namespace_(first->network().namespace_());
    auto listed = networks().ListNetworks(ann, list);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->networks_size(), 1);

    network::v1::DeleteNetworkRequest del;
    del.set_name("shared");
    del.set_namespace_(first->network().namespace_());
    EXPECT_EQ(codeOf(networks().DeleteNetwork(bob, del)), "not_found");
    EXPECT_TRUE(networks().DeleteNetwork(ann, del));
    get.clear_namespace_();
    EXPECT_TRUE(networks().GetNetwork(ann, get));  // only one left
}

// An update that leaves the description unset keeps "first", while an explicitly empty description
// clears it, so the service tells an unset field from an empty one.
TEST_F(NetworkServiceTest, UpdateChangesTheDescriptionOnlyWhenGiven) {
    auto req = request("dev");
    req.set_description("first");
    ASSERT_TRUE(networks().CreateNetwork(ann, req));
    network::v1::UpdateNetworkRequest up;
    up.set_name("dev");
    auto same = networks().UpdateNetwork(ann, up);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->network().description(), "first");
    up.set_description("");
    auto cleared = networks().UpdateNetwork(ann, up);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->network().description(), "");
}

TEST(Subnet, HostAddresses) {
    auto v4 = parseSubnet("192.168.4.0/22");
    ASSERT_TRUE(v4);
    EXPECT_EQ(formatIPAddress(v4->firstHost()), "192.168.4.1");
    EXPECT_EQ(formatIPAddress(v4->lastHost()), "192.168.7.254");
    EXPECT_TRUE(v4->contains(*parseIPAddress("192.168.7.255")));
    EXPECT_FALSE(v4->contains(*parseIPAddress("192.168.8.0")));
    EXPECT_FALSE(v4->contains(*parseIPAddress("::1")));
    // A /120 leaves 8 host bits, and the last host is fd00::ff with no broadcast address held
    // back.
    auto v6 = parseSubnet("fd00::/120");
    ASSERT_TRUE(v6);
    EXPECT_EQ(formatIPAddress(v6->lastHost()), "fd00::ff");
    // The host-bits error names the network address the input should have been.
    EXPECT_EQ(parseSubnet("10.0.0.1/8").error().message(),
              "subnet 10.0.0.1/8 has host bits set (the network is 10.0.0.0/8)");
}

}  // namespace
}  // namespace vesk::emulator
