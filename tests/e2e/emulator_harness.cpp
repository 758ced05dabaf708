/*
 * Starts the emulator as a child process and reaches its test hooks over HTTP. The constructor
 * builds the arguments from fixed flags plus the caller's, merges the inherited environment with
 * overrides, forks and execs with the child's stdout on a pipe, and reads up to the first newline
 * within 10 seconds. That line must start with the listening prefix, and the rest of it becomes
 * `baseURL_`. `stop` signals, reaps and closes the pipe, and a second call changes nothing because
 * `pid_` and `stdoutFd_` go back to -1; the destructor and `crash` both end there. Each hook is
 * one HTTP request through `hook`, which throws on a transport error or any status but 200.
 */
#include "emulator_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "internal/net/http_client.h"

// The process environment, copied below so the child inherits it with the caller's overrides
// applied.
extern char** environ;

namespace vesk::test {

namespace {

constexpr std::string_view kListening = "corlane-emulator listening on ";

// Turns a `waitpid` status into one number: the exit code of a normal exit, or 128 plus the
// signal, so SIGKILL (9) gives 137. Anything else gives -1.
int exitStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

}  // namespace

std::string emulatorBinary() {
    // An empty variable counts as unset and falls through to the build's path.
    if (const char* b = std::getenv("EMULATOR_BIN"); b && *b) return b;
#ifdef EMULATOR_BIN
    return EMULATOR_BIN;
#else
    return "corlane-emulator";
#endif
}

Emulator::Emulator(std::vector<std::string> args, std::map<std::string, std::string> env) {
    std::vector<std::string> argv = {
        emulatorBinary(), "--listen",     "127.0.0.1:0",         "--state",
        ":memory:",       "--test-hooks", "--fast-password-hash"};
    // Caller arguments come after the fixed flags.
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> fullEnv;
    // Entries without '=' are skipped; entries from `env` then overwrite inherited ones of the
    // same name.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) fullEnv[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env)
        fullEnv[k] = v;
    std::vector<std::string> envStrings;
    for (auto& [k, v] : fullEnv)
        envStrings.push_back(k + "=" + v);

    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    // `execve` needs both arrays null-terminated.
    cargv.push_back(nullptr);
    for (auto& e : envStrings)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int out[2];
    // Both ends are close-on-exec; `dup2` onto fd 1 gives the child a copy without that flag, so
    // only its stdout survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out[1], 1);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when `execve` fails. The parent then sees end of file instead of the
        // listening line and reports exit status 127.
        _exit(127);
    }
    ::close(out[1]);
    stdoutFd_ = out[0];

    // The first line tells the URL; anything else, or silence, means it did not start.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{stdoutFd_, POLLIN, 0};
        // Gives up once the 10 seconds are spent or `poll` reports a timeout or error.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    auto eol = line.find('\n');
    // Text after the first newline is ignored; a first line without the prefix also counts as a
    // failed start.
    if (eol == std::string::npos || !line.starts_with(kListening)) {
        // A constructor that throws runs no destructor, so the child is stopped here to avoid
        // leaving it running.
        stop();
        throw std::runtime_error("corlane-emulator did not start (exit status " +
                                 std::to_string(status_) + "): " + line);
    }
    baseURL_ = line.substr(kListening.size(), eol - kListening.size());
}

Emulator::~Emulator() {
    stop();
}

int Emulator::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int wstatus = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        pid_t r;
        // Polls every 10 ms without blocking, for at most 2 seconds after SIGTERM.
        while ((r = ::waitpid(pid_, &wstatus, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Still running at the deadline: SIGKILL, then a blocking wait that reaps it.
        if (r == 0) {
            ::kill(pid_, SIGKILL);
            r = ::waitpid(pid_, &wstatus, 0);
        }
        // -1 when `waitpid` failed rather than returning the child.
        status_ = r == pid_ ? exitStatus(wstatus) : -1;
        pid_ = -1;
    }
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
        stdoutFd_ = -1;
    }
    // Later calls return the status stored by the first one.
    return status_;
}

int Emulator::crash() {
    // The SIGKILL comes first, so stop's SIGTERM finds a dying process; a kill shows as status
    // 137.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    return stop();
}

std::string Emulator::hook(const std::string& method, const std::string& path,
                           const std::string& body) const {
    net::Request req;
    req.method = method;
    req.url = baseURL_ + path;
    req.body = body;
    // The JSON content type is set only when there is a body, so GET and DELETE go out without
    // one.
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    auto r = net::fetch(req);
    if (!r) throw std::runtime_error(method + " " + path + ": " + r.error().message());
    // Any status other than 200 throws with the response body attached, so a rejected fault or
    // decision fails the test with the emulator's reason.
    if (r->response.status != 200)
        throw std::runtime_error(method + " " + path + ": HTTP " +
                                 std::to_string(r->response.status) + ": " + r->body);
    return r->body;
}

nlohmann::json Emulator::journal() const {
    return nlohmann::json::parse(hook("GET", "/__emulator/journal"));
}

void Emulator::clearJournal() const {
    hook("DELETE", "/__emulator/journal");
}

void Emulator::addFault(const nlohmann::json& fault) const {
    hook("POST", "/__emulator/faults", fault.dump());
}

void Emulator::clearFaults() const {
    hook("DELETE", "/__emulator/faults");
}

void Emulator::decideDevice(const std::string& userCode, const std::string& email,
                            bool deny) const {
    hook("POST", "/__emulator/device/approve",
         nlohmann::json{{"user_code", userCode}, {"email", email}, {"deny", deny}}.dump());
}

}  // namespace vesk::test
