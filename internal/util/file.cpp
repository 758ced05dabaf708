/*
 * Reads a file to its end in 64 KiB pieces into one string, turning open and read failures into
 * errors worded with the path and the errno reason.
 */
#include "internal/util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        Error e(fmt::format("open {}: {}", path, errnoText(err)));
        if (err == ENOENT) e.withKind("enoent");  // a missing file is often no error to callers
        return std::unexpected(e);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read cut short by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return failf("read {}: {}", path, errnoText(err));
        }
        // Zero bytes means end of file, so an empty file yields an empty string.
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace vesk
