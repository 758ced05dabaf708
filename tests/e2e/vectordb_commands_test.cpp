// The vectordb commands against the emulator's simulated vector databases: the type words,
// what create sends, the views, API-key masking, and the question before deletion.
#include <gtest/gtest.h>

#include <regex>

#include "database/v1/service.pb.h"
#include "database_fixture.h"

namespace vesk::test {
namespace {

namespace pb = ::database::v1;

// Procedure path of the create call; `lastRequest` and `sentBeforeFailure` use it to pick the
// create request out of the emulator's journal.
constexpr const char* kCreate = "/database.v1.DatabaseService/CreateVectorDB";
// Procedure path of the delete call; `expectCancelled` is given it for the cancelled answers.
constexpr const char* kDelete = "/database.v1.DatabaseService/DeleteVectorDB";

using VectorDBCommands = DatabaseFixture;

// Each case runs create with its own flags. It then checks the printed confirmation and the
// request the emulator received, so the defaults and each flag's effect are pinned in one place.
TEST_F(VectorDBCommands, CreateTypesAndDefaults) {
    // `shown` is the type word printed on the "Type:" line. `memory` is in MB and `storage` in GB,
    // as sent in `resources`. `external` is `external_access_enabled`.
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        pb::VectorDBType type;
        std::string shown;
        int memory;
        int storage;
        bool external;
    };
    // The plain case fixes the defaults: Qdrant, 1024 MB, 10 GB and no external access. The pg
    // case shows that the upper-case type word "PGVECTOR" is accepted.
    const std::vector<Case> cases = {
        {"plain", {}, pb::VECTOR_DB_TYPE_QDRANT, "qdrant", 1024, 10, false},
        {"pg",
         {"--type", "PGVECTOR", "--storage", "50"},
         pb::VECTOR_DB_TYPE_PGVECTOR,
         "pgvector",
         1024,
         50,
         false},
        // An unknown type is Qdrant, without complaint.
        {"mv",
         {"--type", "milvus", "--memory", "2048", "--external"},
         pb::VECTOR_DB_TYPE_QDRANT,
         "qdrant",
         2048,
         10,
         true},
    };
    for (const auto& c : cases) {
        // All cases share the same expectations, so the trace labels a failure with its case name.
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"vectordb", "create", c.name};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = vesk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The ID must be 36 characters of hex digits and dashes, the length of a UUID.
        EXPECT_TRUE(std::regex_match(
            afterSpinner(r.out),
            std::regex("✓ Vector database created: " + c.name +
                       "\nID: [0-9a-f-]{36}\nStatus: running\nType: " + c.shown + "\n")))
            << r.out;
        // The most recent create request is the one this iteration just sent.
        auto req = lastRequest<pb::CreateVectorDBRequest>(kCreate);
        EXPECT_EQ(req.project_id(), project);
        EXPECT_EQ(req.db_type(), c.type);
        EXPECT_EQ(req.resources().memory_mb(), c.memory);
        EXPECT_EQ(req.resources().storage_gb(), c.storage);
        // The command never sets a CPU count, so it stays 0 in every case.
        EXPECT_EQ(req.resources().cpu_cores(), 0);
        EXPECT_EQ(req.external_access_enabled(), c.external);
    }
    // Memory without a blank in the table, with one in the detail view.
    auto list = vesk({"vector", "list"});
    // "vector" is accepted as the command word. The pg row must show name, type, status, sizes
    // with no space before the unit, and a date only.
    EXPECT_TRUE(std::regex_search(
        list.out,
        std::regex(R"(\n[0-9a-f-]{36} +pg +pgvector +running +1024MB +50GB +\d{4}-\d\d-\d\d\n)")))
        << list.out;
    // "qdrant" is accepted as the command word here, and `get` resolves the name "pg".
    auto get = vesk({"qdrant", "get", "pg"});
    EXPECT_TRUE(std::regex_match(
        get.out, std::regex(R"(pg\nID: [0-9a-f-]{36}\nStatus: running\nType: pgvector\n\n)"
                            R"(Resources\nMemory: 1024 MB\nStorage: 50 GB\n\nConnection\n)"
                            R"(Internal Host: \S+\nHTTP Port: \d+\n\n)"
                            R"(Created: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
        << get.out;

    // `sentBeforeFailure` is given the create procedure, a create command and the error wording
    // expected when the call fails.
    sentBeforeFailure<pb::CreateVectorDBRequest>(kCreate, {"vectordb", "create", "x"},
                                                 "failed to create vector database");
}

// Runs one database, "emb", through masked and revealed credentials, stop and start, refused and
// confirmed deletion, and lookups after it is gone.
TEST_F(VectorDBCommands, CredentialsLifecycleAndDeletion) {
    // Every later step needs this database, so a failed create ends the test.
    ASSERT_EQ(vesk({"vectordb", "create", "emb"}).status, 0);

    auto masked = vesk({"vectordb", "credentials", "emb"});
    // The back-references \1, \2 and \3 require the connection URLs to repeat the host and ports
    // printed above them. The masked key is exactly eight asterisks.
    EXPECT_TRUE(std::regex_match(
        masked.out,
        std::regex(R"(Host: (\S+)\nHTTP Port: (\d+)\ngRPC Port: (\d+)\nAPI Key: \*{8}\n\n)"
                   R"(Connection URLs\n  HTTP: http://\1:\2\n  gRPC: \1:\3\n\n)"
                   R"(Use --show-api-key to reveal the API key\n)")))
        << masked.out;
    auto shown = vesk({"vectordb", "credentials", "emb", "--show-api-key"});
    // `lineAfter` gives the rest of the line after "API Key: ". More than 8 characters shows it is
    // not the mask.
    std::string key = lineAfter(shown.out, "API Key: ");
    EXPECT_GT(key.size(), 8u) << shown.out;
    // The reveal hint is printed even when the key is already shown.
    EXPECT_TRUE(shown.out.ends_with("\nUse --show-api-key to reveal the API key\n"));

    EXPECT_EQ(afterSpinner(vesk({"vectordb", "stop", "emb"}).out),
              "\u2713 Vector database stopped: emb\n");
    // The list shows the new status as a word between spaces.
    EXPECT_TRUE(contains(vesk({"vectordb", "list"}).out, " stopped "));
    // "EMB" still resolves to "emb", and the message uses the stored name.
    EXPECT_EQ(afterSpinner(vesk({"vectordb", "start", "EMB"}).out),
              "\u2713 Vector database started: emb\n");

    // The question does not name the database; only "y" or "Y" goes on.
    expectCancelled(
        {"vectordb", "delete", "emb"}, {"yes\n", "n\n", ""},
        "\u26a0 This will permanently delete all data!\n"
        "Are you sure you want to delete this vector database? [y/N] \u2139 Cancelled\n",
        kDelete);
    // Answering "y" lets the deletion go ahead.
    RunOptions y;
    y.stdinData = "y\n";
    auto del = vesk({"vectordb", "delete", "emb"}, y);
    EXPECT_TRUE(del.out.ends_with("\u2713 Vector database deleted\n")) << del.out;
    // "ls" lists too; an empty result prints an info line instead of a table.
    EXPECT_EQ(vesk({"vectordb", "ls"}).out, "\u2139 No vector databases found\n");
    // Once deleted, the name no longer resolves.
    EXPECT_EQ(lastErrorLine(vesk({"vectordb", "get", "emb"})),
              "Error: vector database not found: emb");
}

}  // namespace
}  // namespace vesk::test
