// Every way the emulator starts a program gives it a clean slate: no signal blocked or ignored
// and none of the emulator's descriptors, whatever the emulator itself had at the time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "emulator/child_exec.h"
#include "emulator/child_process.h"
#include "emulator/daemon.h"
#include "emulator/subprocess.h"

namespace vesk::emulator {
namespace {

// Prints the child's blocked and ignored signal masks, then its descriptors (ls holds one of
// its own open on the listing itself).
const std::vector<std::string> kReport = {
    "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status; exec ls -l /proc/self/fd"};

std::string shell() {
    return findProgram("sh", "/usr/bin:/bin").value_or("/bin/sh");
}

std::string viaSupervisor() {
    ProcessSupervisor supervisor;
    std::string out;
    auto r = supervisor.run(ProcessSpec{shell(), kReport, "/", {"PATH=/usr/bin:/bin"}, "", "t"},
                            std::chrono::steady_clock::now() + std::chrono::seconds(10),
                            [&](OutputStream, std::string_view data) -> Result<void> {
                                out += data;
                                return {};
                            });
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return out;
}

std::string viaSocket() {
    auto child = startOnSocket(ChildSpec{shell(), kReport, {"PATH=/usr/bin:/bin"}, "/"});
    if (!child) return "start failed: " + child.error().message();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child->fd(), buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string viaEngineLauncher() {
    auto r = runToEnd(EngineProcessSpec{shell(), kReport, std::nullopt, "/", {}, "", SIGTERM},
                      std::chrono::seconds(10));
    if (!r) return "start failed: " + r.error().message();
    return r->output;
}

TEST(ChildExec, EveryStartGivesACleanSlate) {
    // What a careless start would hand on: an ignored signal, a blocked one, and an open
    // descriptor without close-on-exec.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);

    const std::pair<const char*, std::function<std::string()>> starts[] = {
        {"code runs", viaSupervisor},
        {"shells and sshd", viaSocket},
        {"database servers", viaEngineLauncher},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        std::string out = start();
        EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
        EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
        // Beyond the standard streams only ls's own listing may be open.
        std::istringstream lines(out);
        std::string line;
        int descriptors = 0;
        while (std::getline(lines, line)) {
            auto arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            ++descriptors;
            std::string before = line.substr(0, arrow);
            std::string fd = before.substr(before.rfind(' ') + 1);
            if (fd == "0" || fd == "1" || fd == "2") continue;
            EXPECT_NE(line.find("/fd", arrow), std::string::npos) << "inherited: " << line;
        }
        EXPECT_GE(descriptors, 3) << out;
    }

    ::close(leaky);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR2, &previous, nullptr);
}

TEST(ChildExec, ProgramsAreFoundOnlyInAbsoluteDirectories) {
    // A relative PATH entry would find programs in whatever directory the emulator runs in.
    EXPECT_EQ(findProgram("sh", "bin:/no/such:/bin"), std::optional<std::string>("/bin/sh"));
    EXPECT_EQ(findProgram("sh", "."), std::nullopt);
    EXPECT_EQ(findProgram("/etc/passwd", "/bin"), std::nullopt);  // not executable
}

// Processes of process group `group` that are running (not zombies), from /proc.
int liveMembers(pid_t group) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // pid (comm) state ppid pgrp ...: the name may hold anything, so read after its end.
        auto end = stat.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream rest(stat.substr(end + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z') ++n;
    }
    return n;
}

// Stopping a child ends its whole process group, also what outlives the leader because it
// ignores SIGHUP (as a sandbox's init does): nothing of a session may stay behind.
TEST(ChildExec, StoppingAChildLeavesNothingOfItsGroup) {
    auto child =
        startOnPty(ChildSpec{shell(),
                             {"-c", "(trap '' HUP; echo ready; exec sleep 300) & exec sleep 300"},
                             {"PATH=/usr/bin:/bin"},
                             "/"},
                   80, 24);
    ASSERT_TRUE(child) << child.error().message();
    const pid_t group = child->pid();
    std::string seen;
    char buf[256];
    while (seen.find("ready") == std::string::npos) {
        ssize_t n = ::read(child->fd(), buf, sizeof buf);
        ASSERT_GT(n, 0) << "the child ended before it was ready";
        seen.append(buf, static_cast<std::size_t>(n));
    }
    child->stop();
    // Killed members may wait a while to be reaped by whoever inherits them; the kill is what
    // counts, so zombies are not counted.
    int alive = 0;
    for (int i = 0; i < 5000; ++i) {
        alive = liveMembers(group);
        if (alive == 0) break;
        ::usleep(1000);
    }
    EXPECT_EQ(alive, 0) << "a process of the stopped child's group is still running";
    if (alive != 0) ::kill(-group, SIGKILL);
}

}  // namespace
}  // namespace vesk::emulator
