/*
 * Thin wrappers over POSIX mkdir, open, read and write that report each failure through osError,
 * so every message names the operation, the path and the system's reason.
 */
#include "internal/util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vesk {

Error osError(std::string_view op, std::string_view path, int err) {
    Error e(fmt::format("{} {}: {}", op, path, errnoText(err)));
    if (err == ENOENT) e.withKind("enoent");
    return e;
}

Result<void> makeDirs(const std::string& dir) {
    if (dir.empty()) return {};
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Each round takes the prefix up to the next slash after pos: for "/a/b" the prefixes are
        // "/a" then "/a/b", and npos ends the loop after the whole path.
        size_t next = dir.find('/', pos + 1);
        partial = dir.substr(0, next);
        pos = next;
        // The bare root "/" is never passed to mkdir.
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st {};
        // An existing prefix is accepted only if it is a directory; a file in its place is
        // reported as ENOTDIR rather than EEXIST.
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            err = ENOTDIR;
        }
        return std::unexpected(osError("mkdir", partial, err));
    }
    return {};
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(osError("open", path, errno));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(osError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<void> writeAll(int fd, std::string_view data, std::string_view name) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        // A write interrupted before any byte is retried; a short write drops what went out and
        // loops for the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(osError("write", name, errno));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace vesk
