/*
 * Runs the program under test in child processes and supplies file and data helpers for end-to-end
 * tests. TempDir creates a unique directory and deletes it recursively on destruction. run forks
 * and execs with a small controlled environment, feeds stdin, and gathers stdout and stderr in one
 * poll loop. When VESK_TEST_TRANSCRIPTS is set, it then appends a transcript line. newSSHKey
 * builds on run; the other helpers read, write, list and generate data.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vesk::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and ends up
    // holding the created path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable before removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Errors go into ec rather than being thrown, because a throwing destructor would
        // terminate the test process.
        if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string veskBinary() {
    // Lookup order is a non-empty VESK_BIN variable, then the compile-time macro, then the bare
    // name, which run finds through PATH.
    if (const char* b = std::getenv("VESK_BIN"); b && *b) return b;
#ifdef VESK_BIN
    return VESK_BIN;
#else
    return "vesk";
#endif
}

namespace {

// With VESK_TEST_TRANSCRIPTS set to a directory, every run's arguments and output are appended
// there (one JSON line per run), so that a check after the suite can look for leaked secrets in
// everything the program printed.
void appendTranscript(const std::string& program, const std::vector<std::string>& args,
                      const RunResult& result) {
    const char* dir = std::getenv("VESK_TEST_TRANSCRIPTS");
    if (!dir || !*dir) return;
    nlohmann::json line = {{"program", program},
                           {"args", args},
                           {"status", result.status},
                           {"out", result.out},
                           {"err", result.err}};
    // The replace handler turns invalid UTF-8 in captured output into replacement characters
    // instead of throwing.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Each test process appends to its own file, named by its process id.
    std::string path = std::string(dir) + "/transcript-" + std::to_string(getpid()) + ".jsonl";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        // If a write fails or writes nothing, the rest of the line is dropped without a report.
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& home, const RunOptions& opts) {
    // The child gets only these variables, not the parent's whole environment. opts.env overrides
    // them, and a nullopt value removes a variable, as NoHomeDirectory does for HOME.
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
    };
    // Sanitizer builds: the program under test reports (or stops) the way the run asked.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) env[name] = v;
    for (const auto& [k, v] : opts.env)
        env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env)
        if (v) envStrings.push_back(k + "=" + *v);

    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program. The dup2 copies on 0, 1 and 2 do
    // not carry the flag, so only they survive exec.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // A failed chdir exits with 127, the same status as a failed exec.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        // execve does not search PATH; fall back for plain program names.
        execvpe(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    RunResult result;
    std::size_t written = 0;
    int inFd = inPipe[1];
    if (opts.stdinData.empty()) {
        // With no input to send, the child sees end of file on stdin at once.
        close(inFd);
        inFd = -1;
    } else {
        // Non-blocking writes take only what the pipe can hold, so the loop keeps draining output
        // and cannot deadlock against a child that writes before it reads.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    // Without this, writing to a child that has exited would kill the test process. Instead write
    // returns -1 and stdin is closed.
    signal(SIGPIPE, SIG_IGN);
    bool holding = false;
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        pollfd p[3];
        int n = 0;
        // map records the source behind each pollfd slot: 0 for stdout, 1 for stderr, 2 for stdin.
        int map[3];
        for (int i = 0; i < 2; ++i)
            if (open[i]) p[n] = {fds[i], POLLIN, 0}, map[n++] = i;
        if (inFd >= 0 && !holding) p[n] = {inFd, POLLOUT, 0}, map[n++] = 2;
        if (poll(p, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < n; ++k) {
            if (!p[k].revents) continue;
            if (map[k] == 2) {
                ssize_t w =
                    write(inFd, opts.stdinData.data() + written, opts.stdinData.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if (w < 0 || written == opts.stdinData.size()) {
                    if (w >= 0 && result.out.size() < opts.holdStdinForOutput) {
                        holding = true;
                        continue;
                    }
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t r = read(p[k].fd, buf, sizeof buf);
            if (r <= 0) {
                open[map[k]] = false;
                close(p[k].fd);
            } else {
                sinks[map[k]]->append(buf, static_cast<std::size_t>(r));
            }
        }
        if (holding && inFd >= 0 && result.out.size() >= opts.holdStdinForOutput) {
            close(inFd);
            inFd = -1;
        }
    }
    if (inFd >= 0) close(inFd);
    int status = 0;
    waitpid(pid, &status, 0);
    // Like a shell, a signal death is reported as 128 plus the signal, so SIGKILL gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    appendTranscript(program, args, result);
    return result;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content, int mode) {
    // The permission mode is applied after the stream is closed, so the file is written first with
    // the default mode.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

int fileMode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    // Keeps the permission, setuid, setgid and sticky bits. Returns -1 if stat fails.
    return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    // Sorting lets tests compare against a fixed vector.
    std::sort(names.begin(), names.end());
    return names;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    // The same seed always gives the same bytes; each byte is the low byte of one 64-bit draw.
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string newSSHKey(const TempDir& dir) {
    auto keygen = run("/usr/bin/ssh-keygen",
                      {"-q", "-t", "ed25519", "-N", "", "-f", dir.file("id_ed25519")}, dir.path());
    if (keygen.status != 0) throw std::runtime_error("ssh-keygen failed: " + keygen.err);
    std::string publicKey = readFile(dir.file("id_ed25519.pub"));
    // Strips the trailing newline or newlines from the .pub file.
    publicKey.erase(publicKey.find_last_not_of('\n') + 1);
    return publicKey;
}

}  // namespace vesk::test
