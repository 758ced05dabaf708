// storage.v1.StorageService: buckets and object listings in the state, object contents as files
// under the data directory (see object_store.h), transferred through presigned URLs that the
// /objects/ route serves on the emulator's own port.
//
// Choices the platform leaves open: bucket names are unique across all users (like S3) and
// follow S3's rules; another user's bucket answers like a missing one, except to CreateBucket,
// which says the name is taken; a protected bucket cannot be deleted; a presigned URL lives
// 1 to 604800 seconds (3600 when not asked); a public bucket's objects can also be fetched
// with a plain GET. The multipart calls answer unimplemented.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "emulator/http_server.h"
#include "emulator/object_store.h"
#include "emulator/platform.h"
#include "emulator/store.h"
#include "storage/v1/service.connect.h"

namespace vesk::emulator {

class StorageService : public storage::v1::StorageServiceHandler {
  public:
    // Brings the storage tables up to date (after users and projects) and loads the URL secret,
    // making one on first use. Object files go to <settings.dataDir>/objects.
    static Result<std::unique_ptr<StorageService>> open(Store& store, const Settings& settings);

    // The /objects/ route: GET and PUT through presigned URLs, no platform credentials. With
    // test hooks, faults named "GET /objects" or "PUT /objects" apply to the next transfers.
    void mount(HttpServer& server);
    void serveObject(HttpExchange& ex);

    using Ctx = connect::CallContext;

    Result<storage::v1::GetMyStorageResponse> GetMyStorage(
        Ctx& ctx, const storage::v1::GetMyStorageRequest& request) override;
    Result<storage::v1::CreateBucketResponse> CreateBucket(
        Ctx& ctx, const storage::v1::CreateBucketRequest& request) override;
    Result<storage::v1::GetBucketResponse> GetBucket(
        Ctx& ctx, const storage::v1::GetBucketRequest& request) override;
    // The caller's buckets by name, narrowed to one project when `project_id` is set.
    Result<storage::v1::ListBucketsResponse> ListBuckets(
        Ctx& ctx, const storage::v1::ListBucketsRequest& request) override;
    // `confirm_name` must repeat the name; a bucket with objects needs `purge_objects`.
    Result<storage::v1::DeleteBucketResponse> DeleteBucket(
        Ctx& ctx, const storage::v1::DeleteBucketRequest& request) override;
    Result<storage::v1::SetBucketVisibilityResponse> SetBucketVisibility(
        Ctx& ctx, const storage::v1::SetBucketVisibilityRequest& request) override;
    Result<storage::v1::SetBucketProtectionResponse> SetBucketProtection(
        Ctx& ctx, const storage::v1::SetBucketProtectionRequest& request) override;
    Result<storage::v1::SetBucketProjectResponse> SetBucketProject(
        Ctx& ctx, const storage::v1::SetBucketProjectRequest& request) override;
    Result<storage::v1::GetBucketPublicURLResponse> GetBucketPublicURL(
        Ctx& ctx, const storage::v1::GetBucketPublicURLRequest& request) override;
    // Keys in byte order; with a delimiter, keys that share the part of the key up to the
    // first delimiter after the prefix are rolled up into one common prefix. Keys and
    // common prefixes count alike towards max_keys (1000 when 0, at most 1000).
    Result<storage::v1::ListObjectsResponse> ListObjects(
        Ctx& ctx, const storage::v1::ListObjectsRequest& request) override;
    Result<storage::v1::DeleteObjectResponse> DeleteObject(
        Ctx& ctx, const storage::v1::DeleteObjectRequest& request) override;
    Result<storage::v1::GetObjectDownloadURLResponse> GetObjectDownloadURL(
        Ctx& ctx, const storage::v1::GetObjectDownloadURLRequest& request) override;
    Result<storage::v1::GeneratePresignedURLResponse> GeneratePresignedURL(
        Ctx& ctx, const storage::v1::GeneratePresignedURLRequest& request) override;
    Result<storage::v1::GetStorageStatsResponse> GetStorageStats(
        Ctx& ctx, const storage::v1::GetStorageStatsRequest& request) override;

    const ObjectFiles& files() const { return files_; }

  private:
    StorageService(Store& store, const Settings& settings, std::string secret);

    struct BucketRow;
    Result<BucketRow> ownedBucket(const Ctx& ctx, const std::string& name);
    Result<void> fillBucket(const std::string& name, storage::v1::Bucket& out);
    Result<std::string> signURL(const Ctx& ctx, const std::string& bucket, const std::string& key,
                                std::string_view method, int32_t expiresIn, int64_t& expiresAt);
    void putObject(HttpExchange& ex, const std::string& bucket, const std::string& key);
    void getObject(HttpExchange& ex, const std::string& bucket, const std::string& key,
                   bool truncate);

    Store& store_;
    const Settings& settings_;
    std::string secret_;
    ObjectFiles files_;
    HttpServer* server_ = nullptr;
};

}  // namespace vesk::emulator
