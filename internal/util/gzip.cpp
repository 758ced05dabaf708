/*
 * Drives zlib in gzip mode. GzipInflater keeps one z_stream and one 64 KiB output buffer across
 * calls, so the caller alternates input() with next() until next() returns an empty piece. zlib is
 * started lazily on the first non-empty input and reset between concatenated members. gzip()
 * deflates a whole buffer in one call.
 */
#include "internal/util/gzip.h"

#include <zlib.h>

namespace vesk::util {

namespace {
constexpr std::size_t kPiece = 64 * 1024;
}

struct GzipInflater::State {
    z_stream z{};
    bool started = false;
    bool ended = false;
    // zlib may hold output back when the buffer fills, hence another round with no input.
    bool outputFull = false;
    std::unique_ptr<char[]> out;
};

GzipInflater::GzipInflater() : s_(std::make_unique<State>()) {}

GzipInflater::~GzipInflater() {
    if (s_->started) inflateEnd(&s_->z);
}

void GzipInflater::input(std::string_view in) {
    s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s_->z.avail_in = static_cast<uInt>(in.size());
}

Result<std::string_view> GzipInflater::next() {
    State& s = *s_;
    if (!s.started) {
        if (s.z.avail_in == 0) return std::string_view();
        // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a zlib one.
        if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
        s.started = true;
        s.out.reset(new char[kPiece]);
    }
    while (s.z.avail_in > 0 || s.outputFull) {
        if (s.ended) {
            // Another member follows the one that ended.
            inflateReset(&s.z);
            s.ended = false;
        }
        // Each round reuses the same buffer, so a piece handed back is overwritten by the
        // following call to next().
        s.z.next_out = reinterpret_cast<Bytef*>(s.out.get());
        s.z.avail_out = static_cast<uInt>(kPiece);
        int rc = inflate(&s.z, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress was possible this round, which is not a data error.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return fail(std::string("gzip: ") +
                        (s.z.msg != nullptr ? s.z.msg : "corrupt compressed data"));
        std::size_t produced = kPiece - s.z.avail_out;
        s.outputFull = s.z.avail_out == 0;
        // A member ending with the buffer exactly full still counts as done; the next round resets
        // for a following member.
        if (rc == Z_STREAM_END) {
            s.ended = true;
            s.outputFull = false;
        }
        if (produced > 0) return std::string_view(s.out.get(), produced);
        // Nothing produced and no progress means the input is used up; the caller must supply more
        // with input().
        if (rc == Z_BUF_ERROR) break;  // needs more input
    }
    return std::string_view();
}

bool GzipInflater::complete() const {
    return !s_->started || s_->ended;
}

std::string gzip(std::string_view data) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    int rc;
    // Z_FINISH is repeated until deflate stops returning Z_OK; each round appends only the part of
    // the 64 KiB buffer it filled.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = deflate(&zs, Z_FINISH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    deflateEnd(&zs);
    return out;
}

}  // namespace vesk::util
