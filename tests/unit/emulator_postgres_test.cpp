// SQL runs against a real PostgreSQL cluster made for the suite (skipped where the server
// programs are missing): what a reply holds, the row cap and the default time limit.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/daemon.h"
#include "emulator/postgres_engine.h"

namespace vesk::emulator {
namespace {

namespace fs = std::filesystem;

class PostgresEngine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto programs = PostgresPrograms::find();
        if (!programs) {
            skipReason = new std::string(programs.error().message());
            return;
        }
        auto account = serviceAccount("postgres");
        ASSERT_TRUE(account) << account.error().message();
        std::string tmpl = (fs::temp_directory_path() / "emulator-pg-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // The server runs as its own account and must pass through to its directory.
        ::chmod(tmpl.c_str(), 0711);
        root = new std::string(tmpl);
        cluster = new PostgresCluster(std::move(*programs), tmpl + "/cluster", *account);
        auto created = cluster->create(login());
        ASSERT_TRUE(created) << created.error().message();
    }

    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
        if (root) fs::remove_all(*root);
        delete root;
        root = nullptr;
        delete skipReason;
        skipReason = nullptr;
    }

    void SetUp() override {
        if (skipReason) GTEST_SKIP() << *skipReason;
        ASSERT_NE(cluster, nullptr);
    }

    static PostgresLogin login() {
        PostgresLogin l{0, "app", "app-password", "app"};
        if (cluster) l.port = cluster->port();
        return l;
    }

    static inline PostgresCluster* cluster = nullptr;
    static inline std::string* root = nullptr;
    static inline std::string* skipReason = nullptr;
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(PostgresEngine, RepliesReportTheLastRowsAndEveryTag) {
    struct Case {
        const char* query;
        std::size_t maxRows;
        std::vector<std::string> columns;
        Rows rows;
        std::string output;
        int exitCode;
        std::string errorPart;
    };
    const std::vector<Case> cases = {
        {"SELECT 1 AS a, NULL AS b", kMaxSQLRows, {"a", "b"}, {{"1", ""}}, "SELECT 1", 0, ""},
        // Past the cap rows are left out; the tag still counts them all.
        {"SELECT generate_series(1, 5) AS n", 3, {"n"}, {{"1"}, {"2"}, {"3"}}, "SELECT 5", 0, ""},
        {"SELECT 1 AS a; SELECT 2 AS b WHERE false",
         kMaxSQLRows,
         {"b"},
         {},
         "SELECT 1\nSELECT 0",
         0,
         ""},
        {"CREATE TEMP TABLE t (x int); INSERT INTO t VALUES (1), (2); SELECT x FROM t ORDER BY x",
         kMaxSQLRows,
         {"x"},
         {{"1"}, {"2"}},
         "CREATE TABLE\nINSERT 0 2\nSELECT 2",
         0,
         ""},
        // A statement that fails part way through its rows leaves the earlier result standing.
        {"SELECT 7 AS a; SELECT 10 / (3 - n) FROM generate_series(1, 5) AS n",
         kMaxSQLRows,
         {"a"},
         {{"7"}},
         "SELECT 1",
         1,
         "division by zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        SQLOutcome out = executeSQL(login(), c.query, 0, SQLLimits{c.maxRows, 30});
        EXPECT_EQ(out.exitCode, c.exitCode) << out.error;
        EXPECT_EQ(out.columns, c.columns);
        EXPECT_EQ(out.rows, c.rows);
        EXPECT_EQ(out.output, c.output);
        EXPECT_NE(out.error.find(c.errorPart), std::string::npos) << out.error;
    }
}

TEST_F(PostgresEngine, RequestsWithoutATimeLimitGetTheDefault) {
    SQLOutcome out = executeSQL(login(), "SELECT pg_sleep(60)", 0, SQLLimits{kMaxSQLRows, 1});
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_NE(out.error.find("statement timeout"), std::string::npos) << out.error;
}

// A result far larger than the cap passes through a row at a time instead of being held
// whole: the process's peak memory barely moves.
TEST_F(PostgresEngine, LargeResultsAreNotHeldWhole) {
    auto peakKiB = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u.ru_maxrss;
    };
    const long before = peakKiB();
    // 2,000 rows of 100 kB: 200 MB if buffered.
    SQLOutcome out =
        executeSQL(login(), "SELECT repeat('x', 100000) AS big FROM generate_series(1, 2000)", 0,
                   SQLLimits{2, 60});
    ASSERT_EQ(out.exitCode, 0) << out.error;
    EXPECT_EQ(out.rows.size(), 2u);
    EXPECT_EQ(out.output, "SELECT 2000");
    EXPECT_LT(peakKiB() - before, 100 * 1024);
}

}  // namespace
}  // namespace vesk::emulator
