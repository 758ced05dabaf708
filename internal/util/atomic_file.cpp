#include "internal/util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "internal/util/file_io.h"

namespace vesk {

namespace {

std::atomic<bool> gRefuseUnnamed{false};

// Tries before giving up on finding a free temporary name (each try has 62^6 choices).
constexpr int kNameTries = 100;

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string baseOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// `pattern` with its trailing "XXXXXX" replaced by random letters and digits.
std::string randomName(std::string pattern) {
    static constexpr char chars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t count = 6;
    unsigned char bytes[count] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the random source, the clock, the process and a counter still spread them.
        static std::atomic<unsigned long> counter{0};
        unsigned long seed = static_cast<unsigned long>(::time(nullptr)) ^
                             (static_cast<unsigned long>(::getpid()) << 20) ^ ++counter;
        for (auto& b : bytes) {
            seed = seed * 6364136223846793005UL + 1442695040888963407UL;
            b = static_cast<unsigned char>(seed >> 33);
        }
    }
    std::size_t at = pattern.size() >= count && pattern.ends_with("XXXXXX") ? pattern.size() - count
                                                                            : pattern.size();
    pattern.resize(at + count);
    for (std::size_t i = 0; i < count; ++i)
        pattern[at + i] = chars[bytes[i] % (sizeof chars - 1)];
    return pattern;
}

bool unnamedRefused(int err) {
    // Kernels or file systems without O_TMPFILE: EISDIR from kernels that read it as
    // O_DIRECTORY alone, EOPNOTSUPP or EINVAL from file systems that lack it.
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

Result<void> syncDirectory(const std::string& dir) {
    const std::string d = dir.empty() ? "." : dir;
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(osError("open", d, errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a directory; the rename itself has still happened.
    if (rc != 0 && err != EINVAL && err != ENOTSUP)
        return std::unexpected(osError("fsync", d, err));
    return {};
}

// Marks a temporary file as in use for as long as this process holds it open: a lock on its
// open file description, which the kernel drops when the process ends, however it ends.
void holdInUse(int fd) {
    (void)::flock(fd, LOCK_EX | LOCK_NB);
}

// Removes the temporary files that `pattern` names in `dir` and that no process holds: what a
// process killed between naming its file and renaming it (SIGKILL leaves no time to clean up)
// left behind. Anything else, and anything another process holds, is left alone.
void removeAbandoned(const std::string& dir, const std::string& pattern) {
    if (!pattern.ends_with("XXXXXX")) return;
    const std::string_view prefix(pattern.data(), pattern.size() - 6);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    const int dfd = ::dirfd(d);
    while (const dirent* entry = ::readdir(d)) {
        std::string_view name(entry->d_name);
        if (name.size() != pattern.size() || !name.starts_with(prefix)) continue;
        int fd = ::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dfd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
            ::unlinkat(dfd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(d);
}

Error openError(const std::string& name, int err) {
    Error e = osError("open", name, err);
    if (err == EACCES) e.withKind(std::string(kDirectoryRefused));
    return e;
}

}  // namespace

void refuseUnnamedFilesForTesting(bool refuse) {
    gRefuseUnnamed = refuse;
}

AtomicFile::AtomicFile(std::string dir, std::string target, AtomicFileOptions options, int fd,
                       std::string name)
    : dir_(std::move(dir)),
      target_(std::move(target)),
      options_(std::move(options)),
      fd_(fd),
      name_(std::move(name)) {
    if (options_.tempPattern.empty()) options_.tempPattern = "." + baseOf(target_) + ".tmp-XXXXXX";
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::beside(const std::string& target,
                                                       AtomicFileOptions options) {
    return create(dirOf(target), target, std::move(options));
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::create(const std::string& dir,
                                                       const std::string& target,
                                                       AtomicFileOptions options) {
    std::unique_ptr<AtomicFile> file(new AtomicFile(dir, target, std::move(options), -1, ""));
    removeAbandoned(dir, file->options_.tempPattern);
    int err = EOPNOTSUPP;
    if (!gRefuseUnnamed) {
        const std::string d = dir.empty() ? "." : dir;
        file->fd_ = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (file->fd_ >= 0) {
            holdInUse(file->fd_);
            return file;
        }
        err = errno;
    }
    if (!unnamedRefused(err)) return std::unexpected(openError(file->errorName(), err));

    // The named way: watched for signals before it exists, so that no moment is uncovered.
    for (int i = 0; i < kNameTries; ++i) {
        std::string name = joinPath(dir, randomName(file->options_.tempPattern));
        auto watch = std::make_unique<RemoveOnSignal>(name);
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        err = errno;
        if (fd < 0 && err == EEXIST) continue;
        if (fd < 0) return std::unexpected(openError(file->errorName(), err));
        holdInUse(fd);
        // open() honours the umask; the file is private whatever it says.
        ::fchmod(fd, 0600);
        file->fd_ = fd;
        file->name_ = std::move(name);
        file->removeOnSignal_ = std::move(watch);
        return file;
    }
    return std::unexpected(osError("open", file->errorName(), EEXIST));
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_ && !name_.empty()) ::unlink(name_.c_str());
}

std::string AtomicFile::errorName() const {
    return options_.displayName.empty() ? target_ : options_.displayName;
}

Result<void> AtomicFile::write(std::string_view data) {
    if (!writable_) return std::unexpected(osError("write", errorName(), EBADF));
    return writeAll(fd_, data, errorName());
}

Result<void> AtomicFile::finishWriting() {
    if (!writable_) return {};
    int reader = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) {
        int err = errno;
        return std::unexpected(osError("open", errorName(), err));
    }
    int rc = ::close(fd_);
    int err = errno;
    fd_ = reader;
    holdInUse(fd_);
    writable_ = false;
    if (rc != 0) return std::unexpected(osError("close", errorName(), err));
    return {};
}

std::string AtomicFile::path() const {
    return name_.empty() ? fmt::format("/proc/self/fd/{}", fd_) : name_;
}

int AtomicFile::linkAs(const std::string& name) {
    std::string self = fmt::format("/proc/self/fd/{}", fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    // Without /proc the descriptor itself can be linked, by a process allowed to.
    if (errno == ENOENT && ::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

Result<std::string> AtomicFile::link() {
    if (!name_.empty()) return name_;
    int err = EEXIST;
    for (int i = 0; i < kNameTries && err == EEXIST; ++i) {
        std::string name = joinPath(dir_, randomName(options_.tempPattern));
        auto watch = std::make_unique<RemoveOnSignal>(name);
        err = linkAs(name);
        if (err != 0) continue;
        name_ = std::move(name);
        removeOnSignal_ = std::move(watch);
        return name_;
    }
    return std::unexpected(osError("link", errorName(), err));
}

Result<void> AtomicFile::replace() {
    return replace(target_);
}

Result<void> AtomicFile::replace(const std::string& target) {
    if (done_) return {};
    if (::fchmod(fd_, options_.mode) != 0) {
        int err = errno;
        return std::unexpected(osError("chmod", errorName(), err));
    }
    if (options_.owner) {
        struct stat st {};
        auto [uid, gid] = *options_.owner;
        // Only a privileged process may give a file away; anyone else keeps its own.
        if (::fstat(fd_, &st) == 0 && (st.st_uid != uid || st.st_gid != gid))
            (void)::fchown(fd_, uid, gid);
    }
    if (options_.sync && ::fsync(fd_) != 0) {
        int err = errno;
        return std::unexpected(osError("fsync", errorName(), err));
    }
    auto named = link();
    if (!named) return std::unexpected(named.error());
    // A second descriptor keeps the file marked in use from the close, which reports late write
    // errors, to the rename.
    int held = ::dup(fd_);
    int rc = ::close(fd_);
    int err = errno;
    fd_ = held;
    if (rc != 0) return std::unexpected(osError("close", errorName(), err));
    if (::rename(name_.c_str(), target.c_str()) != 0) {
        int renameErr = errno;
        return std::unexpected(osError("rename", errorName(), renameErr));
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    done_ = true;
    removeOnSignal_.reset();
    if (options_.sync) return syncDirectory(dirOf(target));
    return {};
}

}  // namespace vesk
