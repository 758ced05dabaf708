#include "remote_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "internal/net/http_client.h"

namespace vesk::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

nlohmann::json hook(const std::string& url, const std::string& method,
                    const nlohmann::json& body = nullptr) {
    net::Request req;
    req.method = method;
    req.url = url;
    if (!body.is_null()) {
        req.body = body.dump();
        req.headers.set("Content-Type", "application/json");
    }
    auto r = net::fetch(req);
    if (!r || r->response.status != 200)
        throw std::runtime_error(method + " " + url + ": " + (r ? r->body : r.error().message()));
    return nlohmann::json::parse(r->body);
}

}  // namespace

std::string RemoteFixture::addResource(const std::string& kind, const std::string& id,
                                       const std::string& name, bool running,
                                       const std::vector<std::string>& authorizedKeys,
                                       bool internet) {
    auto r = hook(emu->baseURL() + "/__emulator/remote-resources", "POST",
                  {{"kind", kind},
                   {"id", id},
                   {"email", kEmail},
                   {"name", name},
                   {"running", running},
                   {"internet", internet},
                   {"authorized_keys", authorizedKeys}});
    return r.at("directory");
}

void RemoteFixture::addWsFault(const nlohmann::json& fault) {
    hook(emu->baseURL() + "/__emulator/ws-faults", "POST", fault);
}

std::vector<nlohmann::json> RemoteFixture::clientMessages(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : hook(emu->baseURL() + "/__emulator/ws-journal", "GET")) {
        if (e.at("path") != path) continue;
        if (e.at("kind") == "text")
            out.push_back(nlohmann::json::parse(e.at("data").get<std::string>(), nullptr, false));
        else if (e.at("kind") == "binary")
            out.push_back({{"binary", e.at("data")}});
        else
            out.push_back({{"close", e.at("code")}});
    }
    return out;
}

std::vector<nlohmann::json> RemoteFixture::waitForMessages(const std::string& path,
                                                           std::size_t count) const {
    auto deadline = Clock::now() + kWait;
    for (;;) {
        auto got = clientMessages(path);
        if (got.size() >= count || Clock::now() > deadline) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
        throw std::runtime_error("openpty failed");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(slave_, &initial_);
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
        ::dup2(slave_, 0);
        ::dup2(slave_, 1);
        ::dup2(err[1], 2);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(err[1]);
    errFd_ = err[0];
}

PtyProcess::~PtyProcess() {
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, errFd_})
        if (fd >= 0) ::close(fd);
}

void PtyProcess::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
    char buf[4096];
    if (fds[0].revents & POLLIN) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
    }
    if (fds[1].revents & POLLIN) {
        ssize_t n = ::read(errFd_, buf, sizeof buf);
        if (n > 0) errors_.append(buf, static_cast<std::size_t>(n));
    }
}

void PtyProcess::type(const std::string& bytes) {
    // One write, so that the program reads it in one piece.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string PtyProcess::readUntil(const std::string& text) {
    auto deadline = Clock::now() + kWait;
    while (output_.find(text) == std::string::npos && Clock::now() < deadline)
        pump(std::chrono::milliseconds(50));
    return output_;
}

bool PtyProcess::waitForRawMode() {
    auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
        if ((settings().c_lflag & ICANON) == 0) return true;
        pump(std::chrono::milliseconds(20));
    }
    return false;
}

void PtyProcess::resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
}

void PtyProcess::signal(int sig) {
    ::kill(pid_, sig);
}

int PtyProcess::wait() {
    if (status_ >= 0) return status_;
    auto deadline = Clock::now() + kWait;
    int wstatus = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &wstatus, WNOHANG)) == 0 && Clock::now() < deadline)
        pump(std::chrono::milliseconds(20));
    if (r == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wstatus, 0);
    }
    // What is still buffered.
    for (int i = 0; i < 5; ++i)
        pump(std::chrono::milliseconds(10));
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return status_;
}

std::string PtyProcess::errors() {
    pump(std::chrono::milliseconds(0));
    return errors_;
}

termios PtyProcess::settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
}

bool sameTerminalMode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace vesk::test
