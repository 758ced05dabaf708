// The emulator's database service called in-process, on the simulated vector databases so that
// no engine is needed: who sees what, the list filter and pages, "creating" until the
// provisioning delay has passed; and the words when the engines are missing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "emulator/platform_services.h"
#include "emulator/project_service.h"
#include "internal/connect/protocol.h"

namespace vesk::emulator {
namespace {

namespace pb = ::database::v1;

// Reduces an error to its connect code name, such as "not_found", so the tests check the code a
// client would get rather than the message text.
std::string codeOf(const Error& e) {
    return connect::codeName(connect::errorCode(e));
}

// Each test gets its own platform with a settable clock, two seeded users and two projects; both
// projects belong to ann and bob owns none, so bob's calls show what an outsider sees.
class DatabaseServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Settings s;
        s.fastPasswordHash = true;
        // A new database reads as creating until 30 s of this clock have passed since it was made;
        // tests cross that line by adding to `seconds`.
        s.provisioningDelay = std::chrono::seconds(30);
        // The clock reads `seconds` on every call, so writing the member moves time for the
        // service at once; it starts at 1,700,000,000 s after the epoch.
        s.clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
        };
        auto p = Platform::open(s);
        ASSERT_TRUE(p) << p.error().message();
        platform = std::move(*p);
        ASSERT_TRUE(
            platform->seedUsers({{"ann@example.com", "pw-ann"}, {"bob@example.com", "pw-bob"}}));
        ann = as("ann@example.com");
        bob = as("bob@example.com");
        auto a = createProject(platform->store(), platform->settings(), ann.userID, "a");
        auto b = createProject(platform->store(), platform->settings(), ann.userID, "b");
        ASSERT_TRUE(a && b);
        projectA = *a;
        projectB = *b;
    }

    // Uses EXPECT rather than ASSERT because it returns a value; an unknown email leaves the
    // context's user ID empty and the calling test goes on.
    connect::CallContext as(const std::string& email) {
        auto u = findUserByEmail(platform->store(), email);
        EXPECT_TRUE(u && *u) << email;
        connect::CallContext ctx;
        if (u && *u) ctx.userID = (**u).id;
        return ctx;
    }

    DatabaseService& db() { return platform->databases(); }

    Result<pb::CreateVectorDBResponse> create(connect::CallContext& ctx, const std::string& project,
                                              const std::string& name) {
        pb::CreateVectorDBRequest req;
        req.set_project_id(project);
        req.set_name(name);
        return db().CreateVectorDB(ctx, req);
    }

    // Keeps the response's order, so the list checks below also check that records come back in
    // creation order.
    std::vector<std::string> names(const pb::ListVectorDBResponse& r) {
        std::vector<std::string> out;
        for (const auto& d : r.databases())
            out.push_back(d.name());
        return out;
    }

    std::atomic<int64_t> seconds{1'700'000'000};
    std::unique_ptr<Platform> platform;
    connect::CallContext ann, bob;
    std::string projectA, projectB;
};

TEST_F(DatabaseServiceTest, RecordsBelongToTheirOwnerAndProject) {
    auto first = create(ann, projectA, "one");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->database().status(), pb::DATABASE_STATUS_CREATING);
    ASSERT_TRUE(create(ann, projectA, "two"));
    // The same name in projectB is accepted, while the repeat in projectA below is refused with
    // already_exists.
    ASSERT_TRUE(create(ann, projectB, "one"));  // names repeat across projects only
    auto again = create(ann, projectA, "one");
    ASSERT_FALSE(again);
    EXPECT_EQ(codeOf(again.error()), "already_exists");
    // Another user's project takes nothing.
    auto foreign = create(bob, projectA, "x");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(codeOf(foreign.error()), "not_found");

    pb::GetVectorDBRequest get;
    get.set_id(first->database().id());
    auto bobGets = db().GetVectorDB(bob, get);
    ASSERT_FALSE(bobGets);
    EXPECT_EQ(codeOf(bobGets.error()), "not_found");
    pb::DeleteVectorDBRequest del;
    del.set_id(first->database().id());
    EXPECT_FALSE(db().DeleteVectorDB(bob, del));
    pb::ListVectorDBRequest all;
    // An unfiltered list for bob is empty although ann's records exist.
    EXPECT_TRUE(names(*db().ListVectorDB(bob, all)).empty());

    // Status follows the provisioning delay, then start and stop.
    seconds += 30;
    // Created at t0 and read at t0 + 30, so a delay of exactly 30 s already counts as passed.
    EXPECT_EQ(db().GetVectorDB(ann, get)->database().status(), pb::DATABASE_STATUS_RUNNING);
    pb::StopVectorDBRequest stop;
    stop.set_id(get.id());
    EXPECT_EQ(db().StopVectorDB(ann, stop)->database().status(), pb::DATABASE_STATUS_STOPPED);
    ASSERT_TRUE(db().DeleteVectorDB(ann, del));
    EXPECT_FALSE(db().GetVectorDB(ann, get));
}

TEST_F(DatabaseServiceTest, ListFilterAndPages) {
    // Creation times are t0, t0 + 1 and t0 + 2 for a1 to a3, then t0 + 3 for b1.
    for (const char* n : {"a1", "a2", "a3"}) {
        ASSERT_TRUE(create(ann, projectA, n));
        seconds += 1;
    }
    ASSERT_TRUE(create(ann, projectB, "b1"));

    pb::ListVectorDBRequest req;
    EXPECT_EQ(names(*db().ListVectorDB(ann, req)),
              (std::vector<std::string>{"a1", "a2", "a3", "b1"}));
    req.mutable_filter()->set_project_id(projectB);
    EXPECT_EQ(names(*db().ListVectorDB(ann, req)), (std::vector<std::string>{"b1"}));

    req.mutable_filter()->set_project_id(projectA);
    // With a page size of 2 the first page holds a1 and a2, total_count still counts all 3
    // matches, and its token leads to a3; an empty token marks the last page.
    req.mutable_filter()->set_page_size(2);
    auto page = db().ListVectorDB(ann, req);
    EXPECT_EQ(names(*page), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(page->total_count(), 3);
    req.mutable_filter()->set_page_token(page->next_page_token());
    page = db().ListVectorDB(ann, req);
    EXPECT_EQ(names(*page), (std::vector<std::string>{"a3"}));
    EXPECT_TRUE(page->next_page_token().empty());

    // a1 has passed its delay, the later ones have not.
    seconds = 1'700'000'000 + 30;
    // At t0 + 30 a1 has had its 30 s, a2 only 29 and a3 28; b1 is also still creating, so this
    // filter without a project returns a1 alone.
    pb::ListVectorDBRequest running;
    running.mutable_filter()->add_statuses(pb::DATABASE_STATUS_RUNNING);
    EXPECT_EQ(names(*db().ListVectorDB(ann, running)), (std::vector<std::string>{"a1"}));

    // A page token the service never issued is refused with invalid_argument.
    req.mutable_filter()->set_page_token("x");
    auto bad = db().ListVectorDB(ann, req);
    ASSERT_FALSE(bad);
    EXPECT_EQ(codeOf(bad.error()), "invalid_argument");
}

TEST_F(DatabaseServiceTest, MissingEnginesAreNamed) {
    // PATH is put back before any assertion, since a failed ASSERT returns early and would
    // otherwise leave it broken for later tests.
    const char* path = std::getenv("PATH");
    std::string saved = path ? path : "";
    setenv("PATH", "/nonexistent", 1);
    auto pg = PostgresPrograms::find({"/nonexistent"});
    auto redis = findRedisServer();
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(pg);
    EXPECT_EQ(pg.error().message(),
              "PostgreSQL is not installed on the emulator's machine (initdb, postgres, pg_dump "
              "not found in /usr/lib/postgresql/15/bin or PATH)");
    ASSERT_FALSE(redis);
    EXPECT_EQ(redis.error().message(),
              "Redis is not installed on the emulator's machine (redis-server not found in PATH)");

    // Without a data directory an engine has nowhere to live.
    pb::CreateRedisRequest req;
    req.set_project_id(projectA);
    req.set_name("cache");
    // The refused create leaves no record behind, as the empty list that follows shows.
    auto r = db().CreateRedis(ann, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "failed_precondition");
    pb::ListRedisRequest list;
    EXPECT_EQ(db().ListRedis(ann, list)->databases_size(), 0);
}

}  // namespace
}  // namespace vesk::emulator
