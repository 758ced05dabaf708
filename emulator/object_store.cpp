/*
 * Keeps object bodies as files under one root directory. write() streams a body in fixed pieces
 * into a temporary file under root/tmp, hashing it with MD5 as it goes. Only after the length
 * checks pass does it rename the file into the root under a fresh random ID. pathOf() and remove()
 * accept only IDs of that form. Every early return in write() leaves the cleanup to TempFile's
 * destructor.
 */
#include "emulator/object_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "emulator/jwt.h"

namespace vesk::emulator {

namespace {

constexpr std::size_t kIDLength = 32;  // 16 random bytes in hex

// Only exactly 32 lowercase hex digits pass; anything else, such as "../x" or upper-case digits,
// is refused, so a file ID cannot reach outside the root.
bool isFileID(std::string_view id) {
    if (id.size() != kIDLength) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

struct Md5 {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Md5() { EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr); }
    void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
    // Finalizes the digest; MD5's 16 bytes become 32 hex digits.
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx.get(), out, &n);
        std::string s;
        for (unsigned int i = 0; i < n; ++i)
            s += fmt::format("{:02x}", out[i]);
        return s;
    }
};

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
    std::string path;
    int fd = -1;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// write() may take fewer bytes than asked: of 100 bytes, a first write of 60 leaves 40 to send
// from data+60. On EINTR the same call is retried.
Result<void> writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return failf("write object: {}", errnoText(errno));
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

}  // namespace

Result<void> ObjectFiles::ensureDirs() const {
    if (root_.empty()) return fail("object storage has no data directory");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(root_) / "tmp", ec);
    if (ec) return failf("create {}: {}", root_, ec.message());
    return {};
}

Result<ObjectFiles::Written> ObjectFiles::write(const Reader& read,
                                                std::optional<int64_t> expectedSize) {
    if (auto r = ensureDirs(); !r) return std::unexpected(r.error());
    TempFile tmp;
    // In a directory of its own so that a half-written file never looks like an object.
    tmp.path = root_ + "/tmp/" + randomHex(16) + ".part";
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (tmp.fd < 0) {
        int err = errno;
        // Cleared so the destructor does not unlink a file this call did not create, since O_EXCL
        // fails on a name that already exists.
        tmp.path.clear();
        return failf("create object file: {}", errnoText(err));
    }
    Md5 md5;
    std::vector<char> buffer(kPiece);
    int64_t size = 0;
    for (;;) {
        auto n = read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        size += static_cast<int64_t>(*n);
        // Checked before the piece is written: with 100 expected and pieces of 64, the second
        // piece brings the count to 128 and fails before any of it reaches the file.
        if (expectedSize && size > *expectedSize)
            return failf("body longer than its Content-Length {}", *expectedSize);
        md5.update(buffer.data(), *n);
        if (auto w = writeAll(tmp.fd, buffer.data(), *n); !w) return std::unexpected(w.error());
    }
    if (expectedSize && size != *expectedSize)
        return failf("body of {} bytes, Content-Length {}", size, *expectedSize);
    // close() can report a deferred write error, so it is checked before the rename. fd is reset
    // on both paths so the destructor does not close it a second time.
    if (::close(tmp.fd) != 0) {
        tmp.fd = -1;
        return failf("write object: {}", errnoText(errno));
    }
    tmp.fd = -1;
    Written w{randomHex(kIDLength / 2), size, md5.hex()};
    const std::string final = root_ + "/" + w.fileID;
    if (std::rename(tmp.path.c_str(), final.c_str()) != 0)
        return failf("store object: {}", errnoText(errno));
    // Clearing the path keeps the destructor from unlinking the stored object.
    tmp.path.clear();
    return w;
}

Result<std::string> ObjectFiles::pathOf(std::string_view fileID) const {
    if (root_.empty() || !isFileID(fileID)) return fail("no such object file");
    return root_ + "/" + std::string(fileID);
}

void ObjectFiles::remove(std::string_view fileID) const {
    // A malformed ID or an already missing file is ignored without error.
    if (auto p = pathOf(fileID)) ::unlink(p->c_str());
}

}  // namespace vesk::emulator
