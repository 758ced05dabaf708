// The network commands against the emulator: fields that are sent only when given, the type
// words, the list and detail layouts, and the delete confirmation.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "network/v1/service.pb.h"
#include "platform_fixture.h"

namespace vesk::test {
namespace {

namespace pb = ::network::v1;

// The procedure paths under which the emulator's journal records requests; calls(), fakeReply()
// and addFault() all look calls up by these exact strings, so a renamed RPC must be changed here.
constexpr const char* kCreate = "/network.v1.NetworkService/CreateNetwork";
constexpr const char* kGet = "/network.v1.NetworkService/GetNetwork";
constexpr const char* kList = "/network.v1.NetworkService/ListNetworks";
constexpr const char* kUpdate = "/network.v1.NetworkService/UpdateNetwork";
constexpr const char* kDelete = "/network.v1.NetworkService/DeleteNetwork";

// Each test starts with a new project "web" made active. It also starts with an emptied journal,
// so every count and index taken from calls() covers only the test's own commands.
class NetworkCommands : public PlatformFixture {
  protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        if (HasFatalFailure()) return;
        project = createProject("web");
        setActiveProject(project.id());
        // Cleared after project setup so that the createProject and setActiveProject requests do
        // not show up in calls().
        emu->clearJournal();
    }

    // The request the last create sent.
    std::string lastCreate() {
        // Empty when no create was sent, which never equals a serialized request that has a name
        // set. Comparing serialized bytes rather than fields tells a field sent with its default
        // value, such as isolated=false, apart from one never set.
        auto sent = calls(kCreate);
        return sent.empty() ? "" : sent.back().message;
    }

    // The smallest request a plain `network create NAME` sends: the active project's id, the name
    // and the bridge type. Each case below only adds to it.
    pb::CreateNetworkRequest base(const std::string& name) {
        pb::CreateNetworkRequest r;
        r.set_project_id(project.id());
        r.set_name(name);
        r.set_network_type(pb::NETWORK_TYPE_BRIDGE);
        return r;
    }

    project::v1::Project project;
};

TEST_F(NetworkCommands, CreateSendsOnlyWhatWasGiven) {
    auto r = vesk({"network", "create", "my-net"});
    ASSERT_EQ(r.status, 0) << r.err;
    // No ipam, no isolated, nothing empty written.
    EXPECT_EQ(lastCreate(), base("my-net").SerializeAsString());
    EXPECT_EQ(withoutSpinner(r.out), fmt::format("\u2713 Network created: my-net\n"
                                                 "Namespace: {}\n"
                                                 "Type: bridge\n"
                                                 "Subnet: 10.100.0.0/24\n"
                                                 "Gateway: 10.100.0.1\n",
                                                 project.namespace_()));

    // A case pairs the flags after the name with an edit that turns base(name) into the request
    // those flags must produce.
    struct Case {
        std::vector<std::string> flags;
        std::function<void(pb::CreateNetworkRequest&)> want;
    };
    const Case cases[] = {
        // A gateway without a subnet goes nowhere.
        {{"--gateway", "10.9.0.1", "--range-start", "10.9.0.5"}, [](auto&) {}},
        {{"--isolated=false"}, [](auto& r) { r.set_isolated(false); }},
        {{"--isolated"}, [](auto& r) { r.set_isolated(true); }},
        {{"--type", "bridgee", "-d", "lab net"}, [](auto& r) { r.set_description("lab net"); }},
        {{"--subnet", "10.5.0.0/16", "--range-start", "10.5.1.0", "--range-end", "10.5.1.255",
          "--gateway", "10.5.0.1"},
         [](auto& r) {
             auto* ipam = r.mutable_ipam();
             ipam->set_subnet("10.5.0.0/16");
             ipam->set_range_start("10.5.1.0");
             ipam->set_range_end("10.5.1.255");
             ipam->set_gateway("10.5.0.1");
         }},
        {{"--subnet", "10.6.0.0/24"}, [](auto& r) { r.mutable_ipam()->set_subnet("10.6.0.0/24"); }},
    };
    // A counter gives every case its own name, net0 to net5, so no create collides with an earlier
    // one; the first flag labels any failure.
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "net" + std::to_string(n++);
        std::vector<std::string> args = {"network", "create", name};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        r = vesk(args);
        EXPECT_EQ(r.status, 0) << c.flags[0] << ": " << r.err;
        auto want = base(name);
        c.want(want);
        EXPECT_EQ(lastCreate(), want.SerializeAsString()) << c.flags[0];
    }
}

TEST_F(NetworkCommands, LanTypesGoOutAndTheRefusalComesBack) {
    // The type word is given in upper case and still becomes NETWORK_TYPE_MACVLAN. The request
    // goes out in full, and the emulator's permission_denied refusal is what fails the command
    // with status 1.
    auto r = vesk({"net", "create", "lan", "--type", "MACVLAN", "--master", "eno1"});
    EXPECT_EQ(r.status, 1);
    auto want = base("lan");
    want.set_network_type(pb::NETWORK_TYPE_MACVLAN);
    want.set_master_interface("eno1");
    EXPECT_EQ(lastCreate(), want.SerializeAsString());
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to create network: permission_denied: macvlan networks can only be "
              "created by administrators");
    // The carriage return followed by erase-to-end-of-line clears the spinner's line, so the error
    // is not printed after a half-drawn spinner.
    EXPECT_TRUE(r.out.ends_with("\r\033[K")) << "the spinner is gone before the error";

    // With no active project, the command fails with the hint to select one instead of a platform
    // error.
    setActiveProject("");
    r = vesk({"network", "create", "x"});
    EXPECT_EQ(lastErrorLine(r), "Error: no project selected. Run 'vesk project select <id>' first");
}

TEST_F(NetworkCommands, ANameThatIsNotUTF8GetsThePlatformsRefusalAlone) {
    // The literal is split because \x takes every hex digit that follows it; written as one
    // string, "\xffb" would be a single escape and the 'b' would be lost.
    auto r = vesk({"network", "create",
                   "a\xff"
                   "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: failed to create network: invalid_argument: ")) << r.err;
    // Only the platform's invalid_argument message may reach standard error, without protobuf
    // library logging mixed in.
    EXPECT_EQ(r.err.find("libprotobuf"), std::string::npos) << r.err;
}

TEST_F(NetworkCommands, CreateShowsNoAddressesWithoutIPAM) {
    pb::CreateNetworkResponse reply;
    reply.mutable_network()->set_name("lan");
    reply.mutable_network()->set_namespace_("ns");
    reply.mutable_network()->set_network_type(pb::NETWORK_TYPE_IPVLAN);
    // fakeReply makes the emulator return this CreateNetworkResponse for the next create, giving a
    // network with no ipam block.
    fakeReply(kCreate, reply);
    auto r = vesk({"network", "create", "lan"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(withoutSpinner(r.out), "\u2713 Network created: lan\nNamespace: ns\nType: ipvlan\n");
}

TEST_F(NetworkCommands, ListIgnoresTheProjectAndMarksMissingAddresses) {
    auto r = vesk({"network", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2139 No networks found\n");
    // JSON output with no rows still prints the informational line rather than an empty document.
    r = vesk({"network", "ls", "-o", "json"});
    EXPECT_EQ(r.out, "\u2139 No networks found\n");
    ASSERT_EQ(calls(kList).size(), 2u);
    // An empty message means ListNetworks went out with no fields set, so the active project does
    // not narrow the list.
    EXPECT_EQ(calls(kList)[0].message, "");  // the active project is not sent

    ASSERT_EQ(vesk({"network", "create", "a", "--isolated"}).status, 0);
    ASSERT_EQ(vesk({"network", "create", "b", "--subnet", "10.7.0.0/24"}).status, 0);
    r = vesk({"network", "list", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(
        doc.at("Headers").get<std::vector<std::string>>(),
        (std::vector<std::string>{"NAME", "NAMESPACE", "TYPE", "SUBNET", "GATEWAY", "ISOLATED"}));
    const std::string ns = project.namespace_();
    EXPECT_EQ(doc.at("Rows").get<std::vector<std::vector<std::string>>>(),
              (std::vector<std::vector<std::string>>{
                  {"a", ns, "bridge", "10.100.0.0/24", "10.100.0.1", "yes"},
                  {"b", ns, "bridge", "10.7.0.0/24", "10.7.0.1", "no"}}));

    r = vesk({"network", "list", "--namespace", "elsewhere"});
    EXPECT_EQ(r.out, "\u2139 No networks found\n");
    pb::ListNetworksRequest filtered;
    filtered.set_namespace_("elsewhere");
    // --namespace is the only thing that fills the list request.
    EXPECT_EQ(calls(kList).back().message, filtered.SerializeAsString());

    // A network without address management shows dashes.
    pb::ListNetworksResponse reply;
    // "lan" has no ipam at all and shows dashes. "e" has an ipam present but empty, from
    // mutable_ipam() with nothing set, and shows empty cells. An unset type prints as
    // "unspecified".
    auto* lan = reply.add_networks();
    lan->set_name("lan");
    lan->set_namespace_("ns");
    lan->set_network_type(pb::NETWORK_TYPE_MACVLAN);
    auto* empty = reply.add_networks();
    empty->set_name("e");
    empty->mutable_ipam();
    fakeReply(kList, reply);
    r = vesk({"network", "list", "-o", "json"});
    doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc.at("Rows").get<std::vector<std::vector<std::string>>>(),
              (std::vector<std::vector<std::string>>{{"lan", "ns", "macvlan", "-", "-", "no"},
                                                     {"e", "", "unspecified", "", "", "no"}}));
}

TEST_F(NetworkCommands, GetShowsRangeLinesOnlyWithARange) {
    ASSERT_EQ(vesk({"network", "create", "plain", "--subnet", "10.8.0.0/24"}).status, 0);
    auto r = vesk({"network", "get", "plain"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The format string doubles the braces in {{4}} so that fmt leaves a literal {4} quantifier
    // for the regex. The dots are escaped so that they match only dots.
    std::regex layout(
        fmt::format("plain\n"
                    "Namespace: {}\n"
                    "Type: bridge\n"
                    "Isolated: false\n"
                    "\n"
                    "IPAM Configuration\n"
                    "Subnet: 10\\.8\\.0\\.0/24\n"
                    "Gateway: 10\\.8\\.0\\.1\n"
                    "\n"
                    "Created: \\d{{4}}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n",
                    project.namespace_()));
    EXPECT_TRUE(std::regex_match(r.out, layout)) << r.out;
    pb::GetNetworkRequest want;
    want.set_name("plain");
    EXPECT_EQ(calls(kGet).back().message, want.SerializeAsString());

    ASSERT_EQ(vesk({"network", "create", "ranged", "--subnet", "10.9.0.0/24", "--range-start",
                    "10.9.0.100", "-d", "has a range", "--isolated"})
                  .status,
              0);
    r = vesk({"network", "get", "ranged", "--namespace", project.namespace_()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Isolated: true\nDescription: has a range\n\nIPAM Configuration\n"
                         "Subnet: 10.9.0.0/24\nGateway: 10.9.0.1\nRange Start: 10.9.0.100\n"
                         "Range End: 10.9.0.254\n\nCreated: "),
              std::string::npos)
        << r.out;

    pb::GetNetworkResponse lan;
    lan.mutable_network()->set_name("lan");
    lan.mutable_network()->set_master_interface("eno1");
    fakeReply(kGet, lan);
    // Even with -o json, get prints the text layout. A network with no ipam prints its master
    // interface instead of an IPAM block, and a zero creation time prints as the epoch.
    r = vesk({"network", "get", "lan", "-o", "json"});  // the same lines in every format
    EXPECT_EQ(r.out,
              "lan\nNamespace: \nType: unspecified\nIsolated: false\n\nMaster Interface: eno1\n"
              "Created: 1970-01-01 00:00:00\n");

    r = vesk({"network", "get", "nope"});
    EXPECT_EQ(lastErrorLine(r), "Error: failed to get network: not_found: network not found: nope");
}

TEST_F(NetworkCommands, DeleteAsksFirst) {
    ASSERT_EQ(vesk({"network", "create", "dev"}).status, 0);
    // "yes", "N" and an empty standard input, which reaches end of file at the prompt, all cancel;
    // only the "y" answer further down deletes. None of them sends a DeleteNetwork.
    for (const char* answer : {"yes\n", "N\n", ""}) {
        RunOptions o;
        o.stdinData = answer;
        auto r = vesk({"network", "delete", "dev"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Are you sure you want to delete network dev? [y/N] \u2139 Cancelled\n");
    }
    EXPECT_TRUE(calls(kDelete).empty());

    RunOptions o;
    o.stdinData = "y\n";
    // After the confirmation, the name and the given namespace are all the delete request carries.
    auto r = vesk({"network", "delete", "dev", "--namespace", project.namespace_()}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Are you sure you want to delete network dev? [y/N] \u2713 Network deleted: dev\n");
    pb::DeleteNetworkRequest want;
    want.set_name("dev");
    want.set_namespace_(project.namespace_());
    EXPECT_EQ(calls(kDelete).at(0).message, want.SerializeAsString());

    // -y skips the prompt. The network is already gone, so the platform's not_found comes back as
    // the error.
    r = vesk({"network", "delete", "dev", "-y"});
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to delete network: not_found: network not found: dev");
}

TEST_F(NetworkCommands, UpdateSendsTheDescriptionOnlyWhenGiven) {
    ASSERT_EQ(vesk({"network", "create", "dev", "-d", "first"}).status, 0);
    // With no flags, update sends only the name, so the stored description "first" is left alone.
    auto r = vesk({"network", "update", "dev"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 Network updated: dev\n");
    pb::UpdateNetworkRequest bare;
    bare.set_name("dev");
    EXPECT_EQ(calls(kUpdate).at(0).message, bare.SerializeAsString());

    // An empty --description= still sends field 3. Its tag byte 0x1a is 3*8+2 (field 3,
    // length-delimited), followed by the length 0, which clears the description, so get prints no
    // Description line.
    r = vesk({"network", "update", "dev", "--description="});
    ASSERT_EQ(r.status, 0) << r.err;
    // Field 3, present with no bytes: the description is cleared.
    EXPECT_EQ(calls(kUpdate).at(1).message, bare.SerializeAsString() + std::string("\x1a\x00", 2));
    r = vesk({"network", "get", "dev"});
    EXPECT_EQ(r.out.find("Description"), std::string::npos) << r.out;

    r = vesk({"network", "update", "dev", "-d", "second"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vesk({"network", "get", "dev"});
    EXPECT_NE(r.out.find("Description: second\n"), std::string::npos) << r.out;

    // A fault with a code and a message makes the emulator fail that procedure. The command prints
    // "failed to <action>: <code>: <message>".
    emu->addFault({{"procedure", kUpdate}, {"code", "unavailable"}, {"message", "down"}});
    r = vesk({"network", "update", "dev"});
    EXPECT_EQ(lastErrorLine(r), "Error: failed to update network: unavailable: down");
    emu->addFault({{"procedure", kList}, {"code", "unavailable"}, {"message", "down"}});
    r = vesk({"network", "list"});
    EXPECT_EQ(lastErrorLine(r), "Error: failed to list networks: unavailable: down");
}

}  // namespace
}  // namespace vesk::test
