// The database commands' words and views on replies the emulator never gives: unknown
// enumeration numbers, missing fields, empty secrets.
#include <gtest/gtest.h>

#include <sstream>

#include "internal/cmd/database.h"

namespace vesk::cmd {
namespace {

namespace pb = ::database::v1;

// Holds the two streams a Printer writes to. They are declared before the printer so that they
// already exist when it is built from them. The table format and no colour profile keep the output
// plain, so it can be compared exactly.
struct Captured {
    std::ostringstream out;
    std::ostringstream err;
    output::Printer printer{"table", false, output::ColorProfile::None, out, err};
};

// Numbers outside the known statuses, such as 12 or -1, print as the number itself, so an
// unexpected reply value still shows up.
TEST(DatabaseWords, StatusVersionPolicyAndType) {
    const std::vector<std::pair<int, std::string>> statuses = {
        {0, "unspecified"}, {1, "creating"},    {2, "starting"}, {3, "running"},
        {4, "stopping"},    {5, "stopped"},     {6, "error"},    {7, "deleting"},
        {8, "deleted"},     {9, "maintenance"}, {12, "12"},      {-1, "-1"},
    };
    for (const auto& [n, word] : statuses)
        EXPECT_EQ(formatDBStatus(n), word) << n;

    EXPECT_EQ(formatPostgresVersion(0), "POSTGRES_VERSION_UNSPECIFIED");
    EXPECT_EQ(formatPostgresVersion(4), "POSTGRES_VERSION_17");
    EXPECT_EQ(formatPostgresVersion(9), "9");
    // Each of these unmatched texts falls back to version 16: unsupported majors, a minor version,
    // a leading space and an empty string. Only the exact text "15" selects 15.
    for (const std::string v : {"18", "13", "16.1", " 15", ""})
        EXPECT_EQ(parsePostgresVersion(v), pb::POSTGRES_VERSION_16) << v;
    EXPECT_EQ(parsePostgresVersion("15"), pb::POSTGRES_VERSION_15);

    // Policy names match case-insensitively, and an unmatched name like lfu falls back to
    // allkeys-lru. Formatting goes the other way: numbers 0 and 9 both give unknown.
    EXPECT_EQ(parseMaxmemoryPolicy("Allkeys-Random"), pb::REDIS_MAXMEMORY_POLICY_ALLKEYS_RANDOM);
    EXPECT_EQ(parseMaxmemoryPolicy("volatile-lfu"), pb::REDIS_MAXMEMORY_POLICY_VOLATILE_LFU);
    EXPECT_EQ(parseMaxmemoryPolicy("lfu"), pb::REDIS_MAXMEMORY_POLICY_ALLKEYS_LRU);
    EXPECT_EQ(formatMaxmemoryPolicy(pb::REDIS_MAXMEMORY_POLICY_VOLATILE_TTL), "volatile-ttl");
    EXPECT_EQ(formatMaxmemoryPolicy(0), "unknown");
    EXPECT_EQ(formatMaxmemoryPolicy(9), "unknown");

    // Vector database type numbers 0 and 7 both read as unknown, so no type name appears for
    // either.
    EXPECT_EQ(formatVectorDBType(0), "unknown");
    EXPECT_EQ(formatVectorDBType(7), "unknown");
}

TEST(DatabaseWords, MaskingReplacesOnlyTheFirstOccurrence) {
    // Only the first pw, the one in the user-info part, is masked. The same text in the path
    // stays, which shows that the search stops after one match.
    EXPECT_EQ(maskSecret("redis://default:pw@h:1/pw", "pw"), "redis://default:********@h:1/pw");
    EXPECT_EQ(maskSecret("postgresql://u:s3cret@h/db", "other"), "postgresql://u:s3cret@h/db");
    // An empty password occurs nowhere: nothing is inserted.
    EXPECT_EQ(maskSecret("postgresql://u:@h/db", ""), "postgresql://u:@h/db");
}

// Even with no password in the reply, the password line is printed masked, and the connection
// string is printed as given.
TEST(DatabaseViews, PostgresCredentialsWithoutPasswordKeepTheStringIntact) {
    pb::PostgresCredentials c;
    c.set_host("h");
    c.set_port(5432);
    c.set_database("app");
    c.set_username("u");
    c.set_connection_string("postgresql://u@h:5432/app");
    Captured cap;
    printPostgresCredentials(cap.printer, c, false);
    EXPECT_EQ(cap.out.str(),
              "Host: h\nPort: 5432\nDatabase: app\nUsername: u\nPassword: ********\n\n"
              "Connection String\n  postgresql://u@h:5432/app\n\n"
              "Use --show-password to reveal the password\n");
}

TEST(DatabaseViews, RedisCredentials) {
    struct Case {
        std::string password;
        std::string url;
        bool show;
        std::string passwordLine;
        std::string urlLine;
    };
    // The password line appears only for a non-empty password and is masked unless show is set.
    // The URL is masked by replacing the password inside it. When no URL came, one is built from
    // the host and port, with no credentials whether shown or not.
    const std::vector<Case> cases = {
        {"pw", "redis://default:pw@h:6379", false, "Password: ********\n",
         "  redis://default:********@h:6379\n"},
        {"pw", "redis://default:pw@h:6379", true, "Password: pw\n",
         "  redis://default:pw@h:6379\n"},
        // No password: no line for it, and the URL as it stands.
        {"", "redis://h:6379", false, "", "  redis://h:6379\n"},
        // No URL: one made of host and port, shown or not.
        {"pw", "", false, "Password: ********\n", "  redis://h:6379\n"},
        {"pw", "", true, "Password: pw\n", "  redis://h:6379\n"},
    };
    for (const auto& c : cases) {
        pb::RedisCredentials creds;
        creds.set_host("h");
        creds.set_port(6379);
        creds.set_password(c.password);
        creds.set_connection_url(c.url);
        Captured cap;
        printRedisCredentials(cap.printer, creds, c.show);
        EXPECT_EQ(cap.out.str(), "Host: h\nPort: 6379\n" + c.passwordLine + "\nConnection URL\n" +
                                     c.urlLine + "\nUse --show-password to reveal the password\n")
            << c.password << " " << c.url << " " << c.show;
    }
}

TEST(DatabaseViews, VectorDBCredentialsKeyLine) {
    // The API key line appears whenever the key is not empty. It is masked to eight stars whatever
    // the key's length, so the length does not show either.
    for (const std::string key : {"", "k", "a-very-long-api-key-of-many-characters"}) {
        pb::VectorDBCredentials c;
        c.set_host("h");
        c.set_http_port(6333);
        c.set_grpc_port(6334);
        c.set_api_key(key);
        Captured cap;
        printVectorDBCredentials(cap.printer, c, false);
        EXPECT_EQ(cap.out.str(), "Host: h\nHTTP Port: 6333\ngRPC Port: 6334\n" +
                                     std::string(key.empty() ? "" : "API Key: ********\n") +
                                     "\nConnection URLs\n  HTTP: http://h:6333\n  gRPC: h:6334\n\n"
                                     "Use --show-api-key to reveal the API key\n");
    }
}

// A record with only its name set yields zero sizes and the epoch date, because an absent
// timestamp reads as zero seconds.
TEST(DatabaseViews, RecordsWithMissingParts) {
    pb::ListPostgresResponse pg;
    pg.add_databases()->set_name("bare");
    EXPECT_EQ(postgresTable(pg).Rows.at(0),
              (std::vector<std::string>{"", "bare", "POSTGRES_VERSION_UNSPECIFIED", "unspecified",
                                        "0MB", "0GB", "1970-01-01"}));

    pb::ListRedisResponse redis;
    redis.add_databases()->set_name("r");
    EXPECT_EQ(redisTable(redis).Rows.at(0),
              (std::vector<std::string>{"", "r", "unspecified", "0MB", "unknown", "1970-01-01"}));

    pb::ListPostgresBackupsResponse backups;
    auto* b = backups.add_backups();
    b->set_id("b1");
    b->set_status("running");
    b->set_size_bytes(1536);
    // 86400 + 3600 + 60 seconds is one day, one hour and one minute after the epoch, which prints
    // as 1970-01-02 01:01. 1536 bytes prints as 1.5 KB, which shows that sizes are divided by
    // 1024.
    b->mutable_started_at()->set_seconds(86400 + 3600 + 60);
    EXPECT_EQ(backupsTable(backups).Rows.at(0),
              (std::vector<std::string>{"b1", "running", "1.5 KB", "1970-01-02 01:01", "-"}));

    // No internal host, no Connection section.
    pb::RedisDatabase r;
    r.set_name("r");
    r.set_id("i");
    Captured cap;
    printRedisDetails(cap.printer, r);
    // Without an internal host the Connection section is left out entirely. The unset memory and
    // persistence print as 0 MB and false.
    EXPECT_EQ(cap.out.str(),
              "r\nID: i\nStatus: unspecified\n\nConfiguration\nMemory: 0 MB\nMaxmemory Policy: "
              "unknown\nPersistence: false\n\nCreated: 1970-01-01 00:00:00\n");

    pb::VectorDatabase v;
    v.set_name("v");
    Captured vcap;
    printVectorDBDetails(vcap.printer, v);
    EXPECT_EQ(vcap.out.str(),
              "v\nID: \nStatus: unspecified\nType: unknown\n\nResources\nMemory: 0 MB\nStorage: "
              "0 GB\n\nCreated: 1970-01-01 00:00:00\n");
}

// A nonzero exit code makes printSQLReply fail, with the code in its error. The reply's error text
// goes to the error stream, and the output text is ignored.
TEST(DatabaseViews, SQLReplies) {
    pb::ExecutePostgresSQLResponse failed;
    failed.set_exit_code(3);
    failed.set_error("syntax error");
    failed.set_output("ignored");
    Captured f;
    auto r = printSQLReply(f.printer, failed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "query failed with exit code 3");
    EXPECT_EQ(f.err.str(), "\u2717 syntax error\n");
    EXPECT_EQ(f.out.str(), "");

    // Columns without rows: the output text alone, no headers.
    pb::ExecutePostgresSQLResponse empty;
    empty.add_columns("id");
    empty.set_output("(0 rows)");
    Captured e;
    ASSERT_TRUE(printSQLReply(e.printer, empty));
    EXPECT_EQ(e.out.str(), "(0 rows)\n");

    pb::ExecutePostgresSQLResponse nothing;
    Captured n;
    ASSERT_TRUE(printSQLReply(n.printer, nothing));
    // A reply with no columns, rows or output prints nothing at all.
    EXPECT_EQ(n.out.str(), "");

    pb::ExecutePostgresSQLResponse rows;
    rows.add_columns("a");
    rows.add_columns("b");
    auto* row = rows.add_rows();
    row->add_values("1");
    row->add_values("2");
    rows.set_output("SELECT 1");
    Captured t;
    ASSERT_TRUE(printSQLReply(t.printer, rows));
    // Columns and rows form a table with two spaces between columns. The output text is not
    // printed when there are rows.
    EXPECT_EQ(t.out.str(), "a  b\n1  2\n");
}

}  // namespace
}  // namespace vesk::cmd
