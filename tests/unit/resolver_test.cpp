// Name-or-ID resolution: the shared algorithm over a fake listing, then each resource kind's
// listing call as it goes over the wire to an in-process server.
#include <gtest/gtest.h>

#include <sstream>

#include "container/v1/service.connect.h"
#include "database/v1/service.connect.h"
#include "emulator/connect_endpoint.h"
#include "emulator/http_server.h"
#include "emulator/test_hooks.h"
#include "internal/cmd/resolver.h"
#include "project/v1/service.connect.h"
#include "vm/v1/service.connect.h"
#include "workspace/v1/service.connect.h"

namespace vesk::cmd {
namespace {

const std::vector<NamedResource> kListed = {
    {"web", "ab12cd34-1111-4111-8111-111111111111"},
    {"API", "ab12ffff-2222-4222-8222-222222222222"},
    {"ab12", "cd000000-3333-4333-8333-333333333333"},  // a name that is a prefix of earlier IDs
    {"Web", "ef000000-4444-4444-8444-444444444444"},   // the first "web" again, in other case
    {"Café", "0f000000-5555-4555-8555-555555555555"},
};

TEST(ResolveNameOrID, Rules) {
    struct Case {
        std::string arg;
        std::string want;  // the ID, or the error message
        int listings;
    };
    const std::vector<Case> cases = {
        // ID-shaped arguments are taken as they are, listed or not, in either case.
        {"AB12CD34-1111-4111-8111-111111111111", "AB12CD34-1111-4111-8111-111111111111", 0},
        {"99999999-aaaa-4bbb-8ccc-dddddddddddd", "99999999-aaaa-4bbb-8ccc-dddddddddddd", 0},
        // Almost ID-shaped: a hyphen missing, a letter beyond f, one byte too many.
        {"ab12cd34x1111-4111-8111-111111111111",
         "project not found: ab12cd34x1111-4111-8111-111111111111", 1},
        {"ab12cd34-1111-4111-8111-11111111111g",
         "project not found: ab12cd34-1111-4111-8111-11111111111g", 1},
        {"ab12cd34-1111-4111-8111-1111111111111",
         "project not found: ab12cd34-1111-4111-8111-1111111111111", 1},
        // Names match in any letter case; of two equal names the first listed wins.
        {"WEB", kListed[0].id, 1},
        {"api", kListed[1].id, 1},
        {"CAFÉ", kListed[4].id, 1},
        // A name match wins over an ID prefix that comes earlier in the list.
        {"ab12", kListed[2].id, 1},
        // ID prefixes: the first listed ID that starts with the argument, compared as typed.
        {"ab12c", kListed[0].id, 1},
        {"ab12f", kListed[1].id, 1},
        {"ab", kListed[0].id, 1},
        {"AB12C", "project not found: AB12C", 1},
        {"nope", "project not found: nope", 1},
        // Nothing to look for: no listing at all.
        {"", "project not found: ", 0},
    };
    const ResourceMessages messages{"failed to list projects", "project not found"};
    for (const auto& c : cases) {
        int listings = 0;
        auto got = resolveNameOrID(c.arg, messages, [&]() -> Result<std::vector<NamedResource>> {
            ++listings;
            return kListed;
        });
        EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.arg;
        EXPECT_EQ(listings, c.listings) << c.arg;
    }
}

TEST(ResolveNameOrID, ListingFailureWrapsTheCause) {
    auto got = resolveNameOrID("web", {"failed to list VMs", "VM not found"}, [] {
        return Result<std::vector<NamedResource>>(fail("unavailable: down"));
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "failed to list VMs: unavailable: down");
}

// A message that is just its bytes: the server below records requests and answers with
// prepared replies whatever their type.
struct Blob {
    std::string bytes;
    bool ParseFromArray(const void* data, int size) {
        bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
        return true;
    }
    std::string SerializeAsString() const { return bytes; }
    std::string GetTypeName() const { return "test.Blob"; }
};

class AnyCaller : public emulator::Authenticator {
  public:
    bool isPublic(std::string_view) const override { return true; }
    Result<emulator::Identity> authenticate(const net::Headers&) override { return {}; }
};

constexpr const char* kWebID = "0a0b0c0d-1111-4111-8111-111111111111";

template <typename Reply, typename Add>
std::string replyWithWeb(Add add) {
    Reply reply;
    auto* item = add(reply);
    item->set_name("Web");
    item->set_id(kWebID);
    return reply.SerializeAsString();
}

struct Kind {
    std::string procedure;
    Result<std::string> (*resolve)(App&, const std::string&);
    std::string reply;          // lists one resource named "Web"
    std::string scopedRequest;  // the request's bytes with active project "p-1"
    std::string listFailure;
    std::string notFound;
};

std::vector<Kind> kinds() {
    using namespace std::string_literals;
    return {
        {"/project.v1.ProjectService/ListProjects", resolveProject,
         replyWithWeb<project::v1::ListProjectsResponse>(
             [](auto& r) { return r.add_projects()->mutable_project(); }),
         "", "failed to list projects", "project not found"},
        {"/workspace.v1.WorkspaceService/ListWorkspaces", resolveWorkspace,
         replyWithWeb<workspace::v1::ListWorkspacesResponse>(
             [](auto& r) { return r.add_workspaces(); }),
         "\x12\x03p-1"s, "failed to list workspaces", "workspace not found"},
        {"/container.v1.ContainerService/ListContainers", resolveContainer,
         replyWithWeb<container::v1::ListContainersResponse>(
             [](auto& r) { return r.add_containers(); }),
         "\x0a\x03p-1"s, "failed to list containers", "container not found"},
        {"/vm.v1.VMService/ListVMs", resolveVM,
         replyWithWeb<vm::v1::ListVMsResponse>([](auto& r) { return r.add_vms(); }), "\x0a\x03p-1"s,
         "failed to list VMs", "VM not found"},
        // The database kinds carry the project inside `filter` (field 1).
        {"/database.v1.DatabaseService/ListPostgres", resolvePostgres,
         replyWithWeb<database::v1::ListPostgresResponse>(
             [](auto& r) { return r.add_databases(); }),
         "\x0a\x05\x0a\x03p-1"s, "failed to list PostgreSQL databases",
         "PostgreSQL database not found"},
        {"/database.v1.DatabaseService/ListRedis", resolveRedis,
         replyWithWeb<database::v1::ListRedisResponse>([](auto& r) { return r.add_databases(); }),
         "\x0a\x05\x0a\x03p-1"s, "failed to list Redis databases", "redis database not found"},
        {"/database.v1.DatabaseService/ListVectorDB", resolveVectorDB,
         replyWithWeb<database::v1::ListVectorDBResponse>(
             [](auto& r) { return r.add_databases(); }),
         "\x0a\x05\x0a\x03p-1"s, "failed to list vector databases", "vector database not found"},
    };
}

class ResolverRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& k : kinds())
            router.addUnary<Blob, Blob>(k.procedure,
                                        [reply = k.reply](connect::CallContext&, const Blob&) {
                                            return Result<Blob>(Blob{reply});
                                        });
        server = std::make_unique<emulator::HttpServer>(emulator::HttpServerOptions{});
        hooks.mount(*server);
        server->route("/", emulator::connectHandler(router, auth, &hooks));
        auto port = server->start();
        ASSERT_TRUE(port) << port.error().message();

        app.cfg = config::Config::defaults();
        auto& s = app.cfg->Services;
        for (std::string* url : {&s.Project, &s.Workspace, &s.Container, &s.VM, &s.Database})
            *url = server->baseURL();
        app.cfg->Auth.APIKey = "test-key";
    }
    void TearDown() override { server->stop(); }

    std::vector<emulator::JournalEntry> calls() {
        auto j = hooks.journal();
        hooks.clearJournal();
        return j;
    }

    connect::Router router;
    AnyCaller auth;
    emulator::TestHooks hooks;
    std::unique_ptr<emulator::HttpServer> server;
    std::ostringstream out, err;
    std::istringstream in;
    App app{out, err, in, [](const std::string&) { return std::optional<std::string>(); }};
};

TEST_F(ResolverRequests, OneListingWithOnlyTheProjectScope) {
    for (const auto& k : kinds()) {
        SCOPED_TRACE(k.procedure);
        // Without an active project the request is empty: no scope, no filter, no paging.
        app.cfg->ActiveProject.clear();
        auto id = k.resolve(app, "WEB");
        EXPECT_EQ(id ? *id : id.error().message(), kWebID);
        auto c = calls();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].procedure, k.procedure);
        EXPECT_EQ(c[0].message, "");

        // With one, only the project goes out (projects themselves are never scoped).
        app.cfg->ActiveProject = "p-1";
        id = k.resolve(app, "0a0b");
        EXPECT_EQ(id ? *id : id.error().message(), kWebID);
        c = calls();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].message, k.scopedRequest);

        id = k.resolve(app, "nope");
        EXPECT_EQ(id ? *id : id.error().message(), k.notFound + ": nope");
        calls();

        auto fault = emulator::parseFault(R"({"procedure": ")" + k.procedure +
                                          R"(", "code": "unavailable", "message": "down"})");
        ASSERT_TRUE(fault);
        hooks.addFault(*fault);
        id = k.resolve(app, "web");
        EXPECT_EQ(id ? *id : id.error().message(), k.listFailure + ": unavailable: down");
        calls();
    }
}

}  // namespace
}  // namespace vesk::cmd
