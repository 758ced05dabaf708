// Replacing a file whole: unnamed while written (or, where the file system refuses that, a named
// temporary file removed on every way out, signals included), then renamed over the target.
#include "internal/util/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The parameter: the file system refuses unnamed files, so the named way is taken.
class AtomicFileTest : public ::testing::TestWithParam<bool>, protected test::ScratchDir {
  protected:
    void SetUp() override { refuseUnnamedFilesForTesting(named()); }
    void TearDown() override { refuseUnnamedFilesForTesting(false); }
    bool named() const { return GetParam(); }
};

TEST_P(AtomicFileTest, TheTargetChangesOnlyAtReplaceAndNothingElseRemains) {
    write(path("t"), "old");
    AtomicFileOptions options;
    options.mode = 0640;
    auto file = AtomicFile::beside(path("t"), options);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ((*file)->unnamed(), !named());
    ASSERT_TRUE((*file)->write("new "));
    ASSERT_TRUE((*file)->write("content"));
    EXPECT_EQ(read(path("t")), "old");
    // Unnamed, the file is nowhere in the directory; named, it is hidden beside the target.
    auto during = entries();
    ASSERT_EQ(during.size(), named() ? 2u : 1u);
    if (named()) {
        EXPECT_TRUE(during[0].starts_with(".t.tmp-")) << during[0];
    }
    EXPECT_EQ(read((*file)->path()), "new content");

    ASSERT_TRUE((*file)->replace());
    EXPECT_EQ(read(path("t")), "new content");
    EXPECT_EQ(mode(path("t")), 0640);
    EXPECT_EQ(entries(), std::vector<std::string>{"t"});
}

TEST_P(AtomicFileTest, AnAbandonedOrFailedFileLeavesTheOldOneAlone) {
    write(path("t"), "old");
    {
        auto file = AtomicFile::beside(path("t"));
        ASSERT_TRUE(file);
        ASSERT_TRUE((*file)->write("half"));
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"t"});
    EXPECT_EQ(read(path("t")), "old");

    // A directory in the target's place: the rename fails after all data was written.
    fs::create_directories(path("d/inner"));
    auto file = AtomicFile::beside(path("d"));
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write("data"));
    auto replaced = (*file)->replace();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message(), "rename " + path("d") + ": is a directory");
    file->reset();
    EXPECT_EQ(entries(), (std::vector<std::string>{"d", "t"}));
}

TEST_P(AtomicFileTest, ALinkedNameGoesWithTheObjectUnlessMoved) {
    AtomicFileOptions options;
    options.tempPattern = "vesk-update-XXXXXX";
    auto file = AtomicFile::create(dir_, path("target"), options);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->write("#!/bin/sh\necho ran\n"));
    ASSERT_TRUE((*file)->finishWriting());
    EXPECT_FALSE((*file)->write("more"));
    auto name = (*file)->link();
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_TRUE(fs::path(*name).filename().string().starts_with("vesk-update-")) << *name;
    EXPECT_EQ(fs::path(*name).parent_path(), fs::path(dir_));
    EXPECT_EQ(read(*name), "#!/bin/sh\necho ran\n");
    file->reset();
    EXPECT_TRUE(entries().empty());
}

// What a process killed between naming its file and the rename left: the next file for the same
// target removes it, unless another process still holds it; other names are never touched.
TEST_P(AtomicFileTest, TheNextFileRemovesTemporaryFilesThatNobodyHolds) {
    write(path("t"), "old");
    write(path(".t.tmp-Abc123"), "abandoned");  // the pattern's name, held by nobody
    write(path(".t.tmp-Held42"), "in use");     // held by a live writer
    write(path(".t.tmp-Abc1234"), "longer");    // not the pattern's length
    write(path(".u.tmp-Abc123"), "other");      // another target's
    fs::create_directory(path(".t.tmp-Dir123"));
    fs::create_symlink(path("t"), path(".t.tmp-Lnk123"));
    int holder = ::open(path(".t.tmp-Held42").c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    auto file = AtomicFile::beside(path("t"));
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->write("new"));
    ASSERT_TRUE((*file)->replace());
    ::close(holder);
    EXPECT_EQ(entries(),
              (std::vector<std::string>{".t.tmp-Abc1234", ".t.tmp-Dir123", ".t.tmp-Held42",
                                        ".t.tmp-Lnk123", ".u.tmp-Abc123", "t"}));
    EXPECT_EQ(read(path("t")), "new");
}

// While it is being written and until it is renamed, this process's own file counts as held.
TEST_P(AtomicFileTest, AFileInUseIsNotTakenForAnAbandonedOne) {
    write(path("t"), "old");
    auto first = AtomicFile::beside(path("t"));
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->write("first"));
    auto name = (*first)->link();
    ASSERT_TRUE(name);
    // A second writer of the same target starts while the first one's file has its name.
    auto second = AtomicFile::beside(path("t"));
    ASSERT_TRUE(second);
    EXPECT_EQ(read(*name), "first");
    ASSERT_TRUE((*first)->replace());
    EXPECT_EQ(read(path("t")), "first");
}

TEST_P(AtomicFileTest, ErrorsNameTheFileAsTheCallerDoes) {
    AtomicFileOptions options;
    options.displayName = "~/x";
    auto file = AtomicFile::beside(path("missing/x"), options);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "open ~/x: no such file or directory");
}

// SIGINT, SIGTERM or SIGHUP ends the process by that signal and leaves only the old file: an
// unnamed file goes with the process, a named one is removed on the way out.
TEST_P(AtomicFileTest, ASignalLeavesOnlyTheOldFile) {
    write(path("t"), "old");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(sig, SIG_DFL);
            auto file = AtomicFile::beside(path("t"));
            if (!file || !(*file)->write("partial")) ::_exit(2);
            ::kill(::getpid(), sig);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(entries(), std::vector<std::string>{"t"});
        EXPECT_EQ(read(path("t")), "old");
    }
    // Once nothing is pending, the signals' own actions are back.
    {
        auto file = AtomicFile::beside(path("t"));
        ASSERT_TRUE(file);
    }
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Ways, AtomicFileTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

}  // namespace
}  // namespace vesk
