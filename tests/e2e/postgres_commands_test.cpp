// The postgres commands against the emulator's real PostgreSQL: what create and list send, a
// cluster's life (SQL round trips, psql with the shown connection string, backups, stop and
// start, deletion), and where the query of `postgres sql` comes from.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "database/v1/service.pb.h"
#include "database_fixture.h"

namespace vesk::test {
namespace {

namespace pb = ::database::v1;

constexpr const char* kCreate = "/database.v1.DatabaseService/CreatePostgres";
constexpr const char* kList = "/database.v1.DatabaseService/ListPostgres";
constexpr const char* kExecute = "/database.v1.DatabaseService/ExecutePostgresSQL";
constexpr const char* kDelete = "/database.v1.DatabaseService/DeletePostgres";

// Runs vesk with a terminal as its standard input and returns (status, stdout and stderr
// together); -1 when it has not ended within `limit`, which means it waited for typing.
std::pair<int, std::string> runOnTerminal(const std::vector<std::string>& args,
                                          const std::string& home, std::chrono::seconds limit) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {-2, "openpty failed"};
    int out[2];
    if (pipe(out) != 0) return {-2, "pipe failed"};
    std::vector<std::string> argv = {veskBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::string homeVar = "HOME=" + home;
    char* env[] = {homeVar.data(), const_cast<char*>("PATH=/usr/bin:/bin"),
                   const_cast<char*>("LANG=C.UTF-8"), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(master);
        close(slave);
        close(out[0]);
        close(out[1]);
        execve(cargs[0], cargs.data(), env);
        _exit(127);
    }
    close(slave);
    close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (!ended) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(out[0]);
    close(master);
    return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

class PostgresCommands : public DatabaseFixture {
  protected:
    // Creates a real cluster named `name`; returns its ID.
    std::string createDatabase(const std::string& name) {
        auto r = vesk({"postgres", "create", name});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string out = afterSpinner(r.out);
        EXPECT_TRUE(out.starts_with("\u2713 PostgreSQL database created: " + name + "\n")) << out;
        EXPECT_EQ(lineAfter(out, "Status: "), "running");
        EXPECT_EQ(lineAfter(out, "Version: "), "POSTGRES_VERSION_16");
        return lineAfter(out, "ID: ");
    }

    RunResult sql(const std::vector<std::string>& words, const RunOptions& opts = {}) {
        std::vector<std::string> args = {"postgres", "sql"};
        args.insert(args.end(), words.begin(), words.end());
        return vesk(args, opts);
    }

    std::string connectionString(const std::string& db) {
        auto r = vesk({"postgres", "credentials", db, "--show-password"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n  (postgresql://\S+)\n)")))
            << r.out;
        return m.empty() ? "" : m[1].str();
    }
};

TEST_F(PostgresCommands, CreateSendsTheFlagsAsTheyMap) {
    struct Case {
        std::vector<std::string> flags;
        pb::PostgresVersion version;
        pb::StorageType storage;
        bool ha;
        int replicas;
    };
    const std::vector<Case> cases = {
        {{}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_NVME, false, 0},
        {{"--version", "14"}, pb::POSTGRES_VERSION_14, pb::STORAGE_TYPE_NVME, false, 0},
        {{"--version", "17"}, pb::POSTGRES_VERSION_17, pb::STORAGE_TYPE_NVME, false, 0},
        {{"--version", "18"}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_NVME, false, 0},
        {{"--version", "13"}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_NVME, false, 0},
        {{"--version", "16.1"}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_NVME, false, 0},
        {{"--storage-type", "SSD"}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_SSD, false, 0},
        {{"--storage-type", "hdd"}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_HDD, false, 0},
        {{"--storage-type", "fast"}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_NVME, false, 0},
        // Replicas alone mean nothing: no high-availability settings go out.
        {{"--replicas", "3"}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_NVME, false, 0},
        {{"--ha"}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_NVME, true, 2},
        {{"--ha", "--replicas", "3"}, pb::POSTGRES_VERSION_16, pb::STORAGE_TYPE_NVME, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        std::vector<std::string> args = {"postgres", "create", "db"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto req = sentBeforeFailure<pb::CreatePostgresRequest>(kCreate, args,
                                                                "failed to create database");
        EXPECT_EQ(req.project_id(), project);
        EXPECT_EQ(req.name(), "db");
        EXPECT_EQ(req.version(), c.version);
        EXPECT_EQ(req.storage_type(), c.storage);
        EXPECT_EQ(req.has_ha_config(), c.ha);
        EXPECT_EQ(req.ha_config().enabled(), c.ha);
        EXPECT_EQ(req.ha_config().replicas(), c.replicas);
        EXPECT_FALSE(req.has_backup_config());
        EXPECT_TRUE(req.username().empty() && req.database_name().empty());
    }

    auto req = sentBeforeFailure<pb::CreatePostgresRequest>(
        kCreate,
        {"postgres", "create", "db", "--memory", "2048", "--cpu", "0.25", "--storage", "20"},
        "failed to create database");
    EXPECT_EQ(req.resources().memory_mb(), 2048);
    EXPECT_EQ(req.resources().cpu_cores(), 0.25);
    EXPECT_EQ(req.resources().storage_gb(), 20);
    EXPECT_EQ(req.resources().max_connections(), 0);
    req = sentBeforeFailure<pb::CreatePostgresRequest>(kCreate, {"postgres", "create", "db"},
                                                       "failed to create database");
    EXPECT_EQ(req.resources().memory_mb(), 1024);
    EXPECT_EQ(req.resources().cpu_cores(), 0.5);
    EXPECT_EQ(req.resources().storage_gb(), 10);
}

TEST_F(PostgresCommands, CreateNeedsAnActiveProject) {
    setActiveProject("");
    auto r = vesk({"pg", "create", "db"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r), "Error: no project selected. Run 'vesk project select <id>' first");
    EXPECT_TRUE(calls(kCreate).empty());
}

// The three list commands share their filter rule.
TEST_F(PostgresCommands, ListsFilterOnTheActiveProjectOnly) {
    struct Group {
        std::string name;
        std::string procedure;
        std::string empty;
    };
    const std::vector<Group> groups = {
        {"postgres", kList, "No PostgreSQL databases found"},
        {"redis", "/database.v1.DatabaseService/ListRedis", "No Redis instances found"},
        {"vectordb", "/database.v1.DatabaseService/ListVectorDB", "No vector databases found"},
    };
    struct Case {
        std::vector<std::string> args;
        bool activeProject;
        bool filtered;
    };
    const std::vector<Case> cases = {
        {{"list"}, true, true},           {{"ls", "extra", "words"}, true, true},
        {{"list", "--all"}, true, false}, {{"list", "-a"}, true, false},
        {{"list"}, false, false},
    };
    for (const auto& g : groups) {
        for (const auto& c : cases) {
            SCOPED_TRACE(g.name + " " + ::testing::PrintToString(c.args));
            setActiveProject(c.activeProject ? project : "");
            std::vector<std::string> args = {g.name};
            args.insert(args.end(), c.args.begin(), c.args.end());
            auto r = vesk(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "\u2139 " + g.empty + "\n");
            // The three list requests share their layout: field 1 is the filter.
            auto req = lastRequest<pb::ListPostgresRequest>(g.procedure);
            EXPECT_EQ(req.has_filter(), c.filtered);
            EXPECT_EQ(req.filter().project_id(), c.filtered ? project : "");
            EXPECT_TRUE(req.filter().statuses().empty());
            EXPECT_EQ(req.filter().page_size(), 0);
        }
    }
    failNext(kList);
    auto r = vesk({"postgres", "list"});
    EXPECT_EQ(lastErrorLine(r), "Error: failed to list databases: unavailable: down");
}

TEST_F(PostgresCommands, SQLRoundTripWithPsqlAlongside) {
    std::string id = createDatabase("shop");
    ASSERT_FALSE(id.empty());

    auto list = vesk({"postgres", "list"});
    EXPECT_TRUE(std::regex_search(
        list.out,
        std::regex(id +
                   R"( +shop +POSTGRES_VERSION_16 +running +1024MB +10GB +\d{4}-\d\d-\d\d\n)")))
        << list.out;
    auto get = vesk({"postgres", "get", "SHOP"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(std::regex_match(
        get.out,
        std::regex("shop\nID: " + id +
                   "\nStatus: running\nVersion: POSTGRES_VERSION_16\n\nResources\nMemory: 1024 "
                   R"(MB\nCPU: 0\.5 cores\nStorage: 10 GB\n\nConnection\nHost: 127\.0\.0\.1\n)"
                   R"(Port: \d+\n\nCreated: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
        << get.out;

    struct Step {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Step> steps = {
        {{"shop", "CREATE TABLE items (id int, name text)"}, "CREATE TABLE\n"},
        {{"shop", "INSERT INTO items VALUES (1, 'pen'), (2, NULL)"}, "INSERT 0 2\n"},
        {{"shop", "SELECT id, name FROM items ORDER BY id"}, "id  name\n1   pen\n2\n"},
        // No rows: only the service's own text, no headers.
        {{"shop", "SELECT id FROM items WHERE id > 5"}, "SELECT 0\n"},
        // Words after the name form the query.
        {{"shop", "SELECT", "count(*)", "FROM", "items"}, "count\n2\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::PrintToString(s.args));
        auto r = sql(s.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(afterSpinner(r.out), s.out);
    }
    auto sent = lastRequest<pb::ExecutePostgresSQLRequest>(kExecute);
    EXPECT_EQ(sent.id(), id);
    EXPECT_EQ(sent.query(), "SELECT count(*) FROM items");
    EXPECT_EQ(sent.timeout(), 30);

    auto bad = sql({"shop", "SELEC 1", "-t", "5"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "\u2717 ERROR:  syntax error at or near \"SELEC\"\n")) << bad.err;
    EXPECT_EQ(lastErrorLine(bad), "Error: query failed with exit code 1");
    EXPECT_EQ(lastRequest<pb::ExecutePostgresSQLRequest>(kExecute).timeout(), 5);

    // psql logs in with the string vesk shows and sees what vesk wrote.
    std::string conn = connectionString("shop");
    ASSERT_FALSE(conn.empty());
    auto psql =
        run("/usr/bin/psql", {conn, "-tAc", "SELECT current_user || ':' || count(*) FROM items"},
            home.path());
    EXPECT_EQ(psql.status, 0) << psql.err;
    EXPECT_EQ(psql.out, "app:2\n");
}

TEST_F(PostgresCommands, WhereTheQueryComesFrom) {
    std::string id = createDatabase("q");
    TempDir work;
    writeFile(work.file("q.sql"), "\n  SELECT 'from file' AS source;\n\n");
    struct Case {
        std::vector<std::string> args;
        std::string stdinData;
        std::string sent;
    };
    const std::vector<Case> cases = {
        // The file wins over words after the name.
        {{"q", "-f", work.file("q.sql"), "SELECT 2"}, "", "SELECT 'from file' AS source;"},
        {{"q", "--file=" + work.file("q.sql")}, "SELECT 3", "SELECT 'from file' AS source;"},
        // Piped input, its line end trimmed; words win over it.
        {{"q"}, "SELECT 1 AS one\n", "SELECT 1 AS one"},
        {{"q", "SELECT 4 AS four"}, "SELECT 1", "SELECT 4 AS four"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        RunOptions opts;
        opts.stdinData = c.stdinData;
        auto r = sql(c.args, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lastRequest<pb::ExecutePostgresSQLRequest>(kExecute).query(), c.sent);
    }

    emu->clearJournal();
    const std::string noQuery =
        "Error: no SQL query provided. Pass as argument, --file, or pipe to stdin";
    for (const auto& args : std::vector<std::vector<std::string>>{{"q", "   "}, {"q"}}) {
        auto r = sql(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lastErrorLine(r), noQuery);
    }
    auto missing = sql({"q", "-f", work.file("nope.sql")});
    EXPECT_EQ(lastErrorLine(missing), "Error: failed to read file " + work.file("nope.sql") +
                                          ": open " + work.file("nope.sql") +
                                          ": no such file or directory");
    EXPECT_TRUE(calls(kExecute).empty());

    // From a terminal nothing is read: the command fails at once instead of waiting.
    auto [status, text] =
        runOnTerminal({"postgres", "sql", id}, home.path(), std::chrono::seconds(20));
    EXPECT_EQ(status, 1) << text;
    EXPECT_TRUE(contains(text, noQuery)) << text;
    EXPECT_TRUE(calls(kExecute).empty());
}

TEST_F(PostgresCommands, BackupsStopStartAndDelete) {
    std::string id = createDatabase("books");
    ASSERT_EQ(sql({"books", "CREATE TABLE t AS SELECT generate_series(1, 100) AS n"}).status, 0);

    auto none = vesk({"postgres", "list-backups", "books"});
    EXPECT_EQ(none.out, "\u2139 No backups found\n");
    auto backup = vesk({"postgres", "backup", "books"});
    EXPECT_EQ(backup.status, 0) << backup.err;
    std::string out = afterSpinner(backup.out);
    EXPECT_TRUE(
        std::regex_match(out, std::regex(R"(✓ Backup created\nBackup ID: [0-9a-f-]{36}\n)"
                                         R"(Started At: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
        << out;
    std::string backupID = lineAfter(out, "Backup ID: ");
    auto backups = vesk({"postgres", "list-backups", "books"});
    EXPECT_TRUE(std::regex_match(
        backups.out,
        std::regex(
            "ID +STATUS +SIZE +STARTED +COMPLETED\n" + backupID +
            R"( +completed +\d+(\.\d)? K?B +\d{4}-\d\d-\d\d \d\d:\d\d +\d{4}-\d\d-\d\d \d\d:\d\d\n)")))
        << backups.out;

    std::string conn = connectionString("books");
    auto stop = vesk({"postgres", "stop", "books"});
    EXPECT_EQ(afterSpinner(stop.out), "\u2713 Database stopped: books\n");
    EXPECT_NE(run("/usr/bin/psql", {conn, "-c", "SELECT 1"}, home.path()).status, 0)
        << "the server still accepts connections";
    auto stopped = sql({"books", "SELECT 1"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_TRUE(
        lastErrorLine(stopped).starts_with("Error: failed to execute query: failed_precondition: "))
        << stopped.err;
    auto start = vesk({"postgres", "start", id.substr(0, 8)});
    EXPECT_EQ(afterSpinner(start.out), "\u2713 Database started: books\n");
    EXPECT_EQ(afterSpinner(sql({"books", "SELECT count(*) FROM t"}).out), "count\n100\n");

    // Only "y" or "Y" deletes.
    expectCancelled({"postgres", "delete", "books"}, {"yes\n", "n\n", "\n", ""},
                    "\u26a0 This will permanently delete all data in this database!\n"
                    "Are you sure you want to delete database books? [y/N] \u2139 Cancelled\n",
                    kDelete);
    conn = connectionString("books");
    RunOptions yes;
    yes.stdinData = "Y\n";
    auto del = vesk({"postgres", "delete", "books"}, yes);
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_TRUE(del.out.ends_with("\u2713 Database deleted\n")) << del.out;
    EXPECT_EQ(lastRequest<pb::DeletePostgresRequest>(kDelete).id(), id);
    EXPECT_EQ(vesk({"postgres", "list"}).out, "\u2139 No PostgreSQL databases found\n");
    EXPECT_NE(run("/usr/bin/psql", {conn, "-c", "SELECT 1"}, home.path()).status, 0);
    auto gone = vesk({"postgres", "get", "books"});
    EXPECT_EQ(lastErrorLine(gone), "Error: PostgreSQL database not found: books");
}

TEST_F(PostgresCommands, CredentialsAreMaskedUnlessAsked) {
    createDatabase("vault");
    auto masked = vesk({"postgres", "credentials", "vault"});
    EXPECT_EQ(masked.status, 0) << masked.err;
    EXPECT_TRUE(std::regex_match(
        masked.out,
        std::regex(
            R"(Host: 127\.0\.0\.1\nPort: (\d+)\nDatabase: app\nUsername: app\n)"
            R"(Password: \*{8}\n\nConnection String\n  postgresql://app:\*{8}@127\.0\.0\.1:\1/app\?sslmode=disable\n)"
            R"(\nUse --show-password to reveal the password\n)")))
        << masked.out;
    auto shown = vesk({"postgres", "credentials", "vault", "--show-password"});
    std::string password = lineAfter(shown.out, "Password: ");
    EXPECT_EQ(password.size(), 32u) << shown.out;
    EXPECT_TRUE(contains(shown.out, "  postgresql://app:" + password + "@127.0.0.1:")) << shown.out;
    EXPECT_TRUE(shown.out.ends_with("\nUse --show-password to reveal the password\n"));
}

}  // namespace
}  // namespace vesk::test
