/*
 * Converts between database.v1 enum values and the words the CLI shows or accepts, and prints
 * details, credentials and list tables for PostgreSQL, Redis and vector databases. The parsers
 * never fail: an unrecognized word falls back to a fixed default, while the formatters turn
 * unrecognized numbers into digits or "unknown". The credential printers hide secrets unless told
 * to show them, using maskSecret so a secret is also hidden inside connection strings.
 * printSQLReply turns a query reply into an error, raw text or a table.
 */
#include "internal/cmd/database.h"

#include <array>
#include <utility>

#include "internal/cmd/prompt.h"
#include "internal/util/ascii.h"
#include "internal/util/bytes.h"
#include "internal/util/timefmt.h"

namespace vesk::cmd {

namespace pb = ::database::v1;

namespace {

// Policy words in the order of the enumeration, from 1.
constexpr std::array<std::string_view, 8> kPolicyWords = {
    "noeviction",   "allkeys-lru",  "allkeys-lfu",     "allkeys-random",
    "volatile-lru", "volatile-lfu", "volatile-random", "volatile-ttl",
};

}  // namespace

std::string formatDBStatus(int status) {
    // Numbers outside the enum print as digits, e.g. 99 → "99".
    if (!pb::DatabaseStatus_IsValid(status)) return std::to_string(status);
    std::string name = pb::DatabaseStatus_Name(static_cast<pb::DatabaseStatus>(status));
    constexpr std::string_view kPrefix = "DATABASE_STATUS_";
    // A name carrying the prefix loses it before lower-casing, so DATABASE_STATUS_<WORD> becomes
    // <word>; a name without the prefix is only lower-cased.
    if (name.size() > 15 && name.starts_with(kPrefix)) name.erase(0, kPrefix.size());
    return lowerASCII(name);
}

std::string formatPostgresVersion(int version) {
    if (!pb::PostgresVersion_IsValid(version)) return std::to_string(version);
    // Unlike statuses, the version's enum name is returned untrimmed and in its original case.
    return pb::PostgresVersion_Name(static_cast<pb::PostgresVersion>(version));
}

pb::PostgresVersion parsePostgresVersion(std::string_view flag) {
    // Only the exact strings "14", "15" and "17" are matched here. Any other input, whether "16",
    // "v15" or an empty flag, gives version 16.
    if (flag == "14") return pb::POSTGRES_VERSION_14;
    if (flag == "15") return pb::POSTGRES_VERSION_15;
    if (flag == "17") return pb::POSTGRES_VERSION_17;
    return pb::POSTGRES_VERSION_16;
}

pb::StorageType parseStorageType(std::string_view flag) {
    // Matching ignores case; any word other than ssd or hdd, including "nvme" and typos, gives
    // STORAGE_TYPE_NVME.
    std::string word = lowerASCII(flag);
    if (word == "ssd") return pb::STORAGE_TYPE_SSD;
    if (word == "hdd") return pb::STORAGE_TYPE_HDD;
    return pb::STORAGE_TYPE_NVME;
}

pb::RedisMaxmemoryPolicy parseMaxmemoryPolicy(std::string_view flag) {
    std::string word = lowerASCII(flag);
    // The enum number is the index plus one, so "volatile-ttl" at index 7 yields 8; an unmatched
    // word falls back to ALLKEYS_LRU.
    for (std::size_t i = 0; i < kPolicyWords.size(); ++i)
        if (word == kPolicyWords[i]) return static_cast<pb::RedisMaxmemoryPolicy>(i + 1);
    return pb::REDIS_MAXMEMORY_POLICY_ALLKEYS_LRU;
}

std::string formatMaxmemoryPolicy(int policy) {
    // The inverse of the parser: 2 → kPolicyWords[1] = "allkeys-lru", while 0, negatives and
    // anything above 8 print "unknown".
    if (policy < 1 || policy > static_cast<int>(kPolicyWords.size())) return "unknown";
    return std::string(kPolicyWords[static_cast<std::size_t>(policy - 1)]);
}

pb::VectorDBType parseVectorDBType(std::string_view flag) {
    // Only "pgvector" (in any case) selects PGVECTOR; every other word, the empty one included,
    // selects QDRANT.
    return lowerASCII(flag) == "pgvector" ? pb::VECTOR_DB_TYPE_PGVECTOR : pb::VECTOR_DB_TYPE_QDRANT;
}

std::string formatVectorDBType(int type) {
    switch (type) {
        case pb::VECTOR_DB_TYPE_QDRANT:
            return "qdrant";
        case pb::VECTOR_DB_TYPE_PGVECTOR:
            return "pgvector";
        default:
            return "unknown";
    }
}

// Only the first occurrence is replaced: with secret "pw", "u:pw@h?pw" becomes "u:" + mask +
// "@h?pw".
std::string maskSecret(std::string_view text, std::string_view secret) {
    std::string out(text);
    // An empty secret would "occur" at the very start and put the mask in front of the text.
    if (secret.empty()) return out;
    auto at = out.find(secret);
    if (at != std::string::npos) out.replace(at, secret.size(), kSecretMask);
    return out;
}

// --- PostgreSQL -------------------------------------------------------------------------------

void printPostgresDetails(output::Printer& out, const pb::PostgresDatabase& db) {
    // The Connection section appears only when the reply carries connection_info, and its external
    // URL line only when that URL is non-empty.
    out.Title(db.name());
    out.KeyValue("ID", db.id());
    out.KeyValue("Status", formatDBStatus(db.status()));
    out.KeyValue("Version", formatPostgresVersion(db.version()));
    out.NewLine();
    out.Title("Resources");
    const auto& r = db.resources();
    out.KeyValue("Memory", fmt::format("{} MB", r.memory_mb()));
    // cpu_cores is fractional and shown to one decimal place, e.g. 0.5 → "0.5 cores".
    out.KeyValue("CPU", fmt::format("{:.1f} cores", r.cpu_cores()));
    out.KeyValue("Storage", fmt::format("{} GB", r.storage_gb()));
    out.NewLine();
    if (db.has_connection_info()) {
        const auto& c = db.connection_info();
        out.Title("Connection");
        out.KeyValue("Host", c.internal_host());
        out.KeyValue("Port", c.internal_port());
        if (!c.external_url().empty()) out.KeyValue("External URL", c.external_url());
        out.NewLine();
    }
    out.KeyValue("Created", formatDateTime(db.created_at().seconds()));
}

void printPostgresCredentials(output::Printer& out, const pb::PostgresCredentials& c,
                              bool showPassword) {
    out.KeyValue("Host", c.host());
    out.KeyValue("Port", c.port());
    out.KeyValue("Database", c.database());
    out.KeyValue("Username", c.username());
    out.KeyValue("Password", showPassword ? c.password() : std::string(kSecretMask));
    out.NewLine();
    out.Title("Connection String");
    // The password is hidden in the connection string too, through maskSecret, so it does not show
    // there when the Password line is masked.
    out.out() << "  "
              << (showPassword ? c.connection_string()
                               : maskSecret(c.connection_string(), c.password()))
              << "\n";
    out.NewLine();
    // The hint is printed even when the password is already shown.
    out.Muted("Use --show-password to reveal the password");
}

output::Table postgresTable(const pb::ListPostgresResponse& reply) {
    output::Table t{{"ID", "NAME", "VERSION", "STATUS", "MEMORY", "STORAGE", "CREATED"}, {}};
    for (const auto& db : reply.databases()) {
        t.Rows.push_back({db.id(), db.name(), formatPostgresVersion(db.version()),
                          formatDBStatus(db.status()),
                          fmt::format("{}MB", db.resources().memory_mb()),
                          fmt::format("{}GB", db.resources().storage_gb()),
                          formatDate(db.created_at().seconds())});
    }
    return t;
}

output::Table backupsTable(const pb::ListPostgresBackupsResponse& reply) {
    output::Table t{{"ID", "STATUS", "SIZE", "STARTED", "COMPLETED"}, {}};
    for (const auto& b : reply.backups()) {
        t.Rows.push_back(
            {b.id(), b.status(), formatBytes(b.size_bytes()),
             formatDateTimeMinutes(b.started_at().seconds()),
             b.has_completed_at() ? formatDateTimeMinutes(b.completed_at().seconds()) : "-"});
    }
    return t;
}

Result<void> printSQLReply(output::Printer& out, const pb::ExecutePostgresSQLResponse& r) {
    // A non-zero exit code is printed with the service's error text and also returned as a failure
    // carrying the code.
    if (r.exit_code() != 0) {
        out.Error("{}", r.error());
        return failf("query failed with exit code {}", r.exit_code());
    }
    // A reply with no columns, or with columns but no rows, has no table to print.
    if (r.columns().empty() || r.rows().empty()) {
        // Whatever the service reports (command tags, notices) is all there is to show.
        if (!r.output().empty()) out.out() << r.output() << "\n";
        return {};
    }
    output::Table t;
    // Headers come from columns and each row's values fill a row in order, so values line up with
    // headers only by position.
    t.Headers.assign(r.columns().begin(), r.columns().end());
    for (const auto& row : r.rows())
        t.Rows.emplace_back(row.values().begin(), row.values().end());
    // The result of Print is returned, so a printing failure becomes the command's failure.
    return out.Print(t);
}

// --- Redis ------------------------------------------------------------------------------------

void printRedisDetails(output::Printer& out, const pb::RedisDatabase& db) {
    out.Title(db.name());
    out.KeyValue("ID", db.id());
    out.KeyValue("Status", formatDBStatus(db.status()));
    out.NewLine();
    out.Title("Configuration");
    out.KeyValue("Memory", fmt::format("{} MB", db.resources().memory_mb()));
    out.KeyValue("Maxmemory Policy", formatMaxmemoryPolicy(db.maxmemory_policy()));
    out.KeyValue("Persistence", db.persistence_enabled());
    out.NewLine();
    // The Connection section depends only on internal_host being non-empty.
    if (!db.internal_host().empty()) {
        out.Title("Connection");
        out.KeyValue("Internal Host", db.internal_host());
        out.KeyValue("Port", db.port());
        if (!db.external_url().empty()) out.KeyValue("External URL", db.external_url());
        out.NewLine();
    }
    out.KeyValue("Created", formatDateTime(db.created_at().seconds()));
}

void printRedisCredentials(output::Printer& out, const pb::RedisCredentials& c, bool showPassword) {
    out.KeyValue("Host", c.host());
    out.KeyValue("Port", c.port());
    // The Password line is left out entirely when no password is set.
    if (!c.password().empty())
        out.KeyValue("Password", showPassword ? c.password() : std::string(kSecretMask));
    out.NewLine();
    out.Title("Connection URL");
    std::string url;
    if (c.connection_url().empty()) {
        url = fmt::format("redis://{}:{}", c.host(), c.port());
    } else {
        url = showPassword ? c.connection_url() : maskSecret(c.connection_url(), c.password());
    }
    out.out() << "  " << url << "\n";
    out.NewLine();
    out.Muted("Use --show-password to reveal the password");
}

output::Table redisTable(const pb::ListRedisResponse& reply) {
    output::Table t{{"ID", "NAME", "STATUS", "MEMORY", "POLICY", "CREATED"}, {}};
    for (const auto& db : reply.databases()) {
        t.Rows.push_back({db.id(), db.name(), formatDBStatus(db.status()),
                          fmt::format("{}MB", db.resources().memory_mb()),
                          formatMaxmemoryPolicy(db.maxmemory_policy()),
                          formatDate(db.created_at().seconds())});
    }
    return t;
}

// --- vector databases -------------------------------------------------------------------------

void printVectorDBDetails(output::Printer& out, const pb::VectorDatabase& db) {
    out.Title(db.name());
    out.KeyValue("ID", db.id());
    out.KeyValue("Status", formatDBStatus(db.status()));
    out.KeyValue("Type", formatVectorDBType(db.db_type()));
    out.NewLine();
    out.Title("Resources");
    out.KeyValue("Memory", fmt::format("{} MB", db.resources().memory_mb()));
    out.KeyValue("Storage", fmt::format("{} GB", db.resources().storage_gb()));
    out.NewLine();
    // The Connection section appears only when internal_host is set, and each port line only when
    // that port is positive.
    if (!db.internal_host().empty()) {
        out.Title("Connection");
        out.KeyValue("Internal Host", db.internal_host());
        if (db.http_port() > 0) out.KeyValue("HTTP Port", db.http_port());
        if (db.grpc_port() > 0) out.KeyValue("gRPC Port", db.grpc_port());
        if (!db.external_http_url().empty())
            out.KeyValue("External HTTP URL", db.external_http_url());
        out.NewLine();
    }
    out.KeyValue("Created", formatDateTime(db.created_at().seconds()));
}

void printVectorDBCredentials(output::Printer& out, const pb::VectorDBCredentials& c,
                              bool showAPIKey) {
    out.KeyValue("Host", c.host());
    out.KeyValue("HTTP Port", c.http_port());
    out.KeyValue("gRPC Port", c.grpc_port());
    if (!c.api_key().empty())
        out.KeyValue("API Key", showAPIKey ? c.api_key() : std::string(kSecretMask));
    out.NewLine();
    out.Title("Connection URLs");
    // These URLs are built from host and ports alone and never include the API key, so they are
    // printed without masking.
    out.out() << fmt::format("  HTTP: http://{}:{}\n", c.host(), c.http_port());
    out.out() << fmt::format("  gRPC: {}:{}\n", c.host(), c.grpc_port());
    out.NewLine();
    out.Muted("Use --show-api-key to reveal the API key");
}

output::Table vectorDBTable(const pb::ListVectorDBResponse& reply) {
    output::Table t{{"ID", "NAME", "TYPE", "STATUS", "MEMORY", "STORAGE", "CREATED"}, {}};
    for (const auto& db : reply.databases()) {
        t.Rows.push_back({db.id(), db.name(), formatVectorDBType(db.db_type()),
                          formatDBStatus(db.status()),
                          fmt::format("{}MB", db.resources().memory_mb()),
                          fmt::format("{}GB", db.resources().storage_gb()),
                          formatDate(db.created_at().seconds())});
    }
    return t;
}

}  // namespace vesk::cmd
