/*
 * Serves the files of one directory under the releases prefix, with optional test faults and a
 * redirect chain. A GET under the prefix first takes any fault registered for its path, then opens
 * the named file without following links and streams it under a known length. The redirect route
 * exists only when the server has test hooks, and each hop lowers the count in its path by one
 * until the plain path is reached.
 */
#include "emulator/release_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "emulator/test_hooks.h"

namespace vesk::emulator {

namespace {

constexpr std::string_view kRedirectPrefix = "/__emulator/redirect/";
// Read size for streaming a file; one buffer of this size is allocated per response.
constexpr std::size_t kPiece = 64 * 1024;

void respondText(HttpExchange& ex, int status, std::string_view text) {
    (void)ex.respond(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

// A single path element that names an entry of the directory itself.
bool plainName(std::string_view name) {
    // The two-byte view makes find_first_of look for both '/' and NUL; a plain literal would end
    // right after the slash.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Sends the file's bytes under a Content-Length of its whole size; with `cutShort`, stops
// halfway and closes the connection.
void sendFile(HttpExchange& ex, int fd, off_t size, bool cutShort) {
    net::Headers h;
    h.set("Content-Type", "application/octet-stream");
    h.set("Content-Length", std::to_string(size));
    if (!ex.writeHead(200, h)) return;
    // For a 1001-byte file a truncated send stops after 500 bytes, while the header still promises
    // 1001.
    off_t left = cutShort ? size / 2 : size;
    std::vector<char> buffer(kPiece);
    while (left > 0) {
        ssize_t n = ::read(fd, buffer.data(),
                           static_cast<std::size_t>(std::min<off_t>(left, buffer.size())));
        if (n < 0 && errno == EINTR) continue;
        // The length is promised already: an unreadable file can only cut the connection.
        if (n <= 0) return ex.abort();
        // A failed write means the client is gone, so the rest of the file is not read.
        if (!ex.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
        left -= n;
    }
    if (cutShort) return ex.abort();
    (void)ex.finish();
}

void serveRelease(HttpExchange& ex, const std::string& dir, TestHooks* hooks) {
    if (ex.method() != "GET") {
        net::Headers h;
        h.set("Allow", "GET");
        (void)ex.respond(405, "text/plain; charset=utf-8", "method not allowed\n", h);
        return;
    }
    const std::string path = ex.path();
    std::optional<Fault> fault;
    // The fault is taken before the file is looked up, so it is used up even when no such file
    // exists; a fault with only a delay falls through to normal serving.
    if (hooks) fault = hooks->takeFault(path);
    if (fault) {
        if (fault->delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        if (fault->action == Fault::Action::Drop) return ex.abort();
        if (fault->action == Fault::Action::Raw) {
            (void)ex.respond(fault->status, fault->contentType, fault->body);
            return;
        }
    }
    // The route matches by prefix, so everything after it is the name; a nested name such as a/b
    // fails plainName and gets a 404.
    const std::string name = path.substr(std::string_view(kReleasesPrefix).size());
    if (!plainName(name)) return respondText(ex, 404, "not found");
    // Symbolic links are not followed: what is served lies in the directory itself.
    int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return respondText(ex, 404, "not found");
    struct stat st {};
    // Directories and other non-regular files answer 404 just like absent ones.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return respondText(ex, 404, "not found");
    }
    sendFile(ex, fd, st.st_size, fault && fault->action == Fault::Action::Truncate);
    ::close(fd);
}

void serveRedirect(HttpExchange& ex) {
    // For /__emulator/redirect/3/vesk-releases/x, rest is "3/vesk-releases/x" and the count is
    // parsed up to the first slash; a missing slash, trailing junk after the digits or a count
    // below 1 gives a 404.
    std::string rest = ex.path().substr(kRedirectPrefix.size());
    auto slash = rest.find('/');
    int n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + std::min(slash, rest.size()), n);
    if (slash == std::string::npos || ec != std::errc() || end != rest.data() + slash || n < 1)
        return respondText(ex, 404, "not found: want /__emulator/redirect/<n>/<path>");
    const std::string target = rest.substr(slash);
    net::Headers h;
    // Each hop lowers the count: 3 leads to /__emulator/redirect/2/vesk-releases/x, and 1 leads to
    // /vesk-releases/x itself, since target keeps its leading slash.
    h.set("Location",
          n > 1 ? std::string(kRedirectPrefix) + std::to_string(n - 1) + target : target);
    (void)ex.respond(302, "text/plain; charset=utf-8", "", h);
}

}  // namespace

void mountReleaseFiles(HttpServer& server, std::string dir) {
    // The hooks pointer is read once here and shared by every request; when it is null no fault is
    // ever taken.
    server.route(kReleasesPrefix, [dir = std::move(dir), hooks = server.testHooks()](
                                      HttpExchange& ex) { serveRelease(ex, dir, hooks); });
    if (server.testHooks())
        server.route(std::string(kRedirectPrefix), [](HttpExchange& ex) { serveRedirect(ex); });
}

}  // namespace vesk::emulator
