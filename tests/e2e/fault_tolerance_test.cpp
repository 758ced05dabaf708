// How vesk fails when the platform, the connection, the disk or its own files misbehave: with a
// clear error, and without losing or corrupting what it already had.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <zlib.h>

#include "canned_http_server.h"
#include "compute_fixture.h"

namespace vesk::test {
namespace {

using nlohmann::json;

constexpr const char* kListProjects = "/project.v1.ProjectService/ListProjects";
constexpr const char* kExecStream = "/workspace.v1.WorkspaceService/StreamExecute";

std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A Connect stream envelope header: flags, then the big-endian length.
std::string envelopeHead(std::uint8_t flags, std::uint32_t length) {
    return {static_cast<char>(flags), static_cast<char>(length >> 24),
            static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

class PlatformFaults : public ComputeFixture {};

TEST_F(PlatformFaults, AUnaryCallThatGoesWrongFailsClearly) {
    struct Case {
        const char* name;
        json fault;
        std::string error;  // the start of the last error line
        std::string end;    // and its end, past the URL
    };
    const std::vector<Case> cases = {
        {"connection dropped",
         {{"drop", true}},
         "Error: failed to list projects: unavailable: Post \"",
         "/project.v1.ProjectService/ListProjects\": EOF"},
        {"connection reset",
         {{"reset", true}},
         "Error: failed to list projects: unavailable: Post \"",
         "read: connection reset by peer"},
        {"reply cut short",
         {{"truncate", true}},
         "Error: failed to list projects: unavailable: Post \"",
         ": unexpected EOF"},
        {"garbage for a message",
         {{"status", 200}, {"contentType", "application/proto"}, {"body", "\x01\x02garbage"}},
         "Error: failed to list projects: internal: unmarshal into "
         "project.v1.ListProjectsResponse: invalid wire-format data",
         ""},
        {"a proxy's HTML page",
         {{"status", 502}, {"contentType", "text/html"}, {"body", "<html>bad gateway</html>"}},
         "Error: failed to list projects: unavailable: HTTP status 502 Bad Gateway",
         ""},
    };
    const std::string configBefore = readFile(configFile());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["procedure"] = kListProjects;
        emu->addFault(fault);
        auto r = vesk({"project", "list"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find("default"), std::string::npos);
        EXPECT_TRUE(lastErrorLine(r).starts_with(c.error)) << r.err;
        EXPECT_TRUE(lastErrorLine(r).ends_with(c.end)) << r.err;
        EXPECT_EQ(readFile(configFile()), configBefore);
    }
    // A slow platform is waited for.
    emu->addFault({{"procedure", kListProjects}, {"delayMs", 1500}});
    auto slow = vesk({"project", "list"});
    EXPECT_EQ(slow.status, 0) << slow.err;
    EXPECT_NE(slow.out.find("default"), std::string::npos);
}

// Replies past the message size limit, sent as such or as a small gzip body that inflates past
// it, are refused without being held in memory whole.
TEST_F(PlatformFaults, OversizedRepliesAreRefused) {
    const std::size_t size = 64 * 1024 * 1024 + 1;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/proto\r\n";
    const std::string bomb = gzip(std::string(size, '\0'));
    const std::vector<std::pair<const char*, std::string>> replies = {
        {"plain", head + fmt::format("Content-Length: {}\r\n\r\n", size) + std::string(size, 'x')},
        {"gzip bomb",
         head + fmt::format("Content-Encoding: gzip\r\nContent-Length: {}\r\n\r\n", bomb.size()) +
             bomb},
    };
    for (const auto& [name, reply] : replies) {
        SCOPED_TRACE(name);
        CannedHttpServer server(reply);
        ASSERT_EQ(vesk({"config", "set-endpoint", server.url()}).status, 0);
        auto r = vesk({"project", "list"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lastErrorLine(r),
                  "Error: failed to list projects: resource_exhausted: message is larger than "
                  "configured max 67108864");
    }
}

TEST_F(PlatformFaults, AStreamThatGoesWrongFailsClearly) {
    auto ws = makeWorkspace("runner");
    struct Case {
        const char* name;
        json fault;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an envelope announcing more than the limit",
         {{"status", 200},
          {"contentType", "application/connect+proto"},
          {"body", envelopeHead(0, 100u << 20) + "abc"}},
         "Error: stream error: resource_exhausted: message is larger than configured max "
         "67108864"},
        {"garbage for a stream",
         {{"status", 200},
          {"contentType", "application/connect+proto"},
          {"body", "this is not a stream"}},
         // Read as an envelope, its second to fifth bytes announce 1.7 GB.
         "Error: stream error: resource_exhausted: message is larger than configured max "
         "67108864"},
        // No stream at all.
        {"connection reset", {{"reset", true}}, "Error: failed to start stream: unavailable: "},
        {"an HTTP error",
         {{"status", 503},
          {"contentType", "application/json"},
          {"body", R"({"code":"unavailable","message":"down for maintenance"})"}},
         "Error: failed to start stream: unavailable: down for maintenance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["procedure"] = kExecStream;
        emu->addFault(fault);
        auto r = vesk({"workspace", "exec", ws.id(), "-s", "print('never')"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(lastErrorLine(r).starts_with(c.error)) << r.err;
    }
}

TEST_F(PlatformFaults, ThePlatformDyingMidCall) {
    emu->addFault({{"procedure", kListProjects}, {"delayMs", 10000}});
    std::thread killer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        emu->crash();
    });
    auto started = std::chrono::steady_clock::now();
    auto r = vesk({"project", "list"});
    killer.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(lastErrorLine(r).starts_with("Error: failed to list projects: unavailable: "))
        << r.err;
    // The dead connection is noticed, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST_F(PlatformFaults, ThePlatformDyingMidStream) {
    auto ws = makeWorkspace("runner");
    std::thread killer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        emu->crash();
    });
    auto r = vesk({"workspace", "exec", ws.id(), "-s",
                   "import time\nprint('started', flush=True)\ntime.sleep(5)"});
    killer.join();
    EXPECT_EQ(r.status, 1);
    // Whatever arrived before the end is kept, and the end is reported.
    EXPECT_TRUE(r.out.empty() || r.out == "started\n") << r.out;
    const std::string error = lastErrorLine(r);
    EXPECT_TRUE(error.starts_with("Error: stream error: unavailable: ") ||
                error.starts_with("Error: failed to start stream: unavailable: "))
        << r.err;
}

TEST_F(PlatformFaults, StoppingThePlatformEndsTheRunsInProgress) {
    auto ws = makeWorkspace("runner");
    int stopped = -1;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stopped = emu->stop();
    });
    auto r = vesk({"workspace", "exec", ws.id(), "-s",
                   "import time\nprint('started', flush=True)\ntime.sleep(60)"});
    stopper.join();
    // It ended by itself on SIGTERM, instead of waiting for the run until it was killed.
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.empty() || r.out == "started\n") << r.out;
}

class DownloadFaults : public PlatformFaults {
  protected:
    void SetUp() override {
        PlatformFaults::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(vesk({"storage", "bucket", "create", "photos"}).status, 0);
        writeFile(work.file("big.bin"), object);
        auto r = vesk({"storage", "upload", work.file("big.bin"), "photos/big.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    const std::string object = randomBytes(4 << 20, 7);
    TempDir work;
    TempDir downloads;
};

TEST_F(DownloadFaults, ADiskThatFillsUpKeepsTheExistingFile) {
    writeFile(downloads.file("keep.bin"), "precious");
    // A file size limit of 1 MiB stands for a full disk: writes past it fail with EFBIG.
    auto r = run("/bin/sh",
                 {"-c", "ulimit -f 1024 && exec \"$@\"", "sh", veskBinary(), "storage", "download",
                  "photos/big.bin", downloads.file("keep.bin")},
                 home.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(lastErrorLine(r).starts_with("Error: failed to write file: ")) << r.err;
    EXPECT_NE(lastErrorLine(r).find("file too large"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(downloads.file("keep.bin")), "precious");
    EXPECT_EQ(dirEntries(downloads.path()), std::vector<std::string>{"keep.bin"});
}

// Whatever ends a download, at whatever moment, the destination holds the old file or the
// whole object. Nothing else of the download is left in its directory, except after a SIGKILL
// between naming the finished file and renaming it over the destination: that copy is whole,
// and the next download to the same destination removes it.
TEST_F(DownloadFaults, KilledDownloadsNeverLeaveAPartialFile) {
    const std::string dest = downloads.file("keep.bin");
    writeFile(dest, "precious");
    const std::string bin = veskBinary();
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> delayUs(0, 60000);
    struct Case {
        int sig;
        int runs;
    };
    for (const auto& c : {Case{SIGKILL, 40}, Case{SIGTERM, 8}, Case{SIGHUP, 8}, Case{SIGINT, 8}}) {
        for (int i = 0; i < c.runs; ++i) {
            SCOPED_TRACE(fmt::format("signal {}, run {}", c.sig, i));
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (int s : {SIGTERM, SIGHUP, SIGINT})
                    signal(s, SIG_DFL);
                setenv("HOME", home.path().c_str(), 1);
                freopen("/dev/null", "w", stdout);
                freopen("/dev/null", "w", stderr);
                execl(bin.c_str(), bin.c_str(), "storage", "download", "photos/big.bin",
                      dest.c_str(), nullptr);
                _exit(127);
            }
            usleep(static_cast<useconds_t>(delayUs(rng)));
            kill(pid, c.sig);
            int status = 0;
            waitpid(pid, &status, 0);
            // Ended by the signal, or finished before it came.
            EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == c.sig) ||
                        (WIFEXITED(status) && WEXITSTATUS(status) == 0))
                << status;
            const std::string now = readFile(dest);
            ASSERT_TRUE(now == "precious" || now == object) << now.size() << " bytes";
            auto left = dirEntries(downloads.path());
            if (c.sig == SIGKILL && left.size() == 2 &&
                left[0].starts_with(".keep.bin.vesk-download-"))
                EXPECT_EQ(readFile(downloads.file(left[0])), object) << "a partial copy is left";
            else
                ASSERT_EQ(left, std::vector<std::string>{"keep.bin"});
            if (now == object) writeFile(dest, "precious");
        }
    }
    // Some runs got to the end; a finished download is whole, and whatever a killed one left is
    // gone.
    auto r = vesk({"storage", "download", "photos/big.bin", dest});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dest), object);
    EXPECT_EQ(dirEntries(downloads.path()), std::vector<std::string>{"keep.bin"});
}

// The configuration file in the states a crash, a full disk or a user can leave it in.
TEST(ConfigFaults, ABrokenConfigurationStopsCommandsAndIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"truncated mid-line",
         [](const std::string& p) {
             writeFile(p, "api_endpoint: \"http://127.0.0.1:9\"\nauth:\n  accesstoken: \"abc",
                       0600);
         },
         "Error: failed to load config: failed to read config: While parsing config: "},
        {"a directory", [](const std::string& p) { std::filesystem::create_directories(p); },
         "Error: failed to load config: failed to read config: "},
        {"unreadable",
         [](const std::string& p) {
             // Permission bits do not stop root; a symbolic link loop cannot be read by anyone.
             if (::geteuid() == 0) {
                 std::filesystem::create_symlink(p, p);
             } else {
                 writeFile(p, "output_format: json\n", 0000);
             }
         },
         "Error: failed to load config: failed to read config: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const std::string path = home.file(".config/vesk/config.yaml");
        std::filesystem::create_directories(home.file(".config/vesk"));
        c.make(path);
        const auto before = std::filesystem::symlink_status(path).type();
        const std::string content = readFile(path);
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"project", "list"}, {"config", "set", "output_format", "yaml"}}) {
            auto r = runVesk(args, home.path());
            EXPECT_EQ(r.status, 1) << args[0];
            EXPECT_TRUE(lastErrorLine(r).starts_with(c.error)) << r.err;
        }
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
        EXPECT_EQ(readFile(path), content);
        EXPECT_EQ(dirEntries(home.file(".config/vesk")), std::vector<std::string>{"config.yaml"});
    }
}

TEST(ConfigFaults, NoHomeDirectory) {
    TempDir cwd;
    RunOptions opts;
    opts.env["HOME"] = std::nullopt;
    opts.cwd = cwd.path();
    auto list = run(veskBinary(), {"project", "list"}, "", opts);
    EXPECT_EQ(list.status, 1);
    EXPECT_FALSE(lastErrorLine(list).empty());
    auto set = run(veskBinary(), {"config", "set", "output_format", "yaml"}, "", opts);
    EXPECT_EQ(set.status, 1);
    EXPECT_FALSE(lastErrorLine(set).empty()) << set.err;
    // Nothing is written relative to wherever the command happened to run.
    EXPECT_TRUE(dirEntries(cwd.path()).empty());
    // Commands that need no configuration still work.
    EXPECT_EQ(run(veskBinary(), {"--help"}, "", opts).status, 0);
}

}  // namespace
}  // namespace vesk::test
