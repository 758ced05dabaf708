/*
 * Parses minisign public keys and signature files into fixed-size fields and verifies them with
 * libsodium. Parsing splits text into lines, trims them and decodes base64 to an exact byte count,
 * rejecting unknown algorithm letters. verify and verifyFile both check the key ID first. They
 * then pass either the raw bytes or their BLAKE2b-512 digest to checkSignatures, which checks the
 * file signature and then the signature that binds the trusted comment.
 */
#include "internal/update/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace vesk::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

Result<void> ensureSodium() {
    // sodium_init runs once, on the first call, as a function-local static; its result is kept, so
    // a failure is reported on every later call too.
    static const int ready = sodium_init();
    if (ready < 0) return fail("libsodium could not be initialised");
    return {};
}

std::string_view trimLine(std::string_view s) {
    // Trailing carriage returns are stripped as well, so files with CRLF line ends parse like LF
    // ones.
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

// Splits on '\n' without keeping it; a final newline adds no empty line, so "a\nb\n" gives "a" and
// "b", while empty text gives no lines.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Decodes standard base64 that must yield exactly `size` bytes.
Result<std::vector<uint8_t>> decodeExact(std::string_view b64, std::size_t size) {
    // One spare byte lets an input that decodes to size + 1 bytes report its length; anything
    // longer fails in the decoder as invalid base64.
    std::vector<uint8_t> out(size + 1);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored, and `end` must reach the end of the input, so text trailing valid
    // base64 is rejected rather than dropped.
    if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != b64.data() + b64.size())
        return fail("invalid base64");
    if (len != size) return failf("{} bytes, want {}", len, size);
    out.resize(size);
    return out;
}

// Copies exactly N bytes; callers point into buffers that decodeExact sized, e.g. offset 10 of a
// 42-byte key holds the 32 key bytes.
template <std::size_t N>
void copyInto(std::array<uint8_t, N>& dst, const uint8_t* src) {
    std::copy(src, src + N, dst.begin());
}

// BLAKE2b-512, the digest prehashed signatures cover.
using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

std::string_view asText(const Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

Result<void> checkKeyID(const PublicKey& key, const Signature& sig) {
    if (key.keyID != sig.keyID)
        return failf("signed with key {}, not with the trusted key {}", keyIDText(sig.keyID),
                     keyIDText(key.keyID));
    return {};
}

// The file signature over `signed_` (the message or its digest), then the global signature
// over the file signature and the trusted comment.
Result<void> checkSignatures(const PublicKey& key, const Signature& sig, std::string_view signed_) {
    if (crypto_sign_verify_detached(sig.signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_.data()),
                                    signed_.size(), key.key.data()) != 0)
        return fail("signature does not match the file");
    // The global message is the 64 raw signature bytes followed by the trusted comment text, so
    // changing either one breaks this check.
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trustedComment;
    if (crypto_sign_verify_detached(sig.globalSignature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return fail("trusted comment signature does not match");
    return {};
}

}  // namespace

std::string keyIDText(const KeyID& id) {
    // minisign prints the ID as a little-endian 64-bit number in hexadecimal, without leading
    // zeros.
    std::uint64_t n = 0;
    // Taking the bytes from last to first makes byte 0 the lowest: bytes 01 00 00 00 00 00 00 00
    // give n = 1 and the text "1".
    for (auto it = id.rbegin(); it != id.rend(); ++it)
        n = n << 8 | static_cast<std::uint8_t>(*it);
    return fmt::format("{:X}", n);
}

Result<PublicKey> parsePublicKey(std::string_view text) {
    std::string_view line;
    for (auto l : splitLines(text)) {
        l = trimLine(l);
        // Blank lines and the untrusted comment are skipped, so both the bare base64 line and a
        // whole key file are accepted.
        if (l.empty() || l.starts_with(kUntrustedPrefix)) continue;
        if (!line.empty()) return fail("malformed public key: more than one key line");
        line = l;
    }
    if (line.empty()) return fail("malformed public key: empty");
    // 42 bytes: the two algorithm letters, the 8-byte key ID at offset 2, then the 32-byte key at
    // offset 10.
    auto raw = decodeExact(line, 2 + 8 + 32);
    if (!raw) return failWrap("malformed public key", raw.error());
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("malformed public key: unsupported algorithm");
    PublicKey key;
    copyInto(key.keyID, raw->data() + 2);
    copyInto(key.key, raw->data() + 10);
    return key;
}

Result<Signature> parseSignature(std::string_view text) {
    auto lines = splitLines(text);
    // Only trailing blank lines are dropped, so a final newline is fine but a blank line inside
    // the text breaks the count.
    while (!lines.empty() && trimLine(lines.back()).empty())
        lines.pop_back();
    if (lines.size() != 4) return fail("malformed signature: want 4 lines");
    if (!lines[0].starts_with(kUntrustedPrefix))
        return fail("malformed signature: no untrusted comment line");
    // 74 bytes: the algorithm letters, the key ID at offset 2, then the 64-byte signature at
    // offset 10.
    auto raw = decodeExact(trimLine(lines[1]), 2 + 8 + 64);
    if (!raw) return failWrap("malformed signature", raw.error());
    Signature sig;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
        sig.prehashed = false;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        sig.prehashed = true;
    else
        return fail("malformed signature: unsupported algorithm");
    copyInto(sig.keyID, raw->data() + 2);
    copyInto(sig.signature, raw->data() + 10);
    // The comment is signed exactly as written, blanks included; only the line end goes.
    std::string_view trusted = lines[2];
    if (trusted.ends_with('\r')) trusted.remove_suffix(1);
    if (!trusted.starts_with(kTrustedPrefix))
        return fail("malformed signature: no trusted comment line");
    // The trailing space of the prefix is not part of the comment that the global signature
    // covers.
    sig.trustedComment = std::string(trusted.substr(kTrustedPrefix.size()));
    auto global = decodeExact(trimLine(lines[3]), 64);
    if (!global) return failWrap("malformed signature: trusted comment signature", global.error());
    copyInto(sig.globalSignature, global->data());
    return sig;
}

Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view message) {
    if (auto r = ensureSodium(); !r) return r;
    if (auto r = checkKeyID(key, sig); !r) return r;
    if (!sig.prehashed) return checkSignatures(key, sig, message);
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    return checkSignatures(key, sig, asText(digest));
}

Result<void> verifyFile(const PublicKey& key, const Signature& sig, const std::string& path) {
    if (auto r = ensureSodium(); !r) return r;
    // A wrong key is reported before the file is read at all.
    if (auto r = checkKeyID(key, sig); !r) return r;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failf("open {}: {}", path, errnoText(errno));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::string whole;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than failing the check.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return failf("read {}: {}", path, errnoText(err));
        }
        if (n == 0) break;
        // Prehashed signatures stream each 64 KiB chunk into the digest; legacy ones collect the
        // bytes for one check at the end.
        if (sig.prehashed)
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                      static_cast<std::size_t>(n));
        else
            whole.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!sig.prehashed) return checkSignatures(key, sig, whole);
    Digest digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return checkSignatures(key, sig, asText(digest));
}

}  // namespace vesk::update
