// Verification of minisign signatures (Ed25519), the form release builds are signed in.
//
// A public key is the base64 of "Ed", an 8-byte key ID and the 32-byte Ed25519 key. A signature
// file holds four lines: an untrusted comment, the base64 of the algorithm ("Ed": the file's
// bytes are signed; "ED": its BLAKE2b-512 digest is), the key ID and the 64-byte signature,
// then "trusted comment: <text>" and the base64 of a second signature over the first signature
// followed by that text, which binds the comment to the file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk::update {

using KeyID = std::array<uint8_t, 8>;

struct PublicKey {
    KeyID keyID{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
    KeyID keyID{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment;
    std::array<uint8_t, 64> globalSignature{};
};

// The key as `minisign -G` writes it: the base64 line alone, or the whole public key file.
Result<PublicKey> parsePublicKey(std::string_view text);

// The contents of a ".minisig" file.
Result<Signature> parseSignature(std::string_view text);

// The key ID as minisign prints it: sixteen upper-case hex digits.
std::string keyIDText(const KeyID& id);

// Checks that `sig` was made by `key` over `message` and that its trusted comment is intact.
Result<void> verify(const PublicKey& key, const Signature& sig, std::string_view message);

// The same for the contents of a file. A prehashed signature is checked with the file streamed
// through the digest; a legacy one needs the whole file in memory.
Result<void> verifyFile(const PublicKey& key, const Signature& sig, const std::string& path);

}  // namespace vesk::update
