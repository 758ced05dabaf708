#include "internal/util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

namespace {

Error osError(std::string_view op, std::string_view path, int err) {
    Error e(fmt::format("{} {}: {}", op, path, errnoText(err)));
    if (err == ENOENT) e.withKind("enoent");
    return e;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(osError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(osError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace vesk
