/*
 * Serves a storage API: buckets and object metadata live in SQLite tables reached through
 * `store_`, while object bytes live in files under `<dataDir>/objects` managed by `files_`. The
 * RPC methods resolve buckets through ownedBucket, change rows inside store transactions, and
 * remove files only after the transaction commits, so a rolled-back change never loses data. The
 * HTTP side, registered by mount, parses `/objects/<bucket>/<key>`, allows unsigned GETs on public
 * buckets, and otherwise checks a signature made from `secret_` and the bucket's incarnation. It
 * then applies any test fault and hands off to putObject or getObject. open must run first,
 * because it applies the migrations and creates the URL secret that the constructor receives.
 */
#include "emulator/storage_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "emulator/jwt.h"
#include "emulator/presign.h"
#include "emulator/project_service.h"
#include "emulator/rpc_util.h"
#include "emulator/test_hooks.h"
#include "internal/connect/protocol.h"
#include "internal/util/timefmt.h"

namespace vesk::emulator {

namespace pb = ::storage::v1;

namespace {

// Applied in order by Store::migrate under the name "storage". storage_objects.file_id is UNIQUE,
// so each object row owns exactly one file, and deleting a bucket or its owner cascades to the
// rows below it. The second step gives every existing bucket a random incarnation of 32 hex
// characters.
constexpr std::array<std::string_view, 2> kMigrations = {
    R"sql(
    CREATE TABLE storage_buckets (
        name TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        project_id TEXT NOT NULL DEFAULT '',
        is_public INTEGER NOT NULL DEFAULT 0,
        is_protected INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL
    );
    CREATE INDEX storage_buckets_by_owner ON storage_buckets (owner_id, name);
    CREATE TABLE storage_objects (
        bucket TEXT NOT NULL REFERENCES storage_buckets(name) ON DELETE CASCADE,
        key TEXT NOT NULL,
        file_id TEXT NOT NULL UNIQUE,
        size INTEGER NOT NULL,
        content_type TEXT NOT NULL,
        etag TEXT NOT NULL,
        last_modified INTEGER NOT NULL,
        PRIMARY KEY (bucket, key)
    );
    CREATE TABLE storage_secrets (
        name TEXT PRIMARY KEY,
        value TEXT NOT NULL
    );
    )sql",
    // Made with each bucket and signed into its URLs: a bucket made again under the same name
    // does not honour the URLs of the one before.
    R"sql(
    ALTER TABLE storage_buckets ADD COLUMN incarnation TEXT NOT NULL DEFAULT '';
    UPDATE storage_buckets SET incarnation = lower(hex(randomblob(16)));
    )sql",
};

// Per-owner limit, checked inside CreateBucket's transaction; the error text there repeats the
// number 100, so both must change together.
constexpr int kMaxBuckets = 100;
// checkKey's error message repeats 1024, so it has to be kept in step with this value.
constexpr std::size_t kMaxKeyBytes = 1024;
// Seconds; used whenever a request's expires_in is zero or negative.
constexpr int32_t kDefaultExpiry = 3600;
// 604800 seconds; signURL's error message repeats this number.
constexpr int32_t kMaxExpiry = 7 * 24 * 3600;
// Largest ListObjects page; max_keys 0 means this value, and larger requests are clamped to it.
constexpr int32_t kMaxListKeys = 1000;
constexpr std::string_view kDefaultContentType = "application/octet-stream";
// Object URLs have the form /objects/<bucket>/<key>; serveObject strips this prefix before
// splitting.
constexpr std::string_view kRoutePrefix = "/objects/";

// S3's rules: 3 to 63 lower-case letters, digits, '.' and '-', starting and ending with a
// letter or digit, no "..". They also keep names safe in URLs and log lines.
bool validBucketName(std::string_view n) {
    // For example, "ab" (2 bytes) and any 64-byte name are rejected here, before any character is
    // looked at.
    if (n.size() < 3 || n.size() > 63) return false;
    // Only ASCII lower-case letters and digits count as alphanumeric, so "MyBucket" fails.
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(n.front()) || !alnum(n.back())) return false;
    for (char c : n)
        if (!alnum(c) && c != '.' && c != '-') return false;
    // Every character of "a..b" is allowed on its own, so consecutive dots need this separate
    // check.
    return n.find("..") == std::string_view::npos;
}

// Keys are opaque bytes; only their length is limited.
std::optional<Error> checkKey(std::string_view key) {
    // Both limits count bytes, not characters, so multi-byte UTF-8 keys reach 1024 sooner.
    if (key.empty()) return connect::rpcError(connect::kInvalidArgument, "key is required");
    if (key.size() > kMaxKeyBytes)
        return connect::rpcError(connect::kInvalidArgument, "key is longer than 1024 bytes");
    return std::nullopt;
}

// Two lower-case hex digits per byte, high nibble first; for example the bytes "/A" become "2f41".
// The cast to unsigned char keeps bytes above 0x7f from indexing with a negative value.
std::string hexEncode(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// Inverse of hexEncode; odd-length input fails. The end check requires both characters of each
// pair to be consumed, so "2g" fails instead of decoding only "2". For example, "2f41" decodes to
// "/A".
std::optional<std::string> hexDecode(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        if (ec != std::errc() || end != s.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Stored times are microseconds; integer division drops the sub-second part before formatting the
// HTTP date.
std::string httpDate(int64_t micros) {
    return formatUTC(micros / 1000000, "%a, %d %b %Y %H:%M:%S GMT");
}

// Appends a newline to the text; a failed respond is ignored because the exchange has nothing else
// to send.
void respondText(HttpExchange& ex, int status, std::string_view text) {
    (void)ex.respond(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace

// The bucket columns that ownedBucket reads; incarnation is signed into presigned URLs, so a
// bucket re-created under the same name invalidates older URLs.
struct StorageService::BucketRow {
    std::string name;
    std::string projectID;
    bool isPublic = false;
    bool isProtected = false;
    std::string incarnation;
};

// INSERT OR IGNORE keeps an existing secret, so URLs signed before a restart still verify. The
// value is read back instead of the freshly generated one being used, because after the first run
// the generated one is discarded.
Result<std::unique_ptr<StorageService>> StorageService::open(Store& store,
                                                             const Settings& settings) {
    if (auto r = store.migrate("storage", kMigrations); !r) return std::unexpected(r.error());
    if (auto r = store.exec(
            "INSERT OR IGNORE INTO storage_secrets (name, value) VALUES ('url_secret', ?)",
            {randomHex(32)});
        !r)
        return std::unexpected(r.error());
    auto secret = store.queryOne("SELECT value FROM storage_secrets WHERE name = 'url_secret'", {});
    if (!secret) return std::unexpected(secret.error());
    // A missing row and a secret shorter than 32 characters are both treated as corrupt state, not
    // as a reason to make a new secret.
    if (!*secret || (**secret).text(0).size() < 32) return fail("state: URL secret missing");
    return std::unique_ptr<StorageService>(new StorageService(store, settings, (**secret).text(0)));
}

StorageService::StorageService(Store& store, const Settings& settings, std::string secret)
    : store_(store),
      settings_(settings),
      secret_(std::move(secret)),
      files_(settings.dataDir.empty() ? std::string() : settings.dataDir + "/objects") {}

// Looks the bucket up by name and caller together; every RPC that acts on an existing bucket goes
// through here first.
Result<StorageService::BucketRow> StorageService::ownedBucket(const Ctx& ctx,
                                                              const std::string& name) {
    if (name.empty()) return rpcFail(connect::kInvalidArgument, "bucket name is required");
    auto row = store_.queryOne(
        "SELECT name, project_id, is_public, is_protected, incarnation FROM storage_buckets "
        "WHERE name = ? AND owner_id = ?",
        {name, ctx.userID});
    if (!row) return internalFail(row.error());
    // Another user's bucket reads as missing, so names cannot be probed for their owners.
    if (!*row) return rpcFail(connect::kNotFound, "bucket not found: " + name);
    // Boolean flags are stored as integers, so any nonzero value reads as true.
    return BucketRow{(**row).text(0), (**row).text(1), (**row).integer(2) != 0,
                     (**row).integer(3) != 0, (**row).text(4)};
}

// Has no owner filter: callers must already have established ownership, either through
// ownedBucket, CreateBucket's transaction or ListBuckets' owner condition.
Result<void> StorageService::fillBucket(const std::string& name, pb::Bucket& out) {
    // Counts and sizes come from the objects themselves, so they are never out of date.
    auto row = store_.queryOne(
        "SELECT b.name, b.project_id, b.owner_id, b.created_at, b.is_public, b.is_protected, "
        "(SELECT COALESCE(SUM(size), 0) FROM storage_objects WHERE bucket = b.name), "
        "(SELECT COUNT(*) FROM storage_objects WHERE bucket = b.name) "
        "FROM storage_buckets b WHERE b.name = ?",
        {name});
    if (!row) return internalFail(row.error());
    if (!*row) return rpcFail(connect::kNotFound, "bucket not found: " + name);
    const SqlRow& r = **row;
    out.set_name(r.text(0));
    out.set_project_id(r.text(1));
    out.set_owner(r.text(2));
    // created_at holds unix microseconds, as written by CreateBucket with unixMicros.
    setTimestamp(out.mutable_created_at(), r.integer(3));
    out.set_is_public(r.integer(4) != 0);
    out.set_is_protected(r.integer(5) != 0);
    out.set_size_bytes(r.integer(6));
    out.set_object_count(r.integer(7));
    return {};
}

// Reports account usage. The bucket count comes from a subquery so that buckets without objects
// still count; the join sums only buckets that have objects.
Result<pb::GetMyStorageResponse> StorageService::GetMyStorage(Ctx& ctx,
                                                              const pb::GetMyStorageRequest&) {
    auto user = store_.queryOne("SELECT email FROM users WHERE id = ?", {ctx.userID});
    // Numbered parameter ?1 appears twice but is bound once to the caller's ID.
    auto usage = store_.queryOne(
        "SELECT (SELECT COUNT(*) FROM storage_buckets WHERE owner_id = ?1), "
        "COALESCE(SUM(o.size), 0), COUNT(o.key) FROM storage_objects o "
        "JOIN storage_buckets b ON b.name = o.bucket WHERE b.owner_id = ?1",
        {ctx.userID});
    // Both queries run before either result is checked, and a user row that is not found is
    // reported after any database error.
    if (!user) return internalFail(user.error());
    if (!usage) return internalFail(usage.error());
    if (!*user) return rpcFail(connect::kNotFound, "user not found");
    pb::GetMyStorageResponse resp;
    auto* u = resp.mutable_user();
    u->set_uid(ctx.userID);
    u->set_display_name((**user).text(0));
    u->set_email((**user).text(0));
    u->set_max_buckets(kMaxBuckets);
    u->set_bucket_count(static_cast<int32_t>((**usage).integer(0)));
    u->set_size_used((**usage).integer(1));
    u->set_object_count((**usage).integer(2));
    // The status is always active and the quota always disabled; neither comes from stored data.
    u->set_status(pb::USER_STATUS_ACTIVE);
    u->mutable_quota()->set_enabled(false);
    return resp;
}

// Names are global across accounts: a taken name is reported as taken, while later lookups of
// another account's bucket report it as missing.
Result<pb::CreateBucketResponse> StorageService::CreateBucket(
    Ctx& ctx, const pb::CreateBucketRequest& request) {
    const std::string& name = request.name();
    if (name.empty()) return rpcFail(connect::kInvalidArgument, "bucket name is required");
    if (!validBucketName(name))
        return rpcFail(connect::kInvalidArgument,
                       "invalid bucket name \"" + name +
                           "\": use 3 to 63 lower-case letters, digits, '.' and '-', starting "
                           "and ending with a letter or digit");
    // Project ownership is checked before the transaction; an empty project_id leaves the bucket
    // without a project.
    if (!request.project_id().empty()) {
        auto owned = projectOwnedBy(store_, request.project_id(), ctx.userID);
        if (!owned) return internalFail(owned.error());
        if (!*owned) return rpcFail(connect::kNotFound, "project not found");
    }
    // The name check, the count check and the insert share one transaction, so two concurrent
    // creates cannot both pass the limit or claim the same name.
    auto created = store_.transaction([&]() -> Result<void> {
        // The comparison yields 1 when the caller already owns the name and 0 when another account
        // does, which selects the message below.
        auto taken = store_.queryOne("SELECT owner_id = ? FROM storage_buckets WHERE name = ?",
                                     {ctx.userID, name});
        if (!taken) return internalFail(taken.error());
        if (*taken)
            return rpcFail(connect::kAlreadyExists,
                           (**taken).integer(0) != 0
                               ? "bucket already exists: " + name
                               : "bucket name already taken by another account: " + name);
        auto count = store_.queryOne("SELECT COUNT(*) FROM storage_buckets WHERE owner_id = ?",
                                     {ctx.userID});
        if (!count) return internalFail(count.error());
        // A caller who already owns 100 buckets gets ResourceExhausted; the 100th create still
        // succeeds because the count before it is 99.
        if ((**count).integer(0) >= kMaxBuckets)
            return rpcFail(connect::kResourceExhausted, "bucket limit of 100 reached");
        // New buckets start unprotected and get a fresh incarnation, so URLs signed for an earlier
        // bucket of the same name fail verification.
        auto r = store_.exec(
            "INSERT INTO storage_buckets (name, owner_id, project_id, is_public, is_protected, "
            "created_at, incarnation) VALUES (?, ?, ?, ?, 0, ?, ?)",
            {name, ctx.userID, request.project_id(), request.is_public(),
             unixMicros(settings_.now()), randomHex(16)});
        if (!r) return internalFail(r.error());
        return {};
    });
    if (!created) return std::unexpected(created.error());
    pb::CreateBucketResponse resp;
    // Filled after commit, so the response shows the stored row, including zero size and object
    // count.
    if (auto r = fillBucket(name, *resp.mutable_bucket()); !r) return std::unexpected(r.error());
    return resp;
}

Result<pb::GetBucketResponse> StorageService::GetBucket(Ctx& ctx,
                                                        const pb::GetBucketRequest& request) {
    auto b = ownedBucket(ctx, request.name());
    if (!b) return std::unexpected(b.error());
    pb::GetBucketResponse resp;
    if (auto r = fillBucket(b->name, *resp.mutable_bucket()); !r) return std::unexpected(r.error());
    return resp;
}

// An empty project_id matches every bucket of the caller; otherwise only that project's. Each name
// then costs one fillBucket query.
Result<pb::ListBucketsResponse> StorageService::ListBuckets(Ctx& ctx,
                                                            const pb::ListBucketsRequest& request) {
    auto rows = store_.query(
        "SELECT name FROM storage_buckets WHERE owner_id = ? AND (? = '' OR project_id = ?) "
        "ORDER BY name",
        {ctx.userID, request.project_id(), request.project_id()});
    if (!rows) return internalFail(rows.error());
    pb::ListBucketsResponse resp;
    for (const SqlRow& row : *rows)
        if (auto r = fillBucket(row.text(0), *resp.add_buckets()); !r)
            return std::unexpected(r.error());
    return resp;
}

Result<pb::DeleteBucketResponse> StorageService::DeleteBucket(
    Ctx& ctx, const pb::DeleteBucketRequest& request) {
    // Checked before ownership; if both fields are empty, this passes and ownedBucket then rejects
    // the empty name.
    if (request.confirm_name() != request.name())
        return rpcFail(connect::kInvalidArgument, "confirm_name does not match the bucket name");
    // The transaction returns the file IDs to delete, so the files are removed only after commit.
    auto removed = store_.transaction([&]() -> Result<std::vector<std::string>> {
        auto b = ownedBucket(ctx, request.name());
        if (!b) return std::unexpected(b.error());
        if (b->isProtected)
            return rpcFail(connect::kFailedPrecondition, "bucket is protected: " + request.name());
        auto files =
            store_.query("SELECT file_id FROM storage_objects WHERE bucket = ?", {b->name});
        if (!files) return internalFail(files.error());
        // A non-empty bucket is deleted only when purge_objects is set; an empty one needs no
        // flag.
        if (!files->empty() && !request.purge_objects())
            return rpcFail(connect::kFailedPrecondition, "bucket is not empty: " + request.name() +
                                                             " (purge the objects to delete it)");
        // Object rows are removed before the bucket row that they reference.
        if (auto r = store_.exec("DELETE FROM storage_objects WHERE bucket = ?", {b->name}); !r)
            return internalFail(r.error());
        if (auto r = store_.exec("DELETE FROM storage_buckets WHERE name = ?", {b->name}); !r)
            return internalFail(r.error());
        std::vector<std::string> ids;
        for (const SqlRow& row : *files)
            ids.push_back(row.text(0));
        return ids;
    });
    if (!removed) return std::unexpected(removed.error());
    // Files go only once the rows are gone for good: a rolled-back delete keeps its data.
    for (const auto& id : *removed)
        files_.remove(id);
    pb::DeleteBucketResponse resp;
    resp.set_success(true);
    return resp;
}

Result<pb::SetBucketVisibilityResponse> StorageService::SetBucketVisibility(
    Ctx& ctx, const pb::SetBucketVisibilityRequest& request) {
    // BUCKET_VISIBILITY_UNSPECIFIED and unknown values are rejected, not treated as private.
    if (request.visibility() != pb::BUCKET_VISIBILITY_PUBLIC &&
        request.visibility() != pb::BUCKET_VISIBILITY_PRIVATE)
        return rpcFail(connect::kInvalidArgument, "visibility must be public or private");
    auto b = ownedBucket(ctx, request.name());
    if (!b) return std::unexpected(b.error());
    // Making a bucket private only stops unsigned GETs; URLs signed earlier still verify because
    // they depend on the incarnation, not on visibility.
    if (auto r = store_.exec("UPDATE storage_buckets SET is_public = ? WHERE name = ?",
                             {request.visibility() == pb::BUCKET_VISIBILITY_PUBLIC, b->name});
        !r)
        return internalFail(r.error());
    pb::SetBucketVisibilityResponse resp;
    if (auto r = fillBucket(b->name, *resp.mutable_bucket()); !r) return std::unexpected(r.error());
    return resp;
}

// Within this file, the flag only blocks DeleteBucket; DeleteObject and uploads do not consult it.
Result<pb::SetBucketProtectionResponse> StorageService::SetBucketProtection(
    Ctx& ctx, const pb::SetBucketProtectionRequest& request) {
    auto b = ownedBucket(ctx, request.name());
    if (!b) return std::unexpected(b.error());
    if (auto r = store_.exec("UPDATE storage_buckets SET is_protected = ? WHERE name = ?",
                             {request.protected_(), b->name});
        !r)
        return internalFail(r.error());
    pb::SetBucketProtectionResponse resp;
    if (auto r = fillBucket(b->name, *resp.mutable_bucket()); !r) return std::unexpected(r.error());
    return resp;
}

// An empty project_id detaches the bucket; a non-empty one must be a project that the caller owns.
Result<pb::SetBucketProjectResponse> StorageService::SetBucketProject(
    Ctx& ctx, const pb::SetBucketProjectRequest& request) {
    auto b = ownedBucket(ctx, request.name());
    if (!b) return std::unexpected(b.error());
    if (!request.project_id().empty()) {
        auto owned = projectOwnedBy(store_, request.project_id(), ctx.userID);
        if (!owned) return internalFail(owned.error());
        if (!*owned) return rpcFail(connect::kNotFound, "project not found");
    }
    if (auto r = store_.exec("UPDATE storage_buckets SET project_id = ? WHERE name = ?",
                             {request.project_id(), b->name});
        !r)
        return internalFail(r.error());
    pb::SetBucketProjectResponse resp;
    if (auto r = fillBucket(b->name, *resp.mutable_bucket()); !r) return std::unexpected(r.error());
    return resp;
}

// Builds an unsigned URL, which serveObject accepts only for GET while the bucket stays public.
Result<pb::GetBucketPublicURLResponse> StorageService::GetBucketPublicURL(
    Ctx& ctx, const pb::GetBucketPublicURLRequest& request) {
    auto b = ownedBucket(ctx, request.bucket());
    if (!b) return std::unexpected(b.error());
    if (auto bad = checkKey(request.key())) return std::unexpected(*bad);
    if (!b->isPublic)
        return rpcFail(connect::kFailedPrecondition, "bucket is not public: " + b->name);
    pb::GetBucketPublicURLResponse resp;
    resp.set_url(settings_.publicBaseURL + objectURLPath(b->name, request.key()));
    return resp;
}

// Lists in byte order with S3-style prefix, delimiter and continuation semantics, reading rows in
// batches until the page fills or the matching keys run out.
Result<pb::ListObjectsResponse> StorageService::ListObjects(Ctx& ctx,
                                                            const pb::ListObjectsRequest& request) {
    // For example, 0 gives 1000, 50 gives 50, and 5000 is clamped to 1000.
    if (request.max_keys() < 0)
        return rpcFail(connect::kInvalidArgument, "max_keys must not be negative");
    auto b = ownedBucket(ctx, request.bucket());
    if (!b) return std::unexpected(b.error());
    const int32_t maxKeys =
        request.max_keys() == 0 ? kMaxListKeys : std::min(request.max_keys(), kMaxListKeys);
    const std::string& prefix = request.prefix();
    const std::string& delimiter = request.delimiter();
    // The token is the last key or common prefix of the previous page, in hex: keys are bytes.
    std::string after;
    if (!request.continuation_token().empty()) {
        auto decoded = hexDecode(request.continuation_token());
        if (!decoded) return rpcFail(connect::kInvalidArgument, "invalid continuation token");
        after = *decoded;
    }

    pb::ListObjectsResponse resp;
    int32_t emitted = 0;
    std::string last;  // the last key or common prefix put into the reply
    // The first page starts at the prefix itself, inclusive, since every matching key sorts at or
    // after it; later pages start strictly after the token.
    std::string cursor = after.empty() ? prefix : after;
    bool inclusive = after.empty();
    // Rows read per query; a page of 1000 keys can take several batches, especially when delimiter
    // groups skip many rows.
    constexpr int kBatch = 256;
    for (;;) {
        // Byte order (SQLite's BINARY collation); pages of rows keep memory bounded.
        auto rows = store_.query(
            inclusive ? "SELECT key, size, last_modified, etag, content_type, file_id "
                        "FROM storage_objects WHERE bucket = ? AND key >= ? ORDER BY key LIMIT ?"
                      : "SELECT key, size, last_modified, etag, content_type, file_id "
                        "FROM storage_objects WHERE bucket = ? AND key > ? ORDER BY key LIMIT ?",
            {b->name, cursor, kBatch});
        if (!rows) return internalFail(rows.error());
        for (const SqlRow& row : *rows) {
            const std::string& key = row.text(0);
            // Keys are sorted and start at or after the prefix, so the first non-matching key ends
            // all matches: with prefix "a/", the keys "a/x", "a/y", "b" stop at "b".
            if (key.compare(0, prefix.size(), prefix) != 0) return resp;
            std::optional<std::string> common;
            // The delimiter is searched only after the prefix: with prefix "photos/" and delimiter
            // "/", the key "photos/2020/a.jpg" folds into "photos/2020/".
            if (!delimiter.empty()) {
                auto at = key.find(delimiter, prefix.size());
                if (at != std::string::npos) common = key.substr(0, at + delimiter.size());
            }
            // Keys sharing a group are contiguous in byte order, so comparing with the last entry
            // collapses each group to one. Comparing with the token skips a group that ended the
            // previous page, since resuming after "photos/2020/" still reads "photos/2020/a.jpg".
            if (common && (*common == last || *common == after)) continue;
            // The check happens when one more entry is found, so a page truncates only when
            // something follows; exactly maxKeys entries with nothing after return untruncated.
            if (emitted == maxKeys) {
                resp.set_is_truncated(true);
                resp.set_next_continuation_token(hexEncode(last));
                return resp;
            }
            ++emitted;
            if (common) {
                resp.add_common_prefixes(*common);
                last = *common;
                continue;
            }
            auto* o = resp.add_objects();
            o->set_key(key);
            o->set_size(row.integer(1));
            setTimestamp(o->mutable_last_modified(), row.integer(2));
            // Stored ETags are unquoted; the listing adds the quotes that HTTP ETags carry.
            o->set_etag("\"" + row.text(3) + "\"");
            o->set_content_type(row.text(4));
            o->set_storage_class("STANDARD");
            last = key;
        }
        // A short batch means the table has no more rows past the cursor.
        if (rows->size() < static_cast<std::size_t>(kBatch)) return resp;
        // Resumes after the last row read, not the last one emitted, so skipped group members are
        // not fetched again.
        cursor = rows->back().text(0);
        inclusive = false;
    }
}

// The key is validated before the bucket lookup, so a bad key fails the same way for any bucket
// name.
Result<pb::DeleteObjectResponse> StorageService::DeleteObject(
    Ctx& ctx, const pb::DeleteObjectRequest& request) {
    if (auto bad = checkKey(request.key())) return std::unexpected(*bad);
    auto removed = store_.transaction([&]() -> Result<std::string> {
        auto b = ownedBucket(ctx, request.bucket());
        if (!b) return std::unexpected(b.error());
        auto row =
            store_.queryOne("SELECT file_id FROM storage_objects WHERE bucket = ? AND key = ?",
                            {b->name, request.key()});
        if (!row) return internalFail(row.error());
        if (!*row) return rpcFail(connect::kNotFound, "object not found: " + request.key());
        if (auto r = store_.exec("DELETE FROM storage_objects WHERE bucket = ? AND key = ?",
                                 {b->name, request.key()});
            !r)
            return internalFail(r.error());
        // The file ID leaves the transaction so its file can be removed after the row deletion
        // commits.
        return (**row).text(0);
    });
    if (!removed) return std::unexpected(removed.error());
    files_.remove(*removed);
    pb::DeleteObjectResponse resp;
    resp.set_success(true);
    return resp;
}

// Computes the expiry in whole seconds since the epoch from settings_.now(), writes it to
// `expiresAt` for the caller, and signs it along with the method, bucket, incarnation and key.
Result<std::string> StorageService::signURL(const Ctx& ctx, const std::string& bucket,
                                            const std::string& key, std::string_view method,
                                            int32_t expiresIn, int64_t& expiresAt) {
    if (auto bad = checkKey(key)) return std::unexpected(*bad);
    // For example, 604800 is accepted and 604801 is rejected; zero and negative values fall
    // through to the default.
    if (expiresIn > kMaxExpiry)
        return rpcFail(connect::kInvalidArgument, "expires_in must be at most 604800 seconds");
    auto b = ownedBucket(ctx, bucket);
    if (!b) return std::unexpected(b.error());
    // A GET URL may name an object that does not exist yet: fetching it answers 404.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(settings_.now().time_since_epoch())
            .count();
    // With now = 1000 and expiresIn = 0, expiresAt is 1000 + 3600 = 4600.
    expiresAt = now + (expiresIn <= 0 ? kDefaultExpiry : expiresIn);
    return presignedURL(settings_.publicBaseURL, secret_, method, b->name, b->incarnation, key,
                        expiresAt);
}

Result<pb::GetObjectDownloadURLResponse> StorageService::GetObjectDownloadURL(
    Ctx& ctx, const pb::GetObjectDownloadURLRequest& request) {
    int64_t expiresAt = 0;
    auto url =
        signURL(ctx, request.bucket(), request.key(), "GET", request.expires_in(), expiresAt);
    if (!url) return std::unexpected(url.error());
    pb::GetObjectDownloadURLResponse resp;
    resp.set_url(*url);
    // Repeats signURL's defaulting, so the reported lifetime matches the signed one.
    resp.set_expires_in(request.expires_in() <= 0 ? kDefaultExpiry : request.expires_in());
    return resp;
}

Result<pb::GeneratePresignedURLResponse> StorageService::GeneratePresignedURL(
    Ctx& ctx, const pb::GeneratePresignedURLRequest& request) {
    std::string_view method;
    // An unspecified method is treated as GET; any other value is rejected before signing.
    switch (request.method()) {
        case pb::PRESIGN_METHOD_UNSPECIFIED:
        case pb::PRESIGN_METHOD_GET:
            method = "GET";
            break;
        case pb::PRESIGN_METHOD_PUT:
            method = "PUT";
            break;
        default:
            return rpcFail(connect::kInvalidArgument, "method must be GET or PUT");
    }
    int64_t expiresAt = 0;
    auto url =
        signURL(ctx, request.bucket(), request.key(), method, request.expires_in(), expiresAt);
    if (!url) return std::unexpected(url.error());
    pb::GeneratePresignedURLResponse resp;
    auto* p = resp.mutable_presigned_url();
    p->set_url(*url);
    // An absolute time in seconds, unlike the relative expires_in of GetObjectDownloadURL.
    p->mutable_expires_at()->set_seconds(expiresAt);
    p->set_method(std::string(method));
    p->set_key(request.key());
    return resp;
}

// The LEFT JOIN keeps empty buckets in the counts. The join yields one row per object, so buckets
// are counted with DISTINCT: a bucket holding 3 objects gives 3 joined rows but counts once.
Result<pb::GetStorageStatsResponse> StorageService::GetStorageStats(
    Ctx& ctx, const pb::GetStorageStatsRequest&) {
    auto rows = store_.query(
        "SELECT b.project_id, COUNT(DISTINCT b.name), COALESCE(SUM(o.size), 0), COUNT(o.key) "
        "FROM storage_buckets b LEFT JOIN storage_objects o ON o.bucket = b.name "
        "WHERE b.owner_id = ? GROUP BY b.project_id",
        {ctx.userID});
    if (!rows) return internalFail(rows.error());
    pb::GetStorageStatsResponse resp;
    auto* s = resp.mutable_stats();
    for (const SqlRow& row : *rows) {
        s->set_total_buckets(s->total_buckets() + static_cast<int32_t>(row.integer(1)));
        s->set_total_size_bytes(s->total_size_bytes() + row.integer(2));
        s->set_total_objects(s->total_objects() + row.integer(3));
        (*s->mutable_buckets_by_project())[row.text(0)] = static_cast<int32_t>(row.integer(1));
    }
    return resp;
}

// ---------------------------------------------------------------------------------------------
// Object contents over plain HTTP

void StorageService::mount(HttpServer& server) {
    // Kept so serveObject can reach the server's test hooks.
    server_ = &server;
    server.route(std::string(kRoutePrefix), [this](HttpExchange& ex) { serveObject(ex); });
}

void StorageService::serveObject(HttpExchange& ex) {
    const std::string path = ex.path();
    if (path.compare(0, kRoutePrefix.size(), kRoutePrefix) != 0)
        return respondText(ex, 404, "not found");
    // The split is at the first slash, so bucket names cannot contain '/' while keys can:
    // "/objects/b/a/c.txt" gives bucket "b" and key "a/c.txt".
    const std::string rest = path.substr(kRoutePrefix.size());
    const auto slash = rest.find('/');
    // An empty bucket ("/objects//k") or empty key ("/objects/b/") is refused before any lookup.
    if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size())
        return respondText(ex, 404, "not found: want /objects/<bucket>/<key>");
    const std::string bucket = rest.substr(0, slash);
    const std::string key = rest.substr(slash + 1);
    const std::string& method = ex.method();
    // Only GET and PUT are served; a 405 response carries the Allow header listing both.
    if (method != "GET" && method != "PUT") {
        (void)ex.respond(405, "text/plain; charset=utf-8", "method not allowed\n", [] {
            net::Headers h;
            h.set("Allow", "GET, PUT");
            return h;
        }());
        return;
    }

    const std::string sig = ex.query("sig");
    auto row = store_.queryOne("SELECT is_public, incarnation FROM storage_buckets WHERE name = ?",
                               {bucket});
    if (!row) return respondText(ex, 500, row.error().message());
    // Unsigned access is possible only for GET on an existing public bucket; PUT always needs a
    // valid signature.
    const bool publicRead = method == "GET" && *row && (**row).integer(0) != 0;
    // No bucket, no incarnation: a URL signed for one cannot match the empty text.
    const std::string incarnation = *row ? (**row).text(1) : std::string();
    // Signatures are checked before anything about the object is revealed.
    if (!(sig.empty() && publicRead)) {
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(settings_.now().time_since_epoch())
                .count();
        // The expiry and signed method come from the query string and are checked against the
        // request's actual method, the bucket's current incarnation and the current time.
        auto check = verifyPresigned(secret_, method, bucket, incarnation, key, ex.query("expires"),
                                     ex.query("method"), sig, now);
        if (check != PresignCheck::Ok)
            return respondText(ex, 403,
                               std::string("forbidden: ") + std::string(presignCheckText(check)));
    }
    // Reached only after the signature passes, so an unsigned or badly signed request for a
    // missing bucket gets 403, not 404.
    if (!*row) return respondText(ex, 404, "bucket not found");

    // Faults act once the request is known to be valid, so tests see them and nothing else.
    TestHooks* hooks = server_ ? server_->testHooks() : nullptr;
    // Faults are looked up under the method plus " /objects", for example "GET /objects".
    auto fault = hooks ? hooks->takeFault(method + " /objects") : std::nullopt;
    bool truncate = false;
    if (fault) {
        // The delay applies before whatever action follows, including None.
        if (fault->delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        switch (fault->action) {
            case Fault::Action::Drop:
                return ex.abort();
            case Fault::Action::Reset:
                return ex.reset();
            case Fault::Action::Raw:
                (void)ex.respond(fault->status, fault->contentType, fault->body);
                return;
            case Fault::Action::Error:
                return respondText(ex, 500, fault->message);
            case Fault::Action::Truncate:
                truncate = true;
                break;
            case Fault::Action::None:
                break;
        }
    }
    if (method == "PUT") {
        // A truncated upload: the client is cut off while its body is still arriving.
        if (truncate) return ex.abort();
        return putObject(ex, bucket, key);
    }
    // For GET, truncation is carried into getObject, which cuts the body halfway.
    getObject(ex, bucket, key, truncate);
}

void StorageService::putObject(HttpExchange& ex, const std::string& bucket,
                               const std::string& key) {
    std::optional<int64_t> expected;
    // An absent header leaves `expected` empty; "12a" fails the end check and "-1" fails the sign
    // check, both with 400.
    if (std::string cl = ex.headers().get("Content-Length"); !cl.empty()) {
        int64_t n = 0;
        auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
        if (ec != std::errc() || end != cl.data() + cl.size() || n < 0)
            return respondText(ex, 400, "bad Content-Length");
        expected = n;
    }
    // The body goes into a new file before any row changes, so readers keep seeing the previous
    // object until the upsert commits.
    auto written = files_.write(
        [&ex](char* buffer, std::size_t size) { return ex.readBody(buffer, size); }, expected);
    // An upload cut short leaves whatever object was there before.
    if (!written) return respondText(ex, 400, "upload incomplete: " + written.error().message());
    std::string contentType = ex.headers().get("Content-Type");
    if (contentType.empty()) contentType = kDefaultContentType;

    // The upsert and the read of the old file ID share one transaction, so the file being replaced
    // is the one this write displaced.
    auto replaced = store_.transaction([&]() -> Result<std::optional<std::string>> {
        auto old = store_.queryOne(
            "SELECT file_id FROM storage_objects WHERE bucket = ? AND key = ?", {bucket, key});
        if (!old) return std::unexpected(old.error());
        auto r = store_.exec(
            "INSERT INTO storage_objects (bucket, key, file_id, size, content_type, etag, "
            "last_modified) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (bucket, key) DO UPDATE SET "
            "file_id = excluded.file_id, size = excluded.size, "
            "content_type = excluded.content_type, etag = excluded.etag, "
            "last_modified = excluded.last_modified",
            {bucket, key, written->fileID, written->size, contentType, written->etag,
             unixMicros(settings_.now())});
        if (!r) return std::unexpected(r.error());
        return *old ? std::optional<std::string>((**old).text(0)) : std::nullopt;
    });
    // The new file is removed on any failure, so no file is left without a row.
    if (!replaced) {
        files_.remove(written->fileID);
        // The bucket went away while the body was arriving.
        if (replaced.error().kind() == kConstraintError)
            return respondText(ex, 404, "bucket not found");
        return respondText(ex, 500, replaced.error().message());
    }
    // The old file is removed only after commit, when no row points at it any more.
    if (*replaced) files_.remove(**replaced);
    net::Headers h;
    h.set("ETag", "\"" + written->etag + "\"");
    (void)ex.respond(200, "text/plain; charset=utf-8", "", h);
}

void StorageService::getObject(HttpExchange& ex, const std::string& bucket, const std::string& key,
                               bool truncate) {
    // A PUT may replace the file between the lookup and the open; look again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt re-reads the row, so a retry picks up the file ID that a concurrent PUT has
        // just committed.
        auto row = store_.queryOne(
            "SELECT file_id, content_type, etag, last_modified FROM storage_objects "
            "WHERE bucket = ? AND key = ?",
            {bucket, key});
        if (!row) return respondText(ex, 500, row.error().message());
        if (!*row) return respondText(ex, 404, "object not found");
        auto path = files_.pathOf((**row).text(0));
        if (!path) return respondText(ex, 500, path.error().message());
        int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // ENOENT means the looked-up file was removed after the lookup; after three such
            // misses, the loop ends in 404.
            if (errno == ENOENT) continue;
            return respondText(ex, 500, "open object: " + errnoText(errno));
        }
        // The length comes from the open descriptor, so Content-Length matches the bytes actually
        // read even if the path is replaced meanwhile.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return respondText(ex, 500, "stat object: " + errnoText(errno));
        }
        net::Headers h;
        h.set("Content-Type", (**row).text(1));
        h.set("Content-Length", std::to_string(st.st_size));
        h.set("ETag", "\"" + (**row).text(2) + "\"");
        h.set("Last-Modified", httpDate((**row).integer(3)));
        // If the head cannot be written, nothing else is sent; the descriptor is still closed.
        if (!ex.writeHead(200, h)) {
            ::close(fd);
            return;
        }
        std::vector<char> buffer(ObjectFiles::kPiece);
        // A truncated reply promises the whole length and stops halfway.
        int64_t left = truncate ? st.st_size / 2 : std::numeric_limits<int64_t>::max();
        for (;;) {
            if (left <= 0) {
                ex.abort();
                break;
            }
            // Reads at most the smaller of the bytes left and the buffer size, so a truncated
            // reply stops exactly at its limit.
            ssize_t n = ::read(fd, buffer.data(),
                               static_cast<std::size_t>(
                                   std::min<int64_t>(left, static_cast<int64_t>(buffer.size()))));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // The length is promised already: all that is left is to cut the connection.
                ex.abort();
                break;
            }
            // End of file with the full length sent completes the reply normally.
            if (n == 0) {
                (void)ex.finish();
                break;
            }
            // A failed write ends the transfer without abort or finish; only the descriptor is
            // closed.
            if (!ex.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
            left -= n;
        }
        ::close(fd);
        return;
    }
    respondText(ex, 404, "object not found");
}

}  // namespace vesk::emulator
