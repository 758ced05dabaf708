// The redis commands against the emulator's real redis-server: what create sends, an
// instance's life checked with redis-cli and the credentials vesk shows, and the message when
// the machine has no Redis.
#include <gtest/gtest.h>

#include <regex>

#include "database/v1/service.pb.h"
#include "database_fixture.h"

namespace vesk::test {
namespace {

namespace pb = ::database::v1;

constexpr const char* kCreate = "/database.v1.DatabaseService/CreateRedis";
constexpr const char* kFlush = "/database.v1.DatabaseService/FlushRedis";
constexpr const char* kDelete = "/database.v1.DatabaseService/DeleteRedis";

class RedisCommands : public DatabaseFixture {
  protected:
    // redis-cli against the URL that `redis credentials --show-password` prints.
    RunResult cli(const std::string& url, const std::vector<std::string>& command) {
        std::vector<std::string> args = {"--no-auth-warning", "-u", url};
        args.insert(args.end(), command.begin(), command.end());
        return run("/usr/bin/redis-cli", args, home.path());
    }

    std::string connectionURL(const std::string& name) {
        auto r = vesk({"redis", "credentials", name, "--show-password"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n  (redis://\S+)\n)"))) << r.out;
        return m.empty() ? "" : m[1].str();
    }
};

TEST_F(RedisCommands, CreateSendsThePolicyMemoryAndPersistence) {
    struct Case {
        std::vector<std::string> flags;
        int memory;
        pb::RedisMaxmemoryPolicy policy;
        bool persistence;
    };
    const std::vector<Case> cases = {
        {{}, 256, pb::REDIS_MAXMEMORY_POLICY_ALLKEYS_LRU, true},
        {{"--maxmemory-policy", "VOLATILE-TTL"},
         256,
         pb::REDIS_MAXMEMORY_POLICY_VOLATILE_TTL,
         true},
        {{"--maxmemory-policy", "noeviction"}, 256, pb::REDIS_MAXMEMORY_POLICY_NOEVICTION, true},
        {{"--maxmemory-policy", "volatile-random"},
         256,
         pb::REDIS_MAXMEMORY_POLICY_VOLATILE_RANDOM,
         true},
        {{"--maxmemory-policy", "lru"}, 256, pb::REDIS_MAXMEMORY_POLICY_ALLKEYS_LRU, true},
        {{"--persistence=false", "--memory", "512"},
         512,
         pb::REDIS_MAXMEMORY_POLICY_ALLKEYS_LRU,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        std::vector<std::string> args = {"redis", "create", "cache"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto req =
            sentBeforeFailure<pb::CreateRedisRequest>(kCreate, args, "failed to create Redis");
        EXPECT_EQ(req.project_id(), project);
        EXPECT_EQ(req.name(), "cache");
        EXPECT_EQ(req.resources().memory_mb(), c.memory);
        EXPECT_EQ(req.resources().storage_gb(), 0);
        EXPECT_EQ(req.resources().cpu_cores(), 0);
        EXPECT_EQ(req.maxmemory_policy(), c.policy);
        EXPECT_EQ(req.persistence_enabled(), c.persistence);
        EXPECT_FALSE(req.external_access_enabled());
    }
}

TEST_F(RedisCommands, InstanceLifeSeenThroughRedisCli) {
    auto created = vesk({"redis", "create", "cache", "--maxmemory-policy", "allkeys-lfu"});
    ASSERT_EQ(created.status, 0) << created.err;
    std::string out = afterSpinner(created.out);
    EXPECT_TRUE(std::regex_match(
        out,
        std::regex(R"(✓ Redis instance created: cache\nID: [0-9a-f-]{36}\nStatus: running\n)")))
        << out;
    std::string id = lineAfter(out, "ID: ");

    auto list = vesk({"redis", "ls"});
    EXPECT_TRUE(std::regex_search(
        list.out, std::regex(id + R"( +cache +running +256MB +allkeys-lfu +\d{4}-\d\d-\d\d\n)")))
        << list.out;
    auto get = vesk({"redis", "get", "CACHE"});
    EXPECT_TRUE(std::regex_match(
        get.out,
        std::regex(
            "cache\nID: " + id +
            "\nStatus: running\n\nConfiguration\nMemory: 256 MB\nMaxmemory "
            "Policy: allkeys-lfu\nPersistence: true\n\nConnection\nInternal "
            R"(Host: 127\.0\.0\.1\nPort: \d+\n\nCreated: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
        << get.out;

    auto masked = vesk({"redis", "credentials", "cache"});
    EXPECT_TRUE(std::regex_match(
        masked.out,
        std::regex(
            R"(Host: 127\.0\.0\.1\nPort: (\d+)\nPassword: \*{8}\n\nConnection URL\n)"
            R"(  redis://default:\*{8}@127\.0\.0\.1:\1\n\nUse --show-password to reveal the password\n)")))
        << masked.out;
    std::string url = connectionURL("cache");
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(cli(url, {"MSET", "a", "1", "b", "2"}).out, "OK\n");
    EXPECT_EQ(cli(url, {"DBSIZE"}).out, "2\n");
    // Without the password nothing is let in.
    auto anonymous =
        run("/usr/bin/redis-cli", {"-p", lineAfter(masked.out, "Port: "), "DBSIZE"}, home.path());
    EXPECT_TRUE(contains(anonymous.out + anonymous.err, "NOAUTH")) << anonymous.out;

    expectCancelled({"redis", "flush", "cache"}, {"yes\n", "N\n", "\n"},
                    "\u26a0 This will delete ALL data in this Redis instance!\n"
                    "Are you sure? [y/N] \u2139 Cancelled\n",
                    kFlush);
    EXPECT_EQ(cli(url, {"DBSIZE"}).out, "2\n");
    auto flush = vesk({"redis", "flush", "cache", "-y"});
    EXPECT_EQ(flush.status, 0) << flush.err;
    EXPECT_EQ(flush.out, "\u2713 Redis flushed\n");
    auto sent = lastRequest<pb::FlushRedisRequest>(kFlush);
    EXPECT_EQ(sent.id(), id);
    EXPECT_FALSE(sent.async());
    EXPECT_EQ(cli(url, {"DBSIZE"}).out, "0\n");

    EXPECT_EQ(afterSpinner(vesk({"redis", "stop", "cache"}).out), "\u2713 Redis stopped: cache\n");
    EXPECT_NE(cli(url, {"PING"}).out, "PONG\n");
    auto flushStopped = vesk({"redis", "flush", "cache", "-y"});
    EXPECT_TRUE(lastErrorLine(flushStopped)
                    .starts_with("Error: failed to flush Redis: failed_precondition: "))
        << flushStopped.err;
    EXPECT_EQ(afterSpinner(vesk({"redis", "start", id}).out), "\u2713 Redis started: cache\n");
    url = connectionURL("cache");
    EXPECT_EQ(cli(url, {"PING"}).out, "PONG\n");

    expectCancelled({"redis", "delete", "cache"}, {"n\n"},
                    "\u26a0 This will permanently delete all data!\n"
                    "Are you sure you want to delete Redis cache? [y/N] \u2139 Cancelled\n",
                    kDelete);
    auto del = vesk({"redis", "delete", "cache", "--yes"});
    EXPECT_EQ(del.out, "\u2713 Redis instance deleted\n");
    EXPECT_NE(cli(url, {"PING"}).out, "PONG\n");
    EXPECT_EQ(vesk({"redis", "list"}).out, "\u2139 No Redis instances found\n");
}

TEST_F(RedisCommands, MachineWithoutRedis) {
    // A platform whose PATH holds no redis-server.
    emu = std::make_unique<Emulator>(
        std::vector<std::string>{"--user", std::string(kEmail) + ":" + kPassword},
        std::map<std::string, std::string>{{"PATH", "/nonexistent"}});
    ASSERT_EQ(vesk({"config", "set-endpoint", emu->baseURL()}).status, 0);
    signIn();
    setActiveProject(createProject("web").id());
    auto r = vesk({"redis", "create", "cache"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to create Redis: failed_precondition: Redis is not installed on the "
              "emulator's machine (redis-server not found in PATH)");
    EXPECT_EQ(vesk({"redis", "list"}).out, "\u2139 No Redis instances found\n");
}

}  // namespace
}  // namespace vesk::test
