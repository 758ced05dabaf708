// Byte counts, bucket paths, content types, and receiving a download without ever losing the
// file that was there before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/cmd/storage.h"
#include "internal/util/bytes.h"
#include "scratch_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Table tests pin four pure helpers: formatBytes, parseBucketPath, detectContentType and baseName.
// downloadToFile is then driven by scripted transfers instead of a network. Script holds an
// optional status, body chunks and an optional final error. scripted turns it into a Transfer that
// calls the head handler, feeds each chunk to the sink, counts the chunks taken and finally
// succeeds or fails. The DownloadToFile fixture gives each test its own directory, and the tests
// check the file's text, its mode and the directory listing, so a failed or replaced download must
// leave nothing stray behind.
TEST(FormatBytes, UnitChosenOnTheWholeCountThenRounded) {
    struct Case {
        int64_t n;
        const char* want;
    };
    // The unit is picked from the whole count before rounding. For example, 1048575 is below
    // 1048576, so it stays in KB, and 1048575/1024 = 1023.999 prints as 1024.0. 1535/1024 = 1.499
    // prints as 1.5. The int64 maximum is just under 8 × 2^60, so it shows 8.0 EB. Negative counts
    // print in full as bytes.
    const Case cases[] = {
        {0, "0 B"},
        {1, "1 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {-1, "-1 B"},
        {-5000, "-5000 B"},  // negative counts never reach the units
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
        {1024, "1.0 KB"},
        {1535, "1.5 KB"},  // 1.499... rounds up
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},  // the unit is picked before the rounding
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {int64_t{1} << 40, "1.0 TB"},
        {int64_t{1} << 50, "1.0 PB"},
        {int64_t{1} << 60, "1.0 EB"},
        {std::numeric_limits<int64_t>::max(), "8.0 EB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

}  // namespace

namespace cmd {
namespace {

// Only the first slash splits the text. A leading slash gives an empty bucket, and a bare or
// slash-ended bucket name gives an empty key, so the key keeps any later slashes, as "b//k" gives
// "/k".
TEST(BucketPath, SplitsAtTheFirstSlashOnly) {
    struct Case {
        const char* arg;
        const char* bucket;
        const char* key;
    };
    const Case cases[] = {
        {"my-bucket", "my-bucket", ""},
        {"my-bucket/", "my-bucket", ""},
        {"my-bucket/prefix/", "my-bucket", "prefix/"},
        {"my-bucket/a/b.txt", "my-bucket", "a/b.txt"},
        {"/a.txt", "", "a.txt"},
        {"", "", ""},
        {"b//k", "b", "/k"},
        {" b / k ", " b ", " k "},  // nothing is trimmed
    };
    for (const auto& c : cases) {
        auto p = parseBucketPath(c.arg);
        EXPECT_EQ(p.bucket, c.bucket) << c.arg;
        EXPECT_EQ(p.key, c.key) << c.arg;
    }
}

// The type comes from the text after the last dot of the last path part, compared without case. So
// backup.tar.gz is gzip, PHOTO.JPG is jpeg, and a name that is only a leading dot or ends in a dot
// falls back to octet-stream.
TEST(StorageNames, ContentTypeByLastExtensionOfTheLocalName) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"index.html", "text/html"},
        {"a.htm", "text/html"},
        {"s.css", "text/css"},
        {"app.js", "application/javascript"},
        {"d.json", "application/json"},
        {"d.xml", "application/xml"},
        {"notes.txt", "text/plain"},
        {"docs/report.pdf", "application/pdf"},
        {"p.png", "image/png"},
        {"PHOTO.JPG", "image/jpeg"},
        {"p.jpeg", "image/jpeg"},
        {"p.gif", "image/gif"},
        {"p.svg", "image/svg+xml"},
        {"p.webp", "image/webp"},
        {"a.mp3", "audio/mpeg"},
        {"v.mp4", "video/mp4"},
        {"x.zip", "application/zip"},
        {"x.tar", "application/x-tar"},
        {"backup.tar.gz", "application/gzip"},
        {"README", "application/octet-stream"},
        {".bashrc", "application/octet-stream"},
        {"data.bin", "application/octet-stream"},
        {"file.", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},  // a dot in a directory does not count
    };
    for (const auto& c : cases)
        EXPECT_EQ(detectContentType(c.path), c.want) << c.path;
}

// Trailing slashes are dropped before the last part is taken. A path of only slashes stays "/",
// and an empty path gives ".".
TEST(StorageNames, BaseNameIgnoresTrailingSlashes) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"docs/report.pdf", "report.pdf"},
        {"images/photo.png", "photo.png"},
        {"dir/", "dir"},
        {"a/b//", "b"},
        {"/", "/"},
        {"", "."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(baseName(c.path), c.want) << c.path;
}

// A scripted exchange: a head with `status` (unless `noHead`), the chunks, then `end`.
struct Script {
    // With no status, the head handler is never called, as when no answer arrives at all.
    std::optional<int> status = 200;
    std::vector<std::string> chunks;
    // end, when set, makes the transfer fail after every chunk has been delivered.
    std::optional<std::string> end;  // the transfer's own failure, after the chunks
};

Transfer scripted(const Script& s, int* chunksTaken = nullptr) {
    // The script is copied into the lambda, so the transfer does not depend on the Script it was
    // built from. chunksTaken counts only chunks the sink accepted.
    return [s, chunksTaken](const net::BodySink& sink,
                            const net::HeadHandler& head) -> Result<net::Response> {
        net::Response r;
        if (s.status) {
            r.status = *s.status;
            // A head handler's refusal is returned at once, before any chunk is offered. This is
            // how the tests see that a refused status takes none of the body.
            if (auto h = head(r); !h) return std::unexpected(h.error());
        }
        for (const auto& c : s.chunks) {
            if (auto w = sink(c); !w) return std::unexpected(w.error());
            if (chunksTaken) ++*chunksTaken;
        }
        if (s.end) return fail(*s.end);
        return r;
    };
}

// Each test gets a private directory to download into.
class DownloadToFile : public ::testing::Test, protected test::ScratchDir {};

TEST_F(DownloadToFile, NewFileGetsTheWholeBodyAndTheUsualMode) {
    // An empty chunk in the middle must not end or break the body.
    auto r = downloadToFile(path("out.bin"), scripted({200, {"hello ", "", "world"}, {}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read(path("out.bin")), "hello world");
    // umask can only be read by setting it, so it is set to 0 and then put back. A new file is
    // expected to get 0666 minus the mask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode(path("out.bin")), static_cast<int>(0666 & ~mask));
    EXPECT_EQ(entries(), std::vector<std::string>{"out.bin"});
}

TEST_F(DownloadToFile, EmptyBodyStillCreatesTheFile) {
    ASSERT_TRUE(downloadToFile(path("empty"), scripted({204, {}, {}})));
    EXPECT_EQ(read(path("empty")), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"empty"});
}

TEST_F(DownloadToFile, ReplacedFileGetsNewContentAndKeepsItsMode) {
    // The old text is longer than the new one, so a file that was overwritten without truncating
    // would keep its tail.
    write(path("f"), "old content that is longer");
    ::chmod(path("f").c_str(), 0600);
    ASSERT_TRUE(downloadToFile(path("f"), scripted({200, {"new"}, {}})));
    EXPECT_EQ(read(path("f")), "new");
    EXPECT_EQ(mode(path("f")), 0600);
    EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(DownloadToFile, SymlinkIsWrittenThrough) {
    write(path("real"), "old");
    // The link is relative and names a file in the same directory. The download must go to that
    // file and leave the link in place.
    fs::create_symlink("real", path("link"));
    ASSERT_TRUE(downloadToFile(path("link"), scripted({200, {"new"}, {}})));
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(read(path("real")), "new");
}

TEST_F(DownloadToFile, FailuresLeaveTheOldFileAndNoTemporaryFile) {
    struct Case {
        const char* name;
        Script script;
        std::string want;
    };
    // A status of 300 or above, redirects included, is reported as an HTTP failure. A failure
    // before any head keeps its whole text. In a body failure the leading Get "url": part is
    // dropped, while "inflate: corrupt" is kept whole.
    const std::vector<Case> cases = {
        {"not found", {404, {"<Error/>"}, {}}, "download failed: HTTP 404"},
        {"redirect not followed", {302, {}, {}}, "download failed: HTTP 302"},
        {"no answer",
         {std::nullopt, {}, "Get \"http://h/o\": dial tcp: connection refused"},
         "download failed: Get \"http://h/o\": dial tcp: connection refused"},
        {"body cut short",
         {200, {"first half, "}, "Get \"http://h/o?sig=1\": unexpected EOF"},
         "failed to write file: unexpected EOF"},
        {"other body failure",
         {200, {"x"}, "inflate: corrupt"},
         "failed to write file: inflate: corrupt"},
    };
    for (const auto& c : cases) {
        // The file is rewritten on each pass so every case starts from the same precious text.
        write(path("keep.txt"), "precious");
        int taken = 0;
        auto r = downloadToFile(path("keep.txt"), scripted(c.script, &taken));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
        EXPECT_EQ(read(path("keep.txt")), "precious") << c.name;
        EXPECT_EQ(entries(), std::vector<std::string>{"keep.txt"}) << c.name;
        // A refused status stops before any of the body is taken.
        if (c.script.status && *c.script.status >= 300) {
            EXPECT_EQ(taken, 0) << c.name;
        }
    }
}

// A destination that is a directory and one whose parent does not exist both fail when the file is
// opened. Nothing is created anywhere, so sub stays empty.
TEST_F(DownloadToFile, DestinationThatCannotBeCreated) {
    fs::create_directory(path("sub"));
    struct Case {
        std::string dest;
        std::string want;
    };
    const Case cases[] = {
        {path("sub"), "failed to create file: open " + path("sub") + ": is a directory"},
        {path("missing/f"),
         "failed to create file: open " + path("missing/f") + ": no such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = downloadToFile(c.dest, scripted({200, {"x"}, {}}));
        ASSERT_FALSE(r) << c.dest;
        EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
    EXPECT_TRUE(fs::is_empty(path("sub")));
}

}  // namespace
}  // namespace cmd
}  // namespace vesk
