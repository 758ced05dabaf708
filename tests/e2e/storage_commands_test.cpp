// The storage commands against the emulator's object store: a bucket's life, byte-exact round
// trips of a multi-MiB file, the listing layouts, and failed transfers that must leave local
// files as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "canned_http_server.h"
#include "internal/util/bytes.h"
#include "platform_fixture.h"
#include "remote_fixture.h"
#include "storage/v1/service.pb.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

// Procedure paths under which the emulator's journal records calls and fakeReply overrides
// answers.
constexpr const char* kDeleteBucket = "/storage.v1.StorageService/DeleteBucket";
constexpr const char* kPresign = "/storage.v1.StorageService/GeneratePresignedURL";
constexpr const char* kDownloadURL = "/storage.v1.StorageService/GetObjectDownloadURL";

// Only the working directory is set, so a download without a destination lands in `dir`.
RunOptions inDir(const std::string& dir) {
    RunOptions o;
    o.cwd = dir;
    return o;
}

// The input is fed to standard input, where the bucket deletion prompt reads the typed name.
RunOptions answering(const std::string& input) {
    RunOptions o;
    o.stdinData = input;
    return o;
}

class StorageCommands : public PlatformFixture {
  protected:
    // An ASSERT inside the base SetUp only ends that function, so a fatal failure there is checked
    // before the bucket "photos" that every test here starts with is created.
    void SetUp() override {
        PlatformFixture::SetUp();
        if (HasFatalFailure()) return;
        auto r = vesk({"storage", "bucket", "create", "photos"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\u2713 Bucket created: photos\n");
    }

    // The file is written into the work directory before the upload; a failed upload is reported
    // with EXPECT, so the test goes on, and the local path is returned either way.
    std::string uploadFile(const std::string& name, const std::string& data,
                           const std::string& dest) {
        std::string path = work.file(name);
        writeFile(path, data);
        auto r = vesk({"storage", "upload", path, dest});
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    TempDir work;
};

TEST_F(StorageCommands, RoundTripListingsAndCleanUp) {
    // 3 MiB plus 17 bytes, so the size is not a whole number of MiB and the last partial piece of
    // the transfer is checked too.
    const std::string big = randomBytes(3 * 1024 * 1024 + 17);
    std::string bigPath = work.file("big.bin");
    writeFile(bigPath, big);
    auto up = vesk({"storage", "upload", bigPath, "photos/data/big.bin"});
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_NE(up.out.find("Uploading big.bin..."), std::string::npos);
    EXPECT_TRUE(up.out.ends_with("\u2713 Uploaded " + bigPath + " to photos/data/big.bin\n"))
        << up.out;
    // An empty key takes the local file's name.
    uploadFile("notes.txt", "twelve bytes", "photos/");

    // A timestamp down to the minute, as a regex inserted into the listing patterns.
    auto minute = R"(\d{4}-\d\d-\d\d \d\d:\d\d)";
    struct Listing {
        std::vector<std::string> args;
        std::string pattern;  // the whole output
    };
    // Each pattern must match the whole output: a listing without -r shows a deeper prefix as "DIR
    // data/", keys are printed in full even under a prefix, and --max-keys 1 keeps only the first
    // key in order ("data/big.bin") followed by the truncation notice, whose dots are escaped
    // because the pattern is a regex.
    const std::vector<Listing> listings = {
        {{"photos"}, fmt::format("  DIR  data/\n{:>10}  {}  notes.txt\n", "12 B", minute)},
        {{"photos/data/"},
         fmt::format("{:>10}  {}  data/big.bin\n", formatBytes(std::ssize(big)), minute)},
        {{"photos", "-r"},
         fmt::format("{:>10}  {}  data/big.bin\n{:>10}  {}  notes.txt\n",
                     formatBytes(std::ssize(big)), minute, "12 B", minute)},
        {{"photos", "-r", "--max-keys", "1"},
         fmt::format("{:>10}  {}  data/big.bin\nResults truncated\\. Use --max-keys to fetch "
                     "more\\.\n",
                     formatBytes(std::ssize(big)), minute)},
        {{"photos/nothing-here/"}, "\u2139 No objects found\n"},
    };
    for (const auto& l : listings) {
        std::vector<std::string> args = {"storage", "ls"};
        args.insert(args.end(), l.args.begin(), l.args.end());
        auto r = vesk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(l.pattern))) << l.args[0] << "\n" << r.out;
    }
    // The bucket row shows private visibility, 2 objects and the summed size of both uploads (the
    // big file plus 12 bytes); the dots in formatBytes' output are escaped so that they only match
    // a literal dot.
    auto buckets = vesk({"storage", "ls"});
    EXPECT_TRUE(std::regex_search(
        buckets.out, std::regex(fmt::format(R"(\nphotos +private +- +2 +{} +\d{{4}}-\d\d-\d\d\n)",
                                            std::regex_replace(formatBytes(std::ssize(big) + 12),
                                                               std::regex(R"(\.)"), R"(\.)")))))
        << buckets.out;

    // Download by default into the current directory under the key's last element, and to a
    // named path; both byte-identical.
    TempDir dl;
    auto d = vesk({"storage", "download", "photos/data/big.bin"}, inDir(dl.path()));
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out.ends_with("\u2713 Downloaded photos/data/big.bin to big.bin\n"));
    EXPECT_TRUE(readFile(dl.file("big.bin")) == big);
    // named.bin already exists with other content, so the download has to replace it; the listing
    // after it shows that no other files were left in the directory.
    writeFile(dl.file("named.bin"), "old content");
    d = vesk({"storage", "download", "photos/data/big.bin", dl.file("named.bin")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(readFile(dl.file("named.bin")) == big);
    EXPECT_EQ(dirEntries(dl.path()), (std::vector<std::string>{"big.bin", "named.bin"}));

    auto rm = vesk({"storage", "rm", "photos/notes.txt", "-y"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(rm.out, "\u2713 Deleted photos/notes.txt\n");

    // The name must be typed exactly, letter case included.
    const std::string warn = "\u26a0 This will permanently delete the bucket!\n";
    const std::string purgeWarn = "\u26a0 All objects in the bucket will also be deleted!\n";
    // A name typed with the wrong letter case cancels with status 0, and no DeleteBucket call
    // reaches the platform.
    auto del = vesk({"storage", "bucket", "delete", "photos", "--purge"}, answering("Photos\n"));
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, warn + purgeWarn + "Type the bucket name to confirm: \u2139 Cancelled\n");
    EXPECT_TRUE(calls(kDeleteBucket).empty());
    del = vesk({"storage", "bucket", "delete", "photos", "--purge"}, answering("photos\n"));
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, warn + purgeWarn +
                           "Type the bucket name to confirm: \u2713 Bucket deleted: photos\n");
    // The one request sent carries the typed name as confirmation and asks for the bucket's
    // objects to be purged.
    auto sent = calls(kDeleteBucket);
    ASSERT_EQ(sent.size(), 1u);
    storage::v1::DeleteBucketRequest req;
    ASSERT_TRUE(req.ParseFromString(sent[0].message));
    EXPECT_EQ(req.confirm_name(), "photos");
    EXPECT_TRUE(req.purge_objects());
    EXPECT_EQ(vesk({"storage", "ls"}).out, "\u2139 No buckets found\n");
}

TEST_F(StorageCommands, FailedDownloadLeavesTheExistingFileAlone) {
    uploadFile("a.txt", "object content", "photos/a.txt");
    uploadFile("big.bin", randomBytes(3 << 20), "photos/big.bin");
    // A local HTTP server whose response body stops short of the length it announces, used as a
    // fake download URL.
    CannedHttpServer cut(shortBody(1 << 20, 1000));
    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> fakeURL;  // the download URL the platform hands out
        std::string error;                   // a prefix of the last error line
        nlohmann::json objectFault = nullptr;
    };
    const std::vector<Case> cases = {
        {"missing object", "photos/absent.txt", std::nullopt, "Error: download failed: HTTP 404"},
        {"tampered signature", "photos/a.txt", emu->baseURL() + "/objects/photos/a.txt?sig=00",
         "Error: download failed: HTTP 403"},
        {"body cut short", "photos/a.txt", cut.url("/o"),
         "Error: failed to write file: unexpected EOF"},
        {"platform cuts the transfer",
         "photos/big.bin",
         std::nullopt,
         "Error: failed to write file: unexpected EOF",
         {{"procedure", "GET /objects"}, {"truncate", true}}},
        {"platform drops the connection",
         "photos/big.bin",
         std::nullopt,
         "Error: download failed:",
         {{"procedure", "GET /objects"}, {"drop", true}}},
    };
    // Each case downloads onto keep.txt in a fresh directory: fakeURL replaces the URL the
    // platform hands out and objectFault injects a fault into the emulator's object requests.
    // Every failure must exit 1 with the expected error prefix, leave "precious" untouched and
    // leave no other file behind.
    for (const auto& c : cases) {
        TempDir dir;
        writeFile(dir.file("keep.txt"), "precious");
        if (c.fakeURL) {
            storage::v1::GetObjectDownloadURLResponse reply;
            reply.set_url(*c.fakeURL);
            fakeReply(kDownloadURL, reply);
        }
        if (!c.objectFault.is_null()) emu->addFault(c.objectFault);
        auto r = vesk({"storage", "download", c.source, dir.file("keep.txt")});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(lastErrorLine(r).starts_with(c.error)) << c.name << ": " << r.err;
        EXPECT_EQ(readFile(dir.file("keep.txt")), "precious") << c.name;
        EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"keep.txt"}) << c.name;
    }
}

TEST_F(StorageCommands, ADownloadIntoAPipeGoesThroughIt) {
    uploadFile("a.txt", "object content", "photos/a.txt");
    TempDir dir;
    std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The reading end is open before vesk runs, so its open for writing does not wait; the
    // object is far smaller than the pipe's buffer.
    int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto r = vesk({"storage", "download", "photos/a.txt", pipe});
    std::string received;
    char buf[4096];
    ssize_t n;
    // vesk has exited by now and closed its writing end, so reads return the buffered bytes and
    // then 0 at end of file.
    while ((n = ::read(reader, buf, sizeof buf)) > 0)
        received.append(buf, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received, "object content");
    // Still the pipe, not a regular file put in its place.
    EXPECT_TRUE(fs::is_fifo(pipe));
    // No other file was made next to the pipe.
    EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"pipe"});
}

TEST_F(StorageCommands, UploadFailuresAndContentTypes) {
    // A missing local file fails before any presigned URL is requested.
    auto missing = vesk({"storage", "upload", work.file("missing.txt"), "photos/k"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(lastErrorLine(missing), "Error: file not found: stat " + work.file("missing.txt") +
                                          ": no such file or directory");
    EXPECT_TRUE(calls(kPresign).empty());

    // The local name decides the type; a given one goes out as typed.
    struct Case {
        std::string local;
        std::vector<std::string> extra;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"PHOTO.JPG", {}, "image/jpeg"},
        {"data.bin", {}, "application/octet-stream"},
        {"data.bin", {"--content-type", "application/json"}, "application/json"},
    };
    // The journal is cleared each round, so calls(kPresign) holds only this upload's request; an
    // upper-case .JPG name still maps to image/jpeg, and every upload asks for a PUT URL that is
    // valid for 3600 s.
    for (const auto& c : cases) {
        emu->clearJournal();
        std::string path = work.file(c.local);
        writeFile(path, "x");
        std::vector<std::string> args = {"storage", "upload", path, "photos/k"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = vesk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto sent = calls(kPresign);
        ASSERT_EQ(sent.size(), 1u);
        storage::v1::GeneratePresignedURLRequest req;
        ASSERT_TRUE(req.ParseFromString(sent[0].message));
        EXPECT_EQ(req.content_type(), c.want) << c.local;
        EXPECT_EQ(req.method(), storage::v1::PRESIGN_METHOD_PUT);
        EXPECT_EQ(req.expires_in(), 3600);
    }

    // The faked URL carries a signature the emulator's object store rejects, so the PUT is refused
    // with HTTP 403.
    storage::v1::GeneratePresignedURLResponse reply;
    reply.mutable_presigned_url()->set_url(emu->baseURL() + "/objects/photos/k?sig=00");
    fakeReply(kPresign, reply);
    auto refused = vesk({"storage", "upload", work.file("data.bin"), "photos/k"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(lastErrorLine(refused), "Error: upload failed: HTTP 403");
}

TEST_F(StorageCommands, BucketDetailsAccountAndPresignedURLsThatCurlCanUse) {
    // A public bucket in a project of its own, beside "photos", which SetUp already made.
    auto project = createProject("media");
    auto created =
        vesk({"storage", "bucket", "create", "clips", "--public", "--project", project.id()});
    ASSERT_EQ(created.status, 0) << created.err;
    uploadFile("hello.txt", "hello, curl\n", "clips/hello.txt");

    auto get = vesk({"storage", "bucket", "get", "clips"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_TRUE(std::regex_match(
        get.out,
        std::regex("clips\nVisibility: public\nProtected: false\nProject: " + project.id() +
                   "\n\nStats\nObjects: 1\nTotal Size: 12 B\n\nCreated: "
                   R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")))
        << get.out;

    // The account counts both buckets, while the total size is just the 12 bytes of hello.txt,
    // since "photos" is empty.
    auto info = vesk({"storage", "info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(std::regex_match(
        info.out, std::regex("Storage Account\nUser ID: .+\nDisplay Name: .*\n\nUsage\n"
                             "Buckets: 2\nTotal Size: 12 B\n")))
        << info.out;

    // The URL is printed alone on its line so that scripts can hand it to curl.
    auto url = [](const RunResult& r) { return r.out.substr(0, r.out.find('\n')); };
    // Without --method the URL is for GET; the output's last line gives the expiry time.
    auto presignGet = vesk({"storage", "presign", "clips/hello.txt"});
    ASSERT_EQ(presignGet.status, 0) << presignGet.err;
    EXPECT_TRUE(std::regex_search(presignGet.out,
                                  std::regex(R"(\nExpires at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n$)")))
        << presignGet.out;
    TempDir dl;
    // curl -f exits with a failure on an HTTP error status, so status 0 shows the URL itself gives
    // access.
    auto fetched = run("curl", {"-sf", "-o", dl.file("got.txt"), url(presignGet)}, home.path());
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(readFile(dl.file("got.txt")), "hello, curl\n");

    // Lower case selects PUT; anything else falls back to GET without a word.
    struct MethodCase {
        const char* flag;
        storage::v1::PresignMethod sent;
    } methods[] = {{"put", storage::v1::PRESIGN_METHOD_PUT},
                   {"POST", storage::v1::PRESIGN_METHOD_GET}};
    // "put" yields PUT and "POST" yields GET; no content type is sent. The PUT URL is then used by
    // curl -T, and the download further down checks that the bytes arrived.
    for (const auto& m : methods) {
        emu->clearJournal();
        auto r =
            vesk({"storage", "presign", "clips/new.txt", "--method", m.flag, "--expires-in", "60"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto sent = calls(kPresign);
        ASSERT_EQ(sent.size(), 1u);
        storage::v1::GeneratePresignedURLRequest req;
        ASSERT_TRUE(req.ParseFromString(sent[0].message));
        EXPECT_EQ(req.method(), m.sent) << m.flag;
        EXPECT_EQ(req.expires_in(), 60);
        EXPECT_EQ(req.content_type(), "");
        if (m.sent == storage::v1::PRESIGN_METHOD_PUT) {
            writeFile(dl.file("up.txt"), "sent by curl");
            auto put = run("curl", {"-sf", "-T", dl.file("up.txt"), url(r)}, home.path());
            ASSERT_EQ(put.status, 0) << put.err;
        }
    }
    auto d = vesk({"storage", "download", "clips/new.txt", dl.file("new.txt")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(readFile(dl.file("new.txt")), "sent by curl");

    // A bucket name alone, without a key, is refused.
    auto noKey = vesk({"storage", "presign", "clips"});
    EXPECT_EQ(noKey.status, 1);
    EXPECT_EQ(lastErrorLine(noKey), "Error: key is required");
}

// On a terminal a redrawn progress line on standard error takes the spinner's place, and is
// erased before the success line; the bytes are moved as they are.
TEST_F(StorageCommands, TransfersShowAProgressLineOnATerminal) {
    // 8 MiB plus 5 bytes, so the progress line shows a total of "8.0 MB".
    const std::string data = randomBytes(8 * 1024 * 1024 + 5);
    std::string source = work.file("big.bin");
    writeFile(source, data);
    std::string copy = work.file("copy.bin");
    struct Case {
        std::vector<std::string> args;
        std::string label;
        std::string success;
    };
    const Case cases[] = {
        {{"storage", "upload", source, "photos/big.bin"},
         "Uploading big.bin",
         "Uploaded " + source + " to photos/big.bin"},
        {{"storage", "download", "photos/big.bin", copy},
         "Downloading big.bin",
         "Downloaded photos/big.bin to " + copy},
    };
    // A progress frame: a carriage return, the label, bytes done, an optional "/ total  percent",
    // the rate, an optional time left (or --:--), and ESC[K to clear the rest of the line.
    const std::regex frame(R"(\r(Uploading|Downloading) big\.bin  [0-9.]+ K?M?B( / 8\.0 MB  \d+%)?)"
                           R"(  [0-9.]+ K?M?B/s(  (\d+:\d\d|--:--) left)?\x1b\[K)");
    for (const auto& c : cases) {
        // Standard error on the terminal as well: that is what decides.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", veskBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        PtyProcess p(argv, {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"});
        ASSERT_EQ(p.wait(), 0) << p.output();
        const std::string& screen = p.output();
        EXPECT_TRUE(std::regex_search(screen, frame)) << screen;
        // The spinner's "label..." text must not appear once progress frames are shown.
        EXPECT_EQ(screen.find(c.label + "..."), std::string::npos) << "no spinner: " << screen;
        // The last carriage return plus ESC[K is the progress line being erased, and the success
        // line must come after it.
        auto erased = screen.rfind("\r\x1b[K");
        ASSERT_NE(erased, std::string::npos) << screen;
        EXPECT_NE(screen.find(c.success, erased), std::string::npos) << screen;
    }
    // The downloaded copy must be byte for byte what was uploaded.
    EXPECT_EQ(readFile(copy), data);
}

}  // namespace
}  // namespace vesk::test
