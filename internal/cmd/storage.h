// The pieces of the storage commands that stand on their own: bucket paths, content types,
// and receiving an object into a local file without ever destroying the file that was there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/cmd/app.h"
#include "internal/net/http_client.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// "bucket/key/with/slashes" split at the first "/"; nothing is trimmed or checked.
struct BucketPath {
    std::string bucket;
    std::string key;  // or, for listings, the prefix
};
BucketPath parseBucketPath(std::string_view arg);

// The content type that the local file's last extension suggests (lower-cased), or
// "application/octet-stream". The bytes are never looked at.
std::string detectContentType(std::string_view localPath);

// The last element of a path, trailing slashes ignored ("docs/report.pdf" gives
// "report.pdf", "" gives ".", "/" gives "/").
std::string baseName(std::string_view path);

// Performs one HTTP exchange, handing the head and then the body pieces on (net::send bound
// to its request; tests substitute their own).
using Transfer =
    std::function<Result<net::Response>(const net::BodySink& sink, const net::HeadHandler& head)>;

// Receives a response body into `path`. The body goes to a file without a name beside `path`
// (atomic_file.h), which replaces it only once the whole body has arrived; on any failure, or if
// the process is ended meanwhile, nothing of the download remains and whatever was at `path`
// stays as it was. A replaced file keeps its permission
// bits; a new one gets 0666 less the umask. Errors read as the download command reports them:
// "download failed: HTTP %d", "download failed: %w", "failed to create file: %w",
// "failed to write file: %w".
Result<void> downloadToFile(const std::string& path, const Transfer& transfer);

// The commands' actions, apart from their wiring.

struct StorageLsOptions {
    std::optional<std::string> path;  // no argument: list buckets
    bool recursive = false;
    int32_t maxKeys = 100;
};

struct StorageRmOptions {
    std::string path;
    bool yes = false;
};

struct StoragePresignOptions {
    std::string path;
    std::string method = "GET";
    int32_t expiresIn = 3600;
};

struct BucketCreateOptions {
    std::string name;
    bool isPublic = false;
    std::string project;
};

struct BucketDeleteOptions {
    std::string name;
    bool yes = false;
    bool purge = false;
};

struct StorageUploadOptions {
    std::string localPath;
    std::string dest;
    std::string contentType;
};

struct StorageDownloadOptions {
    std::string source;
    std::string localPath;  // empty: the key's last element, in the current directory
};

Result<void> runStorageLs(App& app, const StorageLsOptions& o);
Result<void> runStorageInfo(App& app);
Result<void> runStorageRm(App& app, const StorageRmOptions& o);
Result<void> runStoragePresign(App& app, const StoragePresignOptions& o);
Result<void> runBucketCreate(App& app, const BucketCreateOptions& o);
Result<void> runBucketGet(App& app, const std::string& name);
Result<void> runBucketDelete(App& app, const BucketDeleteOptions& o);
Result<void> runStorageUpload(App& app, const StorageUploadOptions& o);
Result<void> runStorageDownload(App& app, const StorageDownloadOptions& o);

}  // namespace vesk::cmd
