/*
 * Implements the `storage` command group: listing buckets and objects, showing account and bucket
 * details, deleting, presigning, and moving object bytes through presigned URLs. Each command's
 * run lambda copies its flags into an options struct and calls a run function, which issues one
 * storage service RPC and prints through app.printer or app.out. Uploads and downloads first ask
 * the service for a presigned URL, then stream bytes with net::send straight to that URL while
 * TransferIndicator shows a progress line or a spinner. A download goes through downloadToFile,
 * which creates a PendingFile only once the status is good and commits it last, so a failure
 * leaves an existing file as it was. newStorageCmd assembles the tree and marks it as needing a
 * login.
 */
#include "internal/cmd/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "internal/cli/args.h"
#include "internal/client/services.h"
#include "internal/cmd/name_completion.h"
#include "internal/cmd/prompt.h"
#include "internal/cmd/root.h"
#include "internal/output/spinner.h"
#include "internal/output/transfer_progress.h"
#include "internal/term/terminal.h"
#include "internal/util/atomic_file.h"
#include "internal/util/bytes.h"
#include "internal/util/file_io.h"
#include "internal/util/timefmt.h"
#include "internal/util/utf8.h"
#include "storage/v1/service.connect.h"

namespace vesk::cmd {

namespace {

constexpr const char* kStorageLong = "Manage S3-compatible object storage buckets and objects.";

constexpr const char* kLsLong =
    "List buckets or objects in a bucket.\n"
    "\n"
    "Examples:\n"
    "  vesk storage ls                    # List all buckets\n"
    "  vesk storage ls my-bucket          # List objects in bucket\n"
    "  vesk storage ls my-bucket/prefix/  # List objects with prefix";

constexpr const char* kPresignLong =
    "Generate a presigned URL for temporary access.\n"
    "\n"
    "Examples:\n"
    "  vesk storage presign my-bucket/file.txt               # GET URL\n"
    "  vesk storage presign my-bucket/file.txt --method PUT  # PUT URL";

constexpr const char* kUploadLong =
    "Upload a file to object storage using a presigned URL.\n"
    "\n"
    "Examples:\n"
    "  vesk storage upload file.txt my-bucket/file.txt\n"
    "  vesk storage upload image.png my-bucket/images/photo.png";

constexpr const char* kDownloadLong =
    "Download a file from object storage.\n"
    "\n"
    "Examples:\n"
    "  vesk storage download my-bucket/file.txt file.txt\n"
    "  vesk storage download my-bucket/images/photo.png  # Uses key as filename";

// Presigned URLs of transfers live for an hour, whatever the file size.
constexpr int32_t kTransferExpirySeconds = 3600;

std::string visibility(bool isPublic) {
    return isPublic ? "public" : "private";
}

// Empty when there is no line or it holds only whitespace; leading blanks and anything after the
// first word are dropped, so "  my-bucket extra" yields "my-bucket".
std::string firstWord(const std::optional<std::string>& line) {
    std::string word;
    if (line) std::istringstream(*line) >> word;
    return word;
}

// net::send words a body cut short as `Get "URL": unexpected EOF`; once the file is being
// written the cause alone reads better after "failed to write file".
Error bodyError(const Error& e) {
    // Example: `Get "U": unexpected EOF` has `": ` after index 5, so the result is "unexpected
    // EOF" with the original kind kept; a message without that shape is returned unchanged.
    const std::string& m = e.message();
    if (m.starts_with("Get \"")) {
        auto end = m.find("\": ", 5);
        if (end != std::string::npos) {
            Error stripped(m.substr(end + 3));
            stripped.withKind(e.kind());
            return stripped;
        }
    }
    return e;
}

// A file being received for its final place, so that a failed or interrupted download leaves an
// existing file as it was and nothing of its own behind (atomic_file.h). What cannot be replaced
// by a rename (a device, a pipe; a file in a directory we may not write to) is written in place.
class PendingFile {
  public:
    // Resolves a symlink to its target, refuses directories, sends non-regular files to in-place
    // writing, then prepares a temporary file beside the target that replace() later renames over
    // it.
    static Result<std::unique_ptr<PendingFile>> create(const std::string& path) {
        std::string target = path;
        struct stat st {};
        // A symlink is written through, as opening the path for writing would have done.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // If realpath fails, target stays the link's own path, and the stat below still
            // follows the link.
            std::array<char, PATH_MAX> resolved{};
            if (::realpath(path.c_str(), resolved.data())) target = resolved.data();
        }
        bool exists = ::stat(target.c_str(), &st) == 0;
        // The error names the user's path, not the resolved one.
        if (exists && S_ISDIR(st.st_mode)) return std::unexpected(osError("open", path, EISDIR));
        // No O_TRUNC here: a device or pipe is written as it is, not truncated.
        if (exists && !S_ISREG(st.st_mode)) return inPlace(path, target, 0);
        // Replacing by rename needs only the directory's permission; the file's own must hold too.
        if (exists && ::access(target.c_str(), W_OK) != 0)
            return std::unexpected(osError("open", path, errno));
        AtomicFileOptions options;
        // The replacement keeps the old file's permission bits, including setuid, setgid and
        // sticky bits.
        options.mode = st.st_mode & 07777;
        if (!exists) {
            // umask can only be read by setting it; nothing else in this process creates files
            // meanwhile (the spinner or progress task only writes to a stream).
            mode_t mask = ::umask(0);
            ::umask(mask);
            // Example: a umask of 022 gives 0666 & ~022 = 0644.
            options.mode = 0666 & ~mask;
        }
        // Before an old file is replaced its successor must be on disk, or a crash right after
        // the rename could leave neither. A new file risks nothing and skips the wait.
        options.sync = exists;
        // A hidden name built from the target's base name, e.g. ".file.txt.vesk-download-XXXXXX"
        // for "file.txt".
        options.tempPattern = "." + baseName(target) + ".vesk-download-XXXXXX";
        options.displayName = path;
        // Placed next to the target so that replace() can finish with a rename.
        auto file = AtomicFile::beside(target, std::move(options));
        // A file in a directory we may not add to can still be rewritten where it is.
        if (!file && exists && file.error().kind() == kDirectoryRefused)
            return inPlace(path, target, O_TRUNC);
        if (!file) return std::unexpected(file.error());
        // An fd of -1 marks the atomic mode; only in-place files own a descriptor.
        return std::unique_ptr<PendingFile>(new PendingFile(path, std::move(*file), -1));
    }

    // Closes an in-place descriptor if commit() never ran; the AtomicFile is released by its
    // unique_ptr.
    ~PendingFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    Result<void> write(std::string_view data) {
        if (atomic_) return atomic_->write(data);
        return writeAll(fd_, data, path_);
    }

    // Call once, after the last write. In place, close() is checked because it can be the first to
    // report a failed write-back; fd_ is reset first so the destructor does not close it again.
    Result<void> commit() {
        if (atomic_) return atomic_->replace();
        int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return std::unexpected(osError("close", path_, errno));
        return {};
    }

  private:
    PendingFile(std::string path, std::unique_ptr<AtomicFile> atomic, int fd)
        : path_(std::move(path)), atomic_(std::move(atomic)), fd_(fd) {}

    // Used only for files that already exist, so no O_CREAT is needed.
    static Result<std::unique_ptr<PendingFile>> inPlace(const std::string& path,
                                                        const std::string& target, int flags) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | flags);
        if (fd < 0) return std::unexpected(osError("open", path, errno));
        return std::unique_ptr<PendingFile>(new PendingFile(path, nullptr, fd));
    }

    std::string path_;                    // as the user named it, for messages
    std::unique_ptr<AtomicFile> atomic_;  // null: written in place through fd_
    int fd_;
};

}  // namespace

// Splits at the first slash only: "b" gives {"b",""}, "b/a/c" gives {"b","a/c"}, and "b/" gives
// {"b",""}, which rm, presign and download reject as a missing key.
BucketPath parseBucketPath(std::string_view arg) {
    auto slash = arg.find('/');
    if (slash == std::string_view::npos) return {std::string(arg), ""};
    return {std::string(arg.substr(0, slash)), std::string(arg.substr(slash + 1))};
}

// Examples: "" gives ".", "a/b/" trims to "a/b" and gives "b", "///" trims to "/" and gives "/",
// and "file" gives "file".
std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/") return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Takes the part after the last slash, then the extension from its last dot, lowercased in ASCII.
// "IMG.PNG" gives image/png, "x.tar.gz" matches ".gz" and gives application/gzip, and "file" (no
// dot) or ".bashrc" (not listed) gives application/octet-stream.
std::string detectContentType(std::string_view localPath) {
    auto slash = localPath.rfind('/');
    std::string_view name =
        slash == std::string_view::npos ? localPath : localPath.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".css", "text/css"},          {".js", "application/javascript"},
        {".json", "application/json"}, {".xml", "application/xml"},
        {".txt", "text/plain"},        {".pdf", "application/pdf"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".svg", "image/svg+xml"},     {".webp", "image/webp"},
        {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},
        {".zip", "application/zip"},   {".tar", "application/x-tar"},
        {".gz", "application/gzip"},
    };
    for (const auto& [e, type] : kTypes)
        if (ext == e) return std::string(type);
    return "application/octet-stream";
}

// `transfer` runs the request, calling onHead with the response head and sink with each body
// chunk. The file is created in onHead, filled by sink and committed after the transfer returns.
Result<void> downloadToFile(const std::string& path, const Transfer& transfer) {
    std::unique_ptr<PendingFile> file;
    // The failure of a stage of ours, already worded; the transfer hands it back unchanged.
    std::optional<Error> failure;
    // Records the error so that it can be returned as ours even if the transfer wraps or rewords
    // it on the way back.
    auto stop = [&failure](Error e) -> Result<void> {
        failure = e;
        return std::unexpected(std::move(e));
    };
    // Nothing local is touched before the status is known to be good.
    auto begin = [&](int status) -> Result<void> {
        // Any status of 300 or more fails here, before a file is created, so an existing file is
        // never touched by a refused request.
        if (status >= 300) return stop(Error(fmt::format("download failed: HTTP {}", status)));
        auto created = PendingFile::create(path);
        if (!created) return stop(wrap("failed to create file", created.error()));
        file = std::move(*created);
        return {};
    };
    auto onHead = [&](const net::Response& head) { return begin(head.status); };
    auto sink = [&](std::string_view chunk) -> Result<void> {
        // Guards against a transport that calls sink before onHead, since there is no file to
        // write to yet.
        if (!file) return stop(Error("failed to write file: body before head"));
        if (auto w = file->write(chunk); !w) return stop(wrap("failed to write file", w.error()));
        return {};
    };

    auto response = transfer(sink, onHead);
    if (!response) {
        // A failure we raised wins over whatever the transfer reports for it.
        if (failure) return std::unexpected(*failure);
        // A file exists, so the head was good and the body broke while arriving; bodyError drops
        // the request prefix so that the cause reads after "failed to write file".
        if (file) return failWrap("failed to write file", bodyError(response.error()));
        // No file yet: the request failed before a good head, e.g. while connecting.
        return failWrap("download failed", response.error());
    }
    // The transfer succeeded without calling onHead, so the status check and file creation happen
    // now; with an empty body this still creates an empty file.
    if (!file) {
        if (auto r = begin(response->status); !r) return r;
    }
    if (auto r = file->commit(); !r) return failWrap("failed to write file", r.error());
    return {};
}

// --- ls ---------------------------------------------------------------------------------------

namespace {

// A failed call ends the command with the wrapped error; an empty list is an Info line, not a
// table.
Result<void> runStorageListBuckets(App& app) {
    // project_id stays empty: the listing is never narrowed to the active project.
    auto reply = app.clients().storage().ListBuckets({});
    if (!reply) return failWrap("failed to list buckets", reply.error());
    if (reply->buckets().empty()) {
        app.printer->Info("No buckets found");
        return {};
    }
    output::Table table{{"NAME", "VISIBILITY", "PROTECTED", "OBJECTS", "SIZE", "CREATED"}, {}};
    // Protection shows "yes" or "-", and size and date are formatted for reading.
    for (const auto& b : reply->buckets()) {
        table.Rows.push_back({b.name(), visibility(b.is_public()), b.is_protected() ? "yes" : "-",
                              std::to_string(b.object_count()), formatBytes(b.size_bytes()),
                              formatDate(b.created_at().seconds())});
    }
    return app.printer->Print(table);
}

// A `/` delimiter makes the store group keys that continue past the next slash under the prefix
// into common prefixes, shown as DIR lines. With --recursive the delimiter is empty, so every key
// under the prefix is listed flat.
Result<void> runStorageListObjects(App& app, const StorageLsOptions& o) {
    auto path = parseBucketPath(*o.path);
    storage::v1::ListObjectsRequest req;
    req.set_bucket(path.bucket);
    req.set_prefix(path.key);
    req.set_delimiter(o.recursive ? "" : "/");
    // From --max-keys, 100 by default; is_truncated reports when more keys remain.
    req.set_max_keys(o.maxKeys);
    auto reply = app.clients().storage().ListObjects(req);
    if (!reply) return failWrap("failed to list objects", reply.error());
    // Only when both keys and common prefixes are absent is the listing reported as empty.
    if (reply->objects().empty() && reply->common_prefixes().empty()) {
        app.printer->Info("No objects found");
        return {};
    }
    // This layout is fixed text, not a table: --output does not apply to it.
    // Keys are anyone's text: shown, never acted on by the terminal.
    for (const auto& prefix : reply->common_prefixes())
        app.out << "  DIR  " << visibleText(prefix) << "\n";
    for (const auto& obj : reply->objects()) {
        app.out << fmt::format("{:>10}  {}  {}\n", formatBytes(obj.size()),
                               formatDateTimeMinutes(obj.last_modified().seconds()),
                               visibleText(obj.key()));
    }
    if (reply->is_truncated())
        app.printer->Muted("Results truncated. Use --max-keys to fetch more.");
    return {};
}

}  // namespace

// No argument lists buckets; any given argument, even an empty one, lists objects.
Result<void> runStorageLs(App& app, const StorageLsOptions& o) {
    if (!o.path) return runStorageListBuckets(app);
    return runStorageListObjects(app, o);
}

// --- info, rm, presign ------------------------------------------------------------------------

Result<void> runStorageInfo(App& app) {
    auto reply = app.clients().storage().GetMyStorage({});
    if (!reply) return failWrap("failed to get storage info", reply.error());
    const auto& u = reply->user();
    output::Printer& out = *app.printer;
    out.Title("Storage Account");
    out.KeyValue("User ID", u.uid());
    out.KeyValue("Display Name", u.display_name());
    out.NewLine();
    out.Title("Usage");
    out.KeyValue("Buckets", u.bucket_count());
    out.KeyValue("Total Size", formatBytes(u.size_used()));
    return {};
}

// Declining the prompt returns success without deleting anything; --yes skips the prompt.
Result<void> runStorageRm(App& app, const StorageRmOptions& o) {
    auto path = parseBucketPath(o.path);
    if (path.key.empty()) return fail("key is required (use bucket/key format)");
    if (!o.yes && !confirm(app, fmt::format("Are you sure you want to delete {}/{}? [y/N] ",
                                            path.bucket, path.key)))
        return {};
    storage::v1::DeleteObjectRequest req;
    req.set_bucket(path.bucket);
    req.set_key(path.key);
    auto reply = app.clients().storage().DeleteObject(req);
    if (!reply) return failWrap("failed to delete object", reply.error());
    app.printer->Success("Deleted {}/{}", path.bucket, path.key);
    return {};
}

// The method is uppercased in ASCII, so "put" asks for PUT while "post" or "delete" get a GET URL.
// --expires-in goes to the service as given, 3600 seconds by default.
Result<void> runStoragePresign(App& app, const StoragePresignOptions& o) {
    auto path = parseBucketPath(o.path);
    if (path.key.empty()) return fail("key is required");
    std::string method = o.method;
    for (char& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    storage::v1::GeneratePresignedURLRequest req;
    req.set_bucket(path.bucket);
    req.set_key(path.key);
    // Anything but PUT asks for a GET URL, without a word.
    req.set_method(method == "PUT" ? storage::v1::PRESIGN_METHOD_PUT
                                   : storage::v1::PRESIGN_METHOD_GET);
    req.set_expires_in(o.expiresIn);
    auto reply = app.clients().storage().GeneratePresignedURL(req);
    if (!reply) return failWrap("failed to generate URL", reply.error());
    const auto& url = reply->presigned_url();
    app.out << url.url() << "\n";
    // The expiry line is shown only when the reply carries one.
    if (url.has_expires_at())
        app.printer->Muted("Expires at {}", formatDateTime(url.expires_at().seconds()));
    return {};
}

// --- bucket -----------------------------------------------------------------------------------

Result<void> runBucketCreate(App& app, const BucketCreateOptions& o) {
    // Uses --project if given, otherwise the active project, which may itself be empty.
    storage::v1::CreateBucketRequest req;
    req.set_name(o.name);
    // No RequireProject: a bucket may belong to no project.
    req.set_project_id(o.project.empty() ? app.cfg->ActiveProject : o.project);
    req.set_is_public(o.isPublic);
    auto reply = app.clients().storage().CreateBucket(req);
    if (!reply) return failWrap("failed to create bucket", reply.error());
    app.printer->Success("Bucket created: {}", reply->bucket().name());
    return {};
}

// Prints bucket details in three blocks: identity, stats, creation time.
Result<void> runBucketGet(App& app, const std::string& name) {
    storage::v1::GetBucketRequest req;
    req.set_name(name);
    auto reply = app.clients().storage().GetBucket(req);
    if (!reply) return failWrap("failed to get bucket", reply.error());
    const auto& b = reply->bucket();
    output::Printer& out = *app.printer;
    out.Title(b.name());
    out.KeyValue("Visibility", visibility(b.is_public()));
    out.KeyValue("Protected", b.is_protected());
    out.KeyValue("Project", b.project_id());
    out.NewLine();
    out.Title("Stats");
    out.KeyValue("Objects", b.object_count());
    out.KeyValue("Total Size", formatBytes(b.size_bytes()));
    out.NewLine();
    out.KeyValue("Created", formatDateTime(b.created_at().seconds()));
    return {};
}

// Without --yes, the command goes ahead only if the first word typed equals the bucket name
// exactly; anything else, including end of input, prints "Cancelled" and returns success.
Result<void> runBucketDelete(App& app, const BucketDeleteOptions& o) {
    if (!o.yes) {
        app.printer->Warn("This will permanently delete the bucket!");
        if (o.purge) app.printer->Warn("All objects in the bucket will also be deleted!");
        app.out << "Type the bucket name to confirm: ";
        app.out.flush();
        if (firstWord(readLine(app)) != o.name) {
            app.printer->Info("Cancelled");
            return {};
        }
    }
    storage::v1::DeleteBucketRequest req;
    req.set_name(o.name);
    req.set_confirm_name(o.name);  // the service asks for it, also after --yes
    req.set_purge_objects(o.purge);
    auto reply = app.clients().storage().DeleteBucket(req);
    if (!reply) return failWrap("failed to delete bucket", reply.error());
    app.printer->Success("Bucket deleted: {}", o.name);
    return {};
}

// --- transfers --------------------------------------------------------------------------------

namespace {

// What the user sees while the bytes move: a progress line when standard error is a terminal,
// otherwise the spinner, as before.
class TransferIndicator {
  public:
    // Progress goes to app.err because it redraws a terminal line; the spinner writes to app.out.
    // A width of 0 is passed when the terminal size cannot be read.
    TransferIndicator(App& app, std::string verb, const std::string& name) {
        if (app.stderrFd >= 0 && ::isatty(app.stderrFd)) {
            auto size = term::windowSize(app.stderrFd);
            progress_ = std::make_unique<output::TransferProgress>(verb + " " + name, app.err,
                                                                   size ? size->cols : 0);
            progress_->start();
        } else {
            spinner_ = output::NewSimpleSpinner(fmt::format("{} {}...", verb, name), app.out);
            spinner_->Start();
        }
    }

    void setTotal(std::uint64_t total) {
        if (progress_) progress_->setTotal(total);
    }
    // Null under the spinner: nothing to count.
    std::function<void(std::uint64_t)> counter() {
        if (!progress_) return nullptr;
        return [p = progress_.get()](std::uint64_t n) { p->advance(n); };
    }
    // Both transfers call this on every path after construction, before printing any result or
    // error, so the line or spinner ends first.
    void stop() {
        if (progress_) progress_->stop();
        if (spinner_) spinner_->Stop();
    }

  private:
    std::unique_ptr<output::TransferProgress> progress_;
    std::unique_ptr<output::SimpleSpinner> spinner_;
};

}  // namespace

// An empty key takes the local file's base name: "upload ./x/photo.png my-bucket" or "my-bucket/"
// stores "photo.png".
Result<void> runStorageUpload(App& app, const StorageUploadOptions& o) {
    auto path = parseBucketPath(o.dest);
    if (path.key.empty()) path.key = baseName(o.localPath);
    struct stat st {};
    // Checked before any RPC, so a missing file costs no presigned URL; st_size later gives the
    // progress total.
    if (::stat(o.localPath.c_str(), &st) != 0)
        return failWrap("file not found", osError("stat", o.localPath, errno));
    // --content-type wins; otherwise the type comes from the extension and is also part of the
    // presign request.
    std::string contentType =
        o.contentType.empty() ? detectContentType(o.localPath) : o.contentType;

    storage::v1::GeneratePresignedURLRequest req;
    req.set_bucket(path.bucket);
    req.set_key(path.key);
    req.set_method(storage::v1::PRESIGN_METHOD_PUT);
    req.set_content_type(contentType);
    req.set_expires_in(kTransferExpirySeconds);
    auto reply = app.clients().storage().GeneratePresignedURL(req);
    if (!reply) return failWrap("failed to get upload URL", reply.error());

    // From here on, every exit stops the indicator first.
    TransferIndicator indicator(app, "Uploading", baseName(o.localPath));
    // Opened here only to report an unreadable file in its own words; net::send streams it.
    int fd = ::open(o.localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Error e = osError("open", o.localPath, errno);
        indicator.stop();
        return failWrap("failed to open file", e);
    }
    ::close(fd);
    net::Request put;
    put.method = "PUT";
    put.url = reply->presigned_url().url();
    // Only a parse error whose message starts with "parse " stops here; any other outcome is left
    // for net::send.
    if (auto u = net::parseURL(put.url); !u && u.error().message().starts_with("parse ")) {
        indicator.stop();
        return failWrap("failed to create request", u.error());
    }
    // The URL alone authorises the request: no platform credentials go with it. Content-Length
    // comes from the file as net::send opens it.
    put.headers.set("Content-Type", contentType);
    put.bodyFile = o.localPath;
    // The total comes from the earlier stat, so a file that changes size in the meantime makes the
    // progress line inexact.
    indicator.setTotal(static_cast<std::uint64_t>(st.st_size));
    // Null under the spinner, so no byte counting happens there.
    put.onBodySent = indicator.counter();
    std::optional<int> badStatus;
    // The response body is discarded; only the status matters.
    auto sent = net::send(
        put, [](std::string_view) -> Result<void> { return {}; },
        [&badStatus](const net::Response& head) -> Result<void> {
            // The body of a refusal is neither read nor shown.
            if (head.status < 300) return {};
            badStatus = head.status;
            // Returning an error from the head handler ends the transfer; badStatus keeps the
            // status for the message.
            return fail("refused");
        });
    indicator.stop();
    // Checked before `sent` so that a refusal reads as its HTTP status, not as the inner "refused"
    // error.
    if (badStatus) return failf("upload failed: HTTP {}", *badStatus);
    if (!sent) return failWrap("upload failed", sent.error());
    // The returned response's status is checked as well, so a status of 300 or more never counts
    // as an upload.
    if (sent->status >= 300) return failf("upload failed: HTTP {}", sent->status);
    app.printer->Success("Uploaded {} to {}/{}", o.localPath, path.bucket, path.key);
    return {};
}

// A missing key is refused before any RPC; an empty local path takes the key's base name, so
// "b/images/photo.png" becomes "photo.png" and "b/dir/" becomes "dir".
Result<void> runStorageDownload(App& app, const StorageDownloadOptions& o) {
    auto path = parseBucketPath(o.source);
    if (path.key.empty()) return fail("key is required (use bucket/key format)");
    std::string localPath = o.localPath.empty() ? baseName(path.key) : o.localPath;

    storage::v1::GetObjectDownloadURLRequest req;
    req.set_bucket(path.bucket);
    req.set_key(path.key);
    req.set_expires_in(kTransferExpirySeconds);
    auto reply = app.clients().storage().GetObjectDownloadURL(req);
    if (!reply) return failWrap("failed to get download URL", reply.error());

    // The indicator names the full key, while the success line names bucket, key and local path.
    TransferIndicator indicator(app, "Downloading", path.key);
    auto count = indicator.counter();
    net::Request get;
    get.url = reply->url();
    // Up to 10 redirects are followed before the request fails.
    get.maxRedirects = 10;
    // No Accept-Encoding: the object's bytes are stored exactly as the store sends them.
    auto done = downloadToFile(localPath, [&](const net::BodySink& sink,
                                              const net::HeadHandler& head) {
        // Under the spinner there is nothing to count, so the handlers pass through unwrapped.
        if (!count) return net::send(get, sink, head);
        // Sets the progress total only from a good head whose Content-Length is entirely digits:
        // "1048576" sets it, while "" or "12x" leaves the line without a total.
        auto countingHead = [&](const net::Response& h) -> Result<void> {
            if (h.status < 300) {
                std::uint64_t total = 0;
                std::string length = h.headers.get("Content-Length");
                auto [end, ec] =
                    std::from_chars(length.data(), length.data() + length.size(), total);
                if (ec == std::errc() && end == length.data() + length.size() && !length.empty())
                    indicator.setTotal(total);
            }
            // The head always goes on to downloadToFile's handler, which makes the status
            // decision.
            return head(h);
        };
        auto countingSink = [&](std::string_view chunk) -> Result<void> {
            auto r = sink(chunk);
            // Only chunks the file accepted are counted, so the progress never runs ahead of what
            // was written.
            if (r) count(chunk.size());
            return r;
        };
        return net::send(get, countingSink, countingHead);
    });
    // Stopped before either outcome is printed; errors from downloadToFile are already worded.
    indicator.stop();
    if (!done) return done;
    app.printer->Success("Downloaded {}/{} to {}", path.bucket, path.key, localPath);
    return {};
}

// --- wiring -----------------------------------------------------------------------------------

namespace {

// Options live in a shared_ptr because flag bindings keep pointers into it for the command's life,
// and the run lambda shares ownership.
std::unique_ptr<cli::Command> newStorageLsCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("ls [bucket[/prefix]]", "List buckets or objects");
    cmd->longHelp = kLsLong;
    cmd->argsRule = cli::maximumNArgs(1);
    cmd->completeArgs = nameCompleter(app, {Named::Bucket, Written::Path});
    auto o = std::make_shared<StorageLsOptions>();
    cmd->flags().boolVar(&o->recursive, "recursive", "r", false, "list recursively");
    cmd->flags().int32Var(&o->maxKeys, "max-keys", "", 100, "maximum number of objects to return");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        // Works on a copy, so a path from one run never stays in the shared options.
        StorageLsOptions opts = *o;
        if (!a.empty()) opts.path = a[0];
        return runStorageLs(app, opts);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newStorageInfoCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("info", "Show storage account info");
    cmd->run = [&app](cli::Command&, const cli::Args&) { return runStorageInfo(app); };
    return cmd;
}

std::unique_ptr<cli::Command> newStorageRmCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("rm <bucket/key>", "Delete an object");
    cmd->argsRule = cli::exactArgs(1);
    cmd->completeArgs = nameCompleter(app, {Named::Bucket, Written::Path});
    auto o = std::make_shared<StorageRmOptions>();
    cmd->flags().boolVar(&o->yes, "yes", "y", false, "skip confirmation");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        o->path = a[0];
        return runStorageRm(app, *o);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newStoragePresignCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("presign <bucket/key>", "Generate a presigned URL");
    cmd->longHelp = kPresignLong;
    cmd->argsRule = cli::exactArgs(1);
    cmd->completeArgs = nameCompleter(app, {Named::Bucket, Written::Path});
    auto o = std::make_shared<StoragePresignOptions>();
    cmd->flags().stringVar(&o->method, "method", "", "GET", "HTTP method (GET or PUT)");
    cmd->flags().int32Var(&o->expiresIn, "expires-in", "", 3600, "URL expiration in seconds");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        o->path = a[0];
        return runStoragePresign(app, *o);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newStorageUploadCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("upload <local-file> <bucket/key>",
                                              "Upload a file to storage");
    cmd->longHelp = kUploadLong;
    cmd->argsRule = cli::exactArgs(2);
    cmd->completeArgs = nameCompleter(app, {Named::Bucket, Written::Path}, 1);
    auto o = std::make_shared<StorageUploadOptions>();
    cmd->flags().stringVar(&o->contentType, "content-type", "", "",
                           "content type (auto-detected if not specified)");
    cmd->run = [&app, o](cli::Command&, const cli::Args& a) {
        o->localPath = a[0];
        o->dest = a[1];
        return runStorageUpload(app, *o);
    };
    return cmd;
}

std::unique_ptr<cli::Command> newStorageDownloadCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("download <bucket/key> [local-file]",
                                              "Download a file from storage");
    cmd->longHelp = kDownloadLong;
    cmd->argsRule = cli::rangeArgs(1, 2);
    cmd->completeArgs = nameCompleter(app, {Named::Bucket, Written::Path});
    cmd->run = [&app](cli::Command&, const cli::Args& a) {
        // With one argument the local path is empty and runStorageDownload derives it from the
        // key.
        return runStorageDownload(app, {a[0], a.size() > 1 ? a[1] : ""});
    };
    return cmd;
}

std::unique_ptr<cli::Command> newBucketCmd(App& app) {
    auto group = std::make_unique<cli::Command>("bucket", "Manage buckets");

    // create has no name completer, since its name is for a bucket that does not exist yet.
    auto create = std::make_unique<cli::Command>("create <name>", "Create a bucket");
    create->argsRule = cli::exactArgs(1);
    auto co = std::make_shared<BucketCreateOptions>();
    create->flags().boolVar(&co->isPublic, "public", "", false, "make bucket publicly readable");
    create->flags().stringVar(&co->project, "project", "", "",
                              "project ID (uses active project if not specified)");
    create->run = [&app, co](cli::Command&, const cli::Args& a) {
        co->name = a[0];
        return runBucketCreate(app, *co);
    };
    group->add(std::move(create));

    auto get = std::make_unique<cli::Command>("get <name>", "Get bucket details");
    get->argsRule = cli::exactArgs(1);
    get->completeArgs = nameCompleter(app, {Named::Bucket});
    get->run = [&app](cli::Command&, const cli::Args& a) { return runBucketGet(app, a[0]); };
    group->add(std::move(get));

    auto del = std::make_unique<cli::Command>("delete <name>", "Delete a bucket");
    del->argsRule = cli::exactArgs(1);
    del->completeArgs = nameCompleter(app, {Named::Bucket});
    auto d = std::make_shared<BucketDeleteOptions>();
    del->flags().boolVar(&d->yes, "yes", "y", false, "skip confirmation");
    del->flags().boolVar(&d->purge, "purge", "", false,
                         "delete all objects before deleting bucket");
    del->run = [&app, d](cli::Command&, const cli::Args& a) {
        d->name = a[0];
        return runBucketDelete(app, *d);
    };
    group->add(std::move(del));
    return group;
}

}  // namespace

// Subcommands are added in this order; needsLogin is applied to the group once all of them,
// including the bucket group, are in place.
std::unique_ptr<cli::Command> newStorageCmd(App& app) {
    auto group = std::make_unique<cli::Command>("storage", "Manage object storage");
    group->longHelp = kStorageLong;
    group->add(newStorageLsCmd(app));
    group->add(newStorageUploadCmd(app));
    group->add(newStorageDownloadCmd(app));
    group->add(newStorageRmCmd(app));
    group->add(newStoragePresignCmd(app));
    group->add(newBucketCmd(app));
    group->add(newStorageInfoCmd(app));
    needsLogin(app, *group);
    return group;
}

}  // namespace vesk::cmd
