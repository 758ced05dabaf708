/*
 * Starts child programs with posix_spawn and waits for them, turning spawn and exit failures into
 * Go-style messages. combinedOutput points the child's output and error at one pipe and reads it
 * to end of file before waiting; runAttached leaves the child on this process's own streams. Both
 * build argv with argvOf, word start failures with startError and collect the exit with wait.
 */
#include "internal/util/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

extern char** environ;

namespace vesk {

namespace {

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv[0] is the program as given; the vector holds pointers into the caller's strings, so
    // those must outlive the spawn.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

Error startError(const std::string& program, int err, bool searched) {
    // Only a PATH search for a bare name gets the not-found wording; a path with a slash, or a
    // spawn without searching, reports the system's reason.
    if (searched && err == ENOENT && program.find('/') == std::string::npos)
        return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
    return Error(fmt::format("fork/exec {}: {}", program, errnoText(err)));
}

Result<void> wait(pid_t pid) {
    int status = 0;
    // waitpid is retried whenever a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return failf("wait: {}", errnoText(errno));
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return failf("exit status {}", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        // The signal's description with its first letter lowered, so a description like "Killed"
        // becomes "signal: killed".
        std::string name = ::strsignal(WTERMSIG(status));
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
            name[0] = static_cast<char>(name[0] - 'A' + 'a');
        return failf("signal: {}", name);
    }
    return failf("exit status {}", status);
}

}  // namespace

Result<std::string> combinedOutput(const std::string& path, const std::vector<std::string>& args) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of other children; the dup2 actions still give this child
    // working copies on 1 and 2, because dup2 clears that flag on the new descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0) return failf("pipe: {}", errnoText(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    auto argv = argvOf(path, args);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::unexpected(startError(path, rc, false));
    }
    // Reading to end of file before waiting keeps a child that writes more than the pipe holds
    // from blocking forever; end of file can only come because the parent closed its own write end
    // above.
    std::string output;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends reading just like end of file; wait then decides the result.
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (auto r = wait(pid); !r) return std::unexpected(r.error());
    return output;
}

Result<void> runAttached(const std::string& program, const std::vector<std::string>& args) {
    auto argv = argvOf(program, args);
    pid_t pid = -1;
    // posix_spawnp searches PATH; null attributes and file actions leave the child on this
    // process's standard streams.
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(startError(program, rc, true));
    return wait(pid);
}

}  // namespace vesk
