// The emulator's object storage: bucket and listing RPCs called directly, object contents
// through presigned URLs over real HTTP against an in-process server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/auth_service.h"
#include "emulator/connect_endpoint.h"
#include "emulator/http_server.h"
#include "emulator/platform_services.h"
#include "emulator/presign.h"
#include "emulator/project_service.h"
#include "internal/connect/client.h"
#include "internal/connect/protocol.h"
#include "internal/net/http_client.h"

namespace vesk::emulator {
namespace {

namespace fs = std::filesystem;
namespace pb = ::storage::v1;
using namespace std::chrono_literals;

// Start of the fake clock, in seconds. `seconds` begins here and the platform's clock reads it, so
// timestamps such as created_at, last_modified and expires_at can be checked exactly, for example
// kStart + 3600 for a one-hour URL.
constexpr int64_t kStart = 1'700'000'000;  // seconds

// Passes only when `r` failed with `code`. The codes are compared by name, so a mismatch prints
// readable names. The ASSERT returns only from this helper, so the calling test goes on to its
// next check.
void expectCode(const Result<void>& r, int code, const std::string& what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(connect::codeName(connect::errorCode(r.error())), connect::codeName(code))
        << what << ": " << r.error().message();
}

// Drops the value of any Result<T> and keeps its error, so expectCode can check every RPC through
// a single Result<void> signature.
template <typename T>
Result<void> asVoid(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Each test gets its own temporary directory, HTTP server, Platform and two seeded users, ann and
// bob. RPCs are called directly on the storage service, while object bytes travel over real HTTP
// to the same server.
class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The counter is static, so each fixture instance in the process gets a new directory. The
        // pid keeps test processes running at the same time apart.
        static std::atomic<int> serial{0};
        root = fs::temp_directory_path() /
               ("emulator-storage-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        // Clears anything left by an earlier run that had the same pid and serial, so the file
        // counts in objectFiles start from zero.
        fs::remove_all(root);
        fs::create_directories(root / "data");

        // The server listens before the Settings are filled in, because publicBaseURL is copied
        // from its baseURL. Presigned URLs are later checked to begin with that same base.
        server = std::make_unique<HttpServer>(HttpServerOptions{});
        ASSERT_TRUE(server->listen());
        Settings s;
        s.fastPasswordHash = true;
        s.publicBaseURL = server->baseURL();
        s.dataDir = (root / "data").string();
        // The platform's clock is driven by the `seconds` field. Tests move time with `seconds +=
        // n`, and the atomic load keeps the server's reads apart from those writes. The lambda
        // captures `this`, so the platform must be released before the fixture goes away.
        s.clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load()));
        };
        auto p = Platform::open(s);
        ASSERT_TRUE(p) << p.error().message();
        platform = std::move(*p);
        // Seeds the two accounts that as() looks up below. Their passwords are used only by the
        // Connect login test.
        ASSERT_TRUE(platform->seedUsers(
            {{"ann@example.com", "ann-password"}, {"bob@example.com", "bob-password"}}));
        // Routes are registered on the router and the server before start(). The "/" route sends
        // Connect calls through the same router.
        platform->registerWith(router, *server);
        server->route("/", connectHandler(router, *platform, nullptr));
        ASSERT_TRUE(server->start());
        // Built after start() so that both users already exist in the store when their ids are
        // read.
        ann = as("ann@example.com");
        bob = as("bob@example.com");
    }

    // Stops the server first so no request can reach a platform that is being destroyed. The
    // platform is then released before its directory is removed.
    void TearDown() override {
        server->stop();
        platform.reset();
        fs::remove_all(root);
    }

    StorageService& storage() { return platform->storage(); }

    // Builds the context of an already authenticated caller. Direct RPC calls skip the Connect
    // layer, so only userID and userEmail are filled in. If the user is missing, the EXPECT fails
    // and an empty context is returned.
    connect::CallContext as(const std::string& email) {
        auto u = findUserByEmail(platform->store(), email);
        EXPECT_TRUE(u && *u) << email;
        connect::CallContext ctx;
        if (u && *u) {
            ctx.userID = (**u).id;
            ctx.userEmail = (**u).email;
        }
        return ctx;
    }

    // Defaults to a private bucket with no project. `ctx` decides the owner.
    Result<pb::CreateBucketResponse> createBucket(connect::CallContext& ctx,
                                                  const std::string& name,
                                                  const std::string& project = "",
                                                  bool isPublic = false) {
        pb::CreateBucketRequest req;
        req.set_name(name);
        req.set_project_id(project);
        req.set_is_public(isPublic);
        return storage().CreateBucket(ctx, req);
    }

    // `confirm` must repeat the name exactly; BucketLifecycle shows that a different case is
    // refused. `purge` is needed only when the bucket still holds objects.
    Result<pb::DeleteBucketResponse> deleteBucket(connect::CallContext& ctx,
                                                  const std::string& name,
                                                  const std::string& confirm, bool purge) {
        pb::DeleteBucketRequest req;
        req.set_name(name);
        req.set_confirm_name(confirm);
        req.set_purge_objects(purge);
        return storage().DeleteBucket(ctx, req);
    }

    // Always asks as ann. On failure it returns an empty Bucket, so counts read as zero and the
    // caller's EXPECT fails too.
    pb::Bucket getBucket(const std::string& name) {
        pb::GetBucketRequest req;
        req.set_name(name);
        auto r = storage().GetBucket(ann, req);
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->bucket() : pb::Bucket{};
    }

    // Always signs as ann, with a 60-second lifetime unless told otherwise. On failure it returns
    // an empty URL, so the fetch that follows fails as well.
    std::string presign(const std::string& bucket, const std::string& key, pb::PresignMethod method,
                        int32_t expiresIn = 60) {
        pb::GeneratePresignedURLRequest req;
        req.set_bucket(bucket);
        req.set_key(key);
        req.set_method(method);
        req.set_expires_in(expiresIn);
        auto r = storage().GeneratePresignedURL(ann, req);
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->presigned_url().url() : "";
    }

    // Status of a PUT of `body` to `url`.
    int put(const std::string& url, const std::string& body,
            const std::string& contentType = "text/plain") {
        // Returns 0 when the request never got an HTTP response, so a transport error cannot pass
        // as a status.
        net::Request r;
        r.method = "PUT";
        r.url = url;
        r.body = body;
        r.headers.set("Content-Type", contentType);
        auto got = net::fetch(r);
        EXPECT_TRUE(got) << got.error().message();
        return got ? got->response.status : 0;
    }

    // Returns an empty BufferedResponse on a transport error. Its default status then fails any
    // check for 200 or 403.
    net::BufferedResponse get(const std::string& url) {
        net::Request r;
        r.url = url;
        auto got = net::fetch(r);
        EXPECT_TRUE(got) << got.error().message();
        return got ? *got : net::BufferedResponse{};
    }

    // Signs a fresh PUT URL for each call. The ASSERT returns only from this helper.
    void putObject(const std::string& bucket, const std::string& key, const std::string& body) {
        ASSERT_EQ(put(presign(bucket, key, pb::PRESIGN_METHOD_PUT), body), 200) << key;
    }

    // Signs a fresh GET URL, so it works at any clock time, whatever URLs a test has let expire.
    std::string getObject(const std::string& bucket, const std::string& key) {
        auto r = get(presign(bucket, key, pb::PRESIGN_METHOD_GET));
        EXPECT_EQ(r.response.status, 200) << key;
        return r.body;
    }

    // The names of the object files, and whether anything else lies about.
    std::vector<std::string> objectFiles() {
        // Walks the whole temporary root and records each regular file relative to it, such as
        // "data/objects/<name>". Any stray or temporary file therefore shows up in the count.
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            auto rel = fs::relative(e.path(), root).string();
            names.push_back(rel);
        }
        return names;
    }

    fs::path root;
    // Read by the clock lambda set up in SetUp. Tests change it to move time forward or back.
    std::atomic<int64_t> seconds{kStart};
    // Declared before server and platform, so it is destroyed after both of them.
    connect::Router router;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<Platform> platform;
    connect::CallContext ann, bob;
};

// ---------------------------------------------------------------------------------------------
// Buckets

TEST_F(StorageTest, BucketLifecycle) {
    // createProject returns the new project's id, which the bucket and the ListBuckets filter use
    // below.
    auto project = createProject(platform->store(), platform->settings(), ann.userID, "web");
    ASSERT_TRUE(project);
    auto made = createBucket(ann, "photos", *project, true);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->bucket().name(), "photos");
    EXPECT_EQ(made->bucket().project_id(), *project);
    EXPECT_EQ(made->bucket().owner(), ann.userID);
    EXPECT_TRUE(made->bucket().is_public());
    EXPECT_FALSE(made->bucket().is_protected());
    // The clock stays at kStart until a test moves it, so the creation time is known exactly.
    EXPECT_EQ(made->bucket().created_at().seconds(), kStart);
    ASSERT_TRUE(createBucket(ann, "archive"));

    // Counts and sizes follow every upload, replacement and delete.
    putObject("photos", "a.jpg", std::string(1000, 'a'));
    // The two uploads total 1000 + 24 = 1024 bytes.
    putObject("photos", "b/c.jpg", std::string(24, 'c'));
    EXPECT_EQ(getBucket("photos").object_count(), 2);
    EXPECT_EQ(getBucket("photos").size_bytes(), 1024);
    // Replacing a.jpg keeps two objects, and the size becomes 10 + 24 = 34. Then deleting b/c.jpg
    // leaves 34 − 24 = 10.
    putObject("photos", "a.jpg", std::string(10, 'a'));
    EXPECT_EQ(getBucket("photos").object_count(), 2);
    EXPECT_EQ(getBucket("photos").size_bytes(), 34);
    pb::DeleteObjectRequest del;
    del.set_bucket("photos");
    del.set_key("b/c.jpg");
    ASSERT_TRUE(storage().DeleteObject(ann, del));
    EXPECT_EQ(getBucket("photos").size_bytes(), 10);
    expectCode(asVoid(storage().DeleteObject(ann, del)), connect::kNotFound, "deleted twice");

    // The per-user totals cover both buckets: two buckets, one object and 10 bytes. The display
    // name shown is the user's email.
    auto mine = storage().GetMyStorage(ann, {});
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->user().uid(), ann.userID);
    EXPECT_EQ(mine->user().display_name(), "ann@example.com");
    EXPECT_EQ(mine->user().bucket_count(), 2);
    EXPECT_EQ(mine->user().size_used(), 10);
    EXPECT_EQ(mine->user().object_count(), 1);
    EXPECT_EQ(storage().GetMyStorage(bob, {})->user().bucket_count(), 0);

    // ListBuckets returns the caller's buckets by name, so "archive" comes before "photos". The
    // project filter keeps only "photos".
    auto all = storage().ListBuckets(ann, {});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->buckets_size(), 2);
    EXPECT_EQ(all->buckets(0).name(), "archive");
    EXPECT_EQ(all->buckets(1).name(), "photos");
    pb::ListBucketsRequest byProject;
    byProject.set_project_id(*project);
    EXPECT_EQ(storage().ListBuckets(ann, byProject)->buckets_size(), 1);
    EXPECT_EQ(storage().ListBuckets(bob, {})->buckets_size(), 0);

    // Delete: the name repeated, a non-empty bucket only with purge, a protected one never.
    expectCode(asVoid(deleteBucket(ann, "photos", "Photos", true)), connect::kInvalidArgument,
               "confirm name differs");
    // Each refusal below breaks one rule at a time: confirm name, purge, protection, owner. The
    // final count check shows that none of them removed anything.
    expectCode(asVoid(deleteBucket(ann, "photos", "photos", false)), connect::kFailedPrecondition,
               "objects without purge");
    pb::SetBucketProtectionRequest protect;
    protect.set_name("photos");
    protect.set_protected_(true);
    ASSERT_TRUE(storage().SetBucketProtection(ann, protect));
    expectCode(asVoid(deleteBucket(ann, "photos", "photos", true)), connect::kFailedPrecondition,
               "protected");
    protect.set_protected_(false);
    ASSERT_TRUE(storage().SetBucketProtection(ann, protect));
    // Another user's bucket answers NotFound, just as a missing one would.
    expectCode(asVoid(deleteBucket(bob, "photos", "photos", true)), connect::kNotFound,
               "another user's bucket");
    EXPECT_EQ(getBucket("photos").object_count(), 1) << "refused deletes change nothing";

    ASSERT_TRUE(deleteBucket(ann, "photos", "photos", true));
    ASSERT_TRUE(deleteBucket(ann, "archive", "archive", false)) << "empty needs no purge";
    EXPECT_EQ(storage().ListBuckets(ann, {})->buckets_size(), 0);
    // After the purge and the empty delete, no regular file is left anywhere under the root.
    EXPECT_TRUE(objectFiles().empty()) << "purged objects leave no files";
    // The name is free again.
    EXPECT_TRUE(createBucket(bob, "photos"));
}

// Each case is a single create that must fail with the given code. Afterwards ann still has only
// "taken", so no failed attempt created a bucket.
TEST_F(StorageTest, BucketRequestsThatFail) {
    ASSERT_TRUE(createBucket(ann, "taken"));
    auto bobProject = createProject(platform->store(), platform->settings(), bob.userID, "p");
    ASSERT_TRUE(bobProject);

    struct Case {
        const char* what;
        connect::CallContext* who;
        std::string name;
        std::string project;
        int code;
    };
    // "taken" is accepted, while "ab" (two characters) and 64 characters are refused. Upper case,
    // slashes, "..", a leading hyphen and a blank are refused too.
    const std::vector<Case> cases = {
        {"same name, same user", &ann, "taken", "", connect::kAlreadyExists},
        {"same name, other user: names are global", &bob, "taken", "", connect::kAlreadyExists},
        {"empty", &ann, "", "", connect::kInvalidArgument},
        {"too short", &ann, "ab", "", connect::kInvalidArgument},
        {"too long", &ann, std::string(64, 'a'), "", connect::kInvalidArgument},
        {"upper case", &ann, "Photos", "", connect::kInvalidArgument},
        {"slash", &ann, "a/b/c", "", connect::kInvalidArgument},
        {"dot dot", &ann, "a..b", "", connect::kInvalidArgument},
        {"leading hyphen", &ann, "-abc", "", connect::kInvalidArgument},
        {"blank", &ann, "a bc", "", connect::kInvalidArgument},
        {"another user's project", &ann, "fresh", *bobProject, connect::kNotFound},
        {"unknown project", &ann, "fresh", "no-such-project", connect::kNotFound},
    };
    for (const Case& c : cases)
        expectCode(asVoid(createBucket(*c.who, c.name, c.project)), c.code, c.what);
    EXPECT_EQ(storage().ListBuckets(ann, {})->buckets_size(), 1);

    pb::GetBucketRequest get;
    get.set_name("taken");
    // Another user's bucket and a missing one both give NotFound, so a caller cannot tell them
    // apart.
    expectCode(asVoid(storage().GetBucket(bob, get)), connect::kNotFound, "other user's get");
    get.set_name("missing");
    expectCode(asVoid(storage().GetBucket(ann, get)), connect::kNotFound, "missing get");

    pb::ListObjectsRequest list;
    list.set_bucket("taken");
    expectCode(asVoid(storage().ListObjects(bob, list)), connect::kNotFound, "other user's list");

    pb::GeneratePresignedURLRequest sign;
    sign.set_bucket("taken");
    sign.set_key("k");
    sign.set_method(pb::PRESIGN_METHOD_PUT);
    expectCode(asVoid(storage().GeneratePresignedURL(bob, sign)), connect::kNotFound,
               "presign in another user's bucket");
    // 7 × 24 × 3600 + 1 = 604801 seconds, one second over seven days.
    sign.set_expires_in(7 * 24 * 3600 + 1);
    expectCode(asVoid(storage().GeneratePresignedURL(ann, sign)), connect::kInvalidArgument,
               "expiry too long");
    // Puts the lifetime back to 60 so that the empty key is the only fault in this request.
    sign.set_expires_in(60);
    sign.set_key("");
    expectCode(asVoid(storage().GeneratePresignedURL(ann, sign)), connect::kInvalidArgument,
               "empty key");
}

// ---------------------------------------------------------------------------------------------
// Listing

TEST_F(StorageTest, ListingWithPrefixDelimiterAndTruncation) {
    // Each object's body is its own key. The keys are chosen so that "docs/" and "docsify" share
    // the prefix "docs".
    ASSERT_TRUE(createBucket(ann, "logs"));
    for (const char* key : {"a.txt", "docs/1.txt", "docs/2.txt", "docs/sub/3.txt", "logs/x",
                            "logs/y", "zeta", "docsify"})
        putObject("logs", key, key);

    struct Case {
        const char* what;
        std::string prefix;
        std::string delimiter;
        int32_t maxKeys;
        std::vector<std::string> keys;
        std::vector<std::string> prefixes;
        bool truncated;
    };
    // With "/" at the top level, keys that hold a slash fold into "docs/" and "logs/", and
    // "docsify" stays a key. maxKeys 2 counts keys and prefixes together, in name order: "a.txt",
    // then "docs/", and the rest is cut off. maxKeys 3 on "docs/" returns exactly three entries
    // and is not truncated. A maxKeys of 0 returns everything.
    const std::vector<Case> cases = {
        {"top level", "", "/", 0, {"a.txt", "docsify", "zeta"}, {"docs/", "logs/"}, false},
        {"one folder", "docs/", "/", 0, {"docs/1.txt", "docs/2.txt"}, {"docs/sub/"}, false},
        {"recursive", "docs/", "", 0, {"docs/1.txt", "docs/2.txt", "docs/sub/3.txt"}, {}, false},
        {"prefix not ending in the delimiter", "docs", "/", 0, {"docsify"}, {"docs/"}, false},
        {"cut after two entries", "", "/", 2, {"a.txt"}, {"docs/"}, true},
        {"exactly as many as asked",
         "docs/",
         "/",
         3,
         {"docs/1.txt", "docs/2.txt"},
         {"docs/sub/"},
         false},
        {"nothing matches", "nope/", "/", 0, {}, {}, false},
        {"a whole key as prefix", "zeta", "/", 0, {"zeta"}, {}, false},
    };
    for (const Case& c : cases) {
        pb::ListObjectsRequest req;
        req.set_bucket("logs");
        req.set_prefix(c.prefix);
        req.set_delimiter(c.delimiter);
        req.set_max_keys(c.maxKeys);
        auto r = storage().ListObjects(ann, req);
        ASSERT_TRUE(r) << c.what << ": " << r.error().message();
        std::vector<std::string> got;
        for (const auto& o : r->objects())
            got.push_back(o.key());
        EXPECT_EQ(got, c.keys) << c.what;
        EXPECT_EQ(
            std::vector<std::string>(r->common_prefixes().begin(), r->common_prefixes().end()),
            c.prefixes)
            << c.what;
        EXPECT_EQ(r->is_truncated(), c.truncated) << c.what;
        // A continuation token is present exactly when the listing is truncated.
        EXPECT_EQ(r->next_continuation_token().empty(), !c.truncated) << c.what;
    }
}

TEST_F(StorageTest, PagesJoinUpToTheFullListing) {
    ASSERT_TRUE(createBucket(ann, "pages"));
    for (const char* key : {"a", "b/1", "b/2", "c", "d/x/1", "d/y", "e"})
        putObject("pages", key, "x");
    // Runs once folded on "/" and once flat, with no delimiter.
    for (const std::string delimiter : {"/", ""}) {
        pb::ListObjectsRequest req;
        req.set_bucket("pages");
        req.set_delimiter(delimiter);
        auto whole = storage().ListObjects(ann, req);
        ASSERT_TRUE(whole);
        // The expected page sequence is the full listing's keys and prefixes merged in sorted
        // order. With "/" that is a, b/, c, d/, e, since "d/x/1" and "d/y" fold into "d/".
        std::vector<std::string> want;
        for (const auto& p : whole->common_prefixes())
            want.push_back(p);
        for (const auto& o : whole->objects())
            want.push_back(o.key());
        std::sort(want.begin(), want.end());

        std::vector<std::string> got;
        req.set_max_keys(1);
        // At most 20 pages, more than the seven keys need, so a token that never ends the listing
        // fails instead of looping forever.
        for (int page = 0; page < 20; ++page) {
            auto r = storage().ListObjects(ann, req);
            ASSERT_TRUE(r) << r.error().message();
            // With max_keys 1, every page must hold exactly one entry, whether it is a key or a
            // prefix.
            ASSERT_EQ(r->objects_size() + r->common_prefixes_size(), 1) << "page " << page;
            for (const auto& p : r->common_prefixes())
                got.push_back(p);
            for (const auto& o : r->objects())
                got.push_back(o.key());
            if (!r->is_truncated()) break;
            req.set_continuation_token(r->next_continuation_token());
        }
        EXPECT_EQ(got, want) << "delimiter \"" << delimiter << "\"";
    }
    // A made-up token is refused as InvalidArgument, not read as a position in the listing.
    pb::ListObjectsRequest bad;
    bad.set_bucket("pages");
    bad.set_continuation_token("zz");
    expectCode(asVoid(storage().ListObjects(ann, bad)), connect::kInvalidArgument, "bad token");
}

// ---------------------------------------------------------------------------------------------
// Presigned transfers

TEST_F(StorageTest, PresignedPutThenGetStreamsWholeFiles) {
    ASSERT_TRUE(createBucket(ann, "media"));
    // Several pieces of 64 KiB and a ragged end.
    std::string data(3 * 1024 * 1024 + 7, '\0');
    // Each byte depends on its position, so a dropped, repeated or reordered chunk makes the final
    // comparison fail. The size is 3 MiB + 7 = 3145735 bytes.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7919) >> 3);
    // The file is written under the root so the upload streams from disk through bodyFile instead
    // of from memory.
    const fs::path src = root / "upload.bin";
    std::ofstream(src, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));

    pb::GeneratePresignedURLRequest req;
    req.set_bucket("media");
    req.set_key("clips/intro.mp4");
    req.set_method(pb::PRESIGN_METHOD_PUT);
    req.set_content_type("video/mp4");
    req.set_expires_in(3600);
    auto signedPut = storage().GeneratePresignedURL(ann, req);
    ASSERT_TRUE(signedPut);
    EXPECT_EQ(signedPut->presigned_url().method(), "PUT");
    EXPECT_EQ(signedPut->presigned_url().key(), "clips/intro.mp4");
    // The expiry is the clock time plus the lifetime: kStart + 3600.
    EXPECT_EQ(signedPut->presigned_url().expires_at().seconds(), kStart + 3600);
    // rfind at position 0 returning 0 means the URL starts with the server base followed by
    // "/objects/media/".
    EXPECT_EQ(signedPut->presigned_url().url().rfind(server->baseURL() + "/objects/media/", 0), 0u);

    net::Request up;
    up.method = "PUT";
    up.url = signedPut->presigned_url().url();
    up.bodyFile = src.string();
    up.headers.set("Content-Type", "video/mp4");
    // The upload response body is thrown away; only the status matters.
    auto upRes = net::send(up, [](std::string_view) -> Result<void> { return {}; });
    ASSERT_TRUE(upRes) << upRes.error().message();
    EXPECT_EQ(upRes->status, 200);

    pb::GetObjectDownloadURLRequest dl;
    dl.set_bucket("media");
    dl.set_key("clips/intro.mp4");
    dl.set_expires_in(3600);
    // A second way to get a GET URL. It reports expires_in rather than a timestamp.
    auto signedGet = storage().GetObjectDownloadURL(ann, dl);
    ASSERT_TRUE(signedGet);
    EXPECT_EQ(signedGet->expires_in(), 3600);
    std::string got;
    net::Request down;
    down.url = signedGet->url();
    // Streams the download chunk by chunk into `got`.
    auto downRes = net::send(down, [&](std::string_view chunk) -> Result<void> {
        got.append(chunk);
        return {};
    });
    ASSERT_TRUE(downRes) << downRes.error().message();
    EXPECT_EQ(downRes->status, 200);
    // The Content-Type sent with the PUT is stored and returned on GET.
    EXPECT_EQ(downRes->headers.get("Content-Type"), "video/mp4");
    EXPECT_EQ(downRes->headers.get("Content-Length"), std::to_string(data.size()));
    // Compared with EXPECT_TRUE, not EXPECT_EQ, so a failure prints two sizes instead of two 3 MiB
    // strings.
    EXPECT_TRUE(got == data) << "downloaded " << got.size() << " of " << data.size() << " bytes";

    // At the top level with "/", the single key folds into one common prefix, "clips/". Listing
    // inside "clips/" then shows the object's metadata.
    pb::ListObjectsRequest list;
    list.set_bucket("media");
    list.set_delimiter("/");
    auto listed = storage().ListObjects(ann, list);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->common_prefixes_size(), 1);
    list.set_prefix("clips/");
    listed = storage().ListObjects(ann, list);
    ASSERT_EQ(listed->objects_size(), 1);
    EXPECT_EQ(listed->objects(0).size(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(listed->objects(0).content_type(), "video/mp4");
    EXPECT_EQ(listed->objects(0).last_modified().seconds(), kStart);
    // The listed etag equals the ETag header the download returned.
    EXPECT_EQ(listed->objects(0).etag(), downRes->headers.get("ETag"));

    // Without a Content-Type the object is plain bytes.
    net::Request bare;
    // No Content-Type header is set on this PUT, so the stored type falls back to
    // application/octet-stream.
    bare.method = "PUT";
    bare.url = presign("media", "raw", pb::PRESIGN_METHOD_PUT);
    bare.body = "xyz";
    ASSERT_EQ(net::fetch(bare)->response.status, 200);
    EXPECT_EQ(
        get(presign("media", "raw", pb::PRESIGN_METHOD_GET)).response.headers.get("Content-Type"),
        "application/octet-stream");
}

TEST_F(StorageTest, BadURLsAreRefusedAndChangeNothing) {
    ASSERT_TRUE(createBucket(ann, "vault"));
    ASSERT_TRUE(createBucket(ann, "other"));
    putObject("vault", "secret.txt", "original");
    const std::string getURL = presign("vault", "secret.txt", pb::PRESIGN_METHOD_GET, 60);
    const std::string putURL = presign("vault", "secret.txt", pb::PRESIGN_METHOD_PUT, 60);
    const std::string base = server->baseURL();

    // Replaces only the first match of `from`. The EXPECT fails when `from` is absent, so a change
    // in URL layout cannot leave a case testing an unchanged, valid URL.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    // Changes the last character: '0' becomes '1' and anything else becomes '0', so the URL always
    // differs from the signed one.
    auto flipLast = [](std::string s) {
        s.back() = s.back() == '0' ? '1' : '0';
        return s;
    };
    // The expiry written into both signed URLs: kStart + 60, since both were signed for 60
    // seconds.
    const std::string expires = std::to_string(kStart + 60);

    struct Case {
        const char* what;
        std::string method;
        std::string url;
    };
    // Each case must get 403 and must not leak the stored body. PUT cases send "overwritten", and
    // the check after the loop shows nothing was written.
    const std::vector<Case> cases = {
        {"signature changed", "GET", flipLast(getURL)},
        {"other key", "GET", replace(getURL, "secret.txt", "secret.txu")},
        {"other bucket", "GET", replace(getURL, "/vault/", "/other/")},
        {"later expiry", "GET", replace(getURL, expires, std::to_string(kStart + 999999))},
        {"method param changed", "PUT", replace(getURL, "method=GET", "method=PUT")},
        {"GET URL used to PUT", "PUT", getURL},
        {"PUT URL used to GET", "GET", putURL},
        {"no signature", "GET", base + "/objects/vault/secret.txt"},
        {"no signature, PUT", "PUT", base + "/objects/vault/secret.txt"},
        {"no expiry", "GET", replace(getURL, "expires=" + expires + "&", "")},
    };
    for (const Case& c : cases) {
        net::Request r;
        r.method = c.method;
        r.url = c.url;
        if (c.method == "PUT") r.body = "overwritten";
        auto got = net::fetch(r);
        ASSERT_TRUE(got) << c.what << ": " << got.error().message();
        EXPECT_EQ(got->response.status, 403) << c.what;
        EXPECT_EQ(got->body.find("original"), std::string::npos) << c.what;
    }
    EXPECT_EQ(getObject("vault", "secret.txt"), "original");

    // A good URL for a key that is not there: the signature passes, the object is missing.
    EXPECT_EQ(get(presign("vault", "nothing-here", pb::PRESIGN_METHOD_GET)).response.status, 404);

    // Once expired, both URLs are refused; one second before, they still work.
    seconds += 59;
    // At kStart + 59 the GET URL still works. One second later, at kStart + 60, both URLs are
    // refused, so a URL stops working at the moment its expiry arrives.
    EXPECT_EQ(get(getURL).response.status, 200);
    seconds += 1;
    EXPECT_EQ(get(getURL).response.status, 403);
    EXPECT_EQ(put(putURL, "late"), 403);
    // Puts the clock back to kStart before checking that the refused late PUT left the object
    // unchanged.
    seconds -= 60;
    EXPECT_EQ(getObject("vault", "secret.txt"), "original");
}

// Bucket names are reused; a URL of a deleted bucket must not reach its successor, whoever
// owns it now.
TEST_F(StorageTest, URLsDieWithTheirBucket) {
    // The URLs are signed for 600 seconds, so neither has expired when it is reused after the
    // bucket is replaced.
    ASSERT_TRUE(createBucket(ann, "reborn"));
    const std::string putURL = presign("reborn", "note.txt", pb::PRESIGN_METHOD_PUT, 600);
    const std::string getURL = presign("reborn", "note.txt", pb::PRESIGN_METHOD_GET, 600);
    ASSERT_EQ(put(putURL, "from the first bucket"), 200);
    ASSERT_TRUE(deleteBucket(ann, "reborn", "reborn", true));

    ASSERT_TRUE(createBucket(bob, "reborn"));
    // The old PUT URL names the same bucket and key, but it is refused for the new bucket, and
    // bob's listing stays empty.
    EXPECT_EQ(put(putURL, "planted"), 403);
    pb::ListObjectsRequest list;
    list.set_bucket("reborn");
    auto objects = storage().ListObjects(bob, list);
    ASSERT_TRUE(objects) << objects.error().message();
    EXPECT_EQ(objects->objects_size(), 0);
    // The old GET URL is refused as well, although ann's object was purged along with her bucket.
    EXPECT_EQ(get(getURL).response.status, 403);
}

TEST_F(StorageTest, PublicBucketsServePlainGetsOnly) {
    ASSERT_TRUE(createBucket(ann, "site", "", true));
    putObject("site", "index.html", "<h1>hi</h1>");
    pb::GetBucketPublicURLRequest req;
    req.set_bucket("site");
    req.set_key("index.html");
    auto url = storage().GetBucketPublicURL(ann, req);
    ASSERT_TRUE(url) << url.error().message();
    // The public URL is the plain object path with no signature or expiry.
    EXPECT_EQ(url->url(), server->baseURL() + "/objects/site/index.html");
    EXPECT_EQ(get(url->url()).body, "<h1>hi</h1>");
    // Public access covers GETs only; a PUT to the same URL is still refused.
    EXPECT_EQ(put(url->url(), "defaced"), 403);

    pb::SetBucketVisibilityRequest hide;
    hide.set_name("site");
    hide.set_visibility(pb::BUCKET_VISIBILITY_PRIVATE);
    // Once the bucket is private, the plain URL is refused and no public URL is handed out.
    ASSERT_TRUE(storage().SetBucketVisibility(ann, hide));
    EXPECT_EQ(get(url->url()).response.status, 403);
    expectCode(asVoid(storage().GetBucketPublicURL(ann, req)), connect::kFailedPrecondition,
               "private bucket");
}

// ---------------------------------------------------------------------------------------------
// Keys never reach the file system

TEST_F(StorageTest, HostileKeysAreOpaqueAndStayInside) {
    ASSERT_TRUE(createBucket(ann, "box"));
    // The NUL key is built with an explicit length of 8 so it keeps its bytes after the NUL. The
    // 1024-byte key is accepted, while 1025 bytes is refused at the end of the test.
    const std::vector<std::string> keys = {
        "../../etc/passwd",
        "/abs",
        "a/../../b",
        "..",
        ".",
        std::string("nul\0byte", 8),
        "line\nbreak",
        "sp ace?&=#%2F+",
        "dir//double/",
        "\xc3\xa9t\xc3\xa9",
        std::string(1024, 'k'),
    };
    // Each upload goes through a presigned URL, so the key also travels through URL encoding and
    // back.
    for (const auto& key : keys)
        putObject("box", key, "content of " + key);
    for (const auto& key : keys)
        EXPECT_EQ(getObject("box", key), "content of " + key) << key;

    pb::ListObjectsRequest list;
    list.set_bucket("box");
    auto listed = storage().ListObjects(ann, list);
    ASSERT_TRUE(listed);
    std::vector<std::string> got;
    for (const auto& o : listed->objects())
        got.push_back(o.key());
    // Keys come back intact and sorted, even ones that look like paths.
    auto want = keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // Every file lies flat in the objects directory under a generated name.
    const auto files = objectFiles();
    // One file per key, eleven in all. Each file sits directly under data/objects and is named
    // with 32 lowercase hex characters, never with the key.
    EXPECT_EQ(files.size(), keys.size());
    for (const auto& f : files) {
        ASSERT_EQ(f.rfind("data/objects/", 0), 0u) << f;
        std::string name = f.substr(std::string("data/objects/").size());
        EXPECT_EQ(name.size(), 32u) << f;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << f;
    }

    pb::GeneratePresignedURLRequest tooLong;
    tooLong.set_bucket("box");
    tooLong.set_key(std::string(1025, 'k'));
    expectCode(asVoid(storage().GeneratePresignedURL(ann, tooLong)), connect::kInvalidArgument,
               "key over 1024 bytes");
}

// Segments made only of dots are percent-encoded, while "x..y" is left as it is. A leading slash
// gives an empty segment ("//abs"). NUL, newline and ?, =, & and # are encoded, so the path cannot
// be cut short or turned into a query.
TEST(ObjectURLPath, DotSegmentsAndOddBytesAreEncoded) {
    struct Case {
        std::string key;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a/b.txt", "/objects/b/a/b.txt"},
        {"./a/.../x..y", "/objects/b/%2E/a/%2E%2E%2E/x..y"},
        {"../../etc/passwd", "/objects/b/%2E%2E/%2E%2E/etc/passwd"},
        {"/abs", "/objects/b//abs"},
        {std::string("x\0y\n", 4), "/objects/b/x%00y%0A"},
        {"q?a=1&b#c", "/objects/b/q%3Fa%3D1%26b%23c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(objectURLPath("b", c.key), c.want) << c.key;
}

// ---------------------------------------------------------------------------------------------
// Interrupted uploads

// Sends a PUT that announces `announced` bytes but sends only `body`, then closes.
void cutShortPut(uint16_t port, const std::string& target, std::size_t announced,
                 const std::string& body) {
    // A raw socket is used so the request can promise more body than it delivers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Content-Length announces `announced` bytes but only `body` follows. The write result is
    // discarded, and shutdown ends the sending side.
    std::string req = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: text/plain" +
                      "\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    ::shutdown(fd, SHUT_WR);
    char buf[1024];
    // Reads until the server closes the connection, so the server has seen the cut before this
    // returns.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

TEST_F(StorageTest, InterruptedPutKeepsThePreviousObject) {
    ASSERT_TRUE(createBucket(ann, "safe"));
    putObject("safe", "doc.txt", "version one");
    const std::string url = presign("safe", "doc.txt", pb::PRESIGN_METHOD_PUT);
    // The path and query after the base URL, used as the request target of the raw PUT.
    const std::string target = url.substr(server->baseURL().size());

    // The first cut sends 70000 of 200000 announced bytes. The second announces 5 and sends none,
    // so both a cut in the middle of the body and one before any body are tried.
    cutShortPut(server->port(), target, 200000, std::string(70000, 'x'));
    cutShortPut(server->port(), target, 5, "");
    // The server notices the cut only after we see the close; give it a moment to clean up.
    for (int i = 0; i < 100 && objectFiles().size() != 1; ++i)
        std::this_thread::sleep_for(20ms);

    // The waiting loop allows up to 100 × 20 ms for the file count to settle at one. The stored
    // object and its size stay those of "version one", 11 bytes.
    EXPECT_EQ(getObject("safe", "doc.txt"), "version one");
    EXPECT_EQ(getBucket("safe").size_bytes(), 11);
    EXPECT_EQ(objectFiles().size(), 1u) << "no temporary file left behind";

    // A complete upload through the same URL still replaces it.
    EXPECT_EQ(put(url, "version two"), 200);
    // After the replacement there is still one file, so the old object's file was removed.
    EXPECT_EQ(getObject("safe", "doc.txt"), "version two");
    EXPECT_EQ(objectFiles().size(), 1u) << "the replaced file is removed";
}

// ---------------------------------------------------------------------------------------------
// Over Connect: the service is registered and needs credentials.

TEST_F(StorageTest, ReachableOverConnectWithCredentials) {
    // Logs in over Connect with a client that sends no credentials, to get an access token.
    auth::v1::LoginRequest login;
    login.set_email("ann@example.com");
    login.set_password("ann-password");
    auto anonymous = std::make_shared<connect::Client>(server->baseURL());
    auto token = auth::v1::AuthServiceClient(anonymous).Login(login);
    ASSERT_TRUE(token) << token.error().message();
    // Adds the bearer token to every call's headers before it is sent.
    struct Bearer : connect::Interceptor {
        std::string token;
        void beforeCall(std::string_view, net::Headers& h) override {
            h.set("Authorization", "Bearer " + token);
        }
    };
    auto b = std::make_shared<Bearer>();
    b->token = token->token().access_token();
    auto client = std::make_shared<connect::Client>(
        server->baseURL(), std::vector<std::shared_ptr<connect::Interceptor>>{b});

    pb::CreateBucketRequest create;
    create.set_name("wired");
    ASSERT_TRUE(pb::StorageServiceClient(client).CreateBucket(create));
    auto list = pb::StorageServiceClient(client).ListBuckets({});
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->buckets_size(), 1);
    EXPECT_EQ(list->buckets(0).name(), "wired");
    // Without the token, ListBuckets is refused.
    EXPECT_FALSE(pb::StorageServiceClient(anonymous).ListBuckets({}));
    // InitMultipartUpload is reachable with credentials but answers Unimplemented.
    auto multipart = pb::StorageServiceClient(client).InitMultipartUpload({});
    ASSERT_FALSE(multipart);
    EXPECT_EQ(connect::errorCode(multipart.error()), connect::kUnimplemented);
}

}  // namespace
}  // namespace vesk::emulator
