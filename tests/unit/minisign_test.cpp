// Release signature checks against keys and signatures made by the real minisign tool.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/update/minisign.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// getline drops each newline and yields nothing for an empty text, so "a\nb\n" gives two entries.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Ends every line with a newline, the last one included, so passing a text through lines and then
// joinLines adds a final newline when the text had none.
std::string joinLines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls)
        out += l + "\n";
    return out;
}

// Decodes strict base64 with no characters ignored, so whitespace fails. A buffer as long as the
// input is more than enough, and len trims it to the decoded size. A bad input adds a test failure
// and returns whatever was decoded.
std::string fromBase64(const std::string& b64) {
    std::string out(b64.size(), '\0');
    std::size_t len = 0;
    EXPECT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(),
                          b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    out.resize(len);
    return out;
}

// sodium_base64_encoded_len counts a terminating NUL: 7 raw bytes take 12 characters plus 1, and
// the resize drops that last one.
std::string toBase64(const std::string& raw) {
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                      raw.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// Rewrites the decoded bytes of line `index` of a signature file.
std::string editDecodedLine(const std::string& sigText, std::size_t index,
                            const std::function<void(std::string&)>& edit) {
    auto ls = lines(sigText);
    std::string raw = fromBase64(ls.at(index));
    edit(raw);
    ls[index] = toBase64(raw);
    return joinLines(ls);
}

class Minisign : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX in place. The script makes two password-less key pairs, signs
    // build with a in the default prehashed form and its copy legacy with a and -l, then signs
    // build again with b into build.by-b; set -e makes the system call return nonzero if any step
    // fails.
    static void SetUpTestSuite() {
        std::string tmpl = (fs::temp_directory_path() / "vesk-minisign-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = new fs::path(tmpl);
        spit(path("build"), "#!/bin/sh\necho vesk version 9.9.9\n");
        const std::string d = dir_->string();
        const std::string script = "set -e; cd '" + d +
                                   "'\n"
                                   "minisign -G -W -p a.pub -s a.key\n"
                                   "minisign -G -W -p b.pub -s b.key\n"
                                   "cp build legacy\n"
                                   "minisign -S -s a.key -m build\n"
                                   "minisign -S -l -s a.key -m legacy\n"
                                   "minisign -S -s b.key -x build.by-b -m build\n";
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0)
            << "minisign failed";
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }

    static std::string path(const std::string& name) { return (*dir_ / name).string(); }
    static std::string read(const std::string& name) { return slurp(*dir_ / name); }
    // A key that fails to parse records a failure and yields a default PublicKey, so the test goes
    // on to a failed verdict instead of stopping here.
    static PublicKey key(const std::string& name) {
        auto k = parsePublicKey(read(name));
        EXPECT_TRUE(k) << k.error().message();
        return k.value_or(PublicKey{});
    }

    static fs::path* dir_;
};

fs::path* Minisign::dir_ = nullptr;

// The same bytes are signed two ways, as the prehashed build and as the legacy copy, and each is
// checked both from its path and from memory; the trusted comment minisign writes names the file.
TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheTrustedKey) {
    for (const std::string file : {"build", "legacy"}) {
        SCOPED_TRACE(file);
        auto sig = parseSignature(read(file + ".minisig"));
        ASSERT_TRUE(sig) << sig.error().message();
        EXPECT_EQ(sig->prehashed, file == "build");
        EXPECT_NE(sig->trustedComment.find("file:" + file), std::string::npos);
        auto fromFile = verifyFile(key("a.pub"), *sig, path(file));
        EXPECT_TRUE(fromFile) << fromFile.error().message();
        auto fromMemory = verify(key("a.pub"), *sig, read(file));
        EXPECT_TRUE(fromMemory) << fromMemory.error().message();
    }
}

TEST_F(Minisign, PublicKeyIsTheBase64LineOrTheWholeFile) {
    const std::string file = read("a.pub");
    const std::string line = lines(file).at(1);
    auto fromLine = parsePublicKey(line);
    ASSERT_TRUE(fromLine) << fromLine.error().message();
    EXPECT_EQ(fromLine->key, key("a.pub").key);
    // minisign names the key by the same ID in the file's comment.
    EXPECT_NE(file.find("minisign public key " + keyIDText(fromLine->keyID)), std::string::npos)
        << file;
}

// As minisign writes it: a 64-bit little-endian number without leading zeros.
TEST(MinisignKeyID, ReadsAsMinisignPrintsIt) {
    // The bytes are read with the last as most significant, giving 0D 8A 0D D3 E7 5E CC 7A, which
    // is printed in upper-case hex without its leading zero.
    EXPECT_EQ(keyIDText({0x7A, 0xCC, 0x5E, 0xE7, 0xD3, 0x0D, 0x8A, 0x0D}), "D8A0DD3E75ECC7A");
    EXPECT_EQ(keyIDText({0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
    EXPECT_EQ(keyIDText({0, 0, 0, 0, 0, 0, 0, 0xF0}), "F000000000000000");
}

TEST_F(Minisign, RejectsWhatTheTrustedKeyDidNotSign) {
    const std::string good = read("build.minisig");
    const std::string byB = read("build.by-b");
    // Bytes 2 to 9 of the decoded key line are a's key ID, reused below to forge that ID into b's
    // signature.
    const std::string aID = fromBase64(lines(read("a.pub")).at(1)).substr(2, 8);
    struct Case {
        const char* name;
        std::string signature;
        std::string content;
        const char* want;
    };
    std::vector<std::string> comment = lines(good);
    comment[2] += " release";
    const std::vector<Case> cases = {
        {"file changed", good, read("build") + "\n", "signature does not match the file"},
        {"other key", byB, read("build"), "signed with key "},
        // Another key's signature claiming the trusted key's ID must still fail.
        {"other key, ID forged",
         editDecodedLine(byB, 1, [&](std::string& raw) { raw.replace(2, 8, aID); }), read("build"),
         "signature does not match the file"},
        {"trusted comment changed", joinLines(comment), read("build"),
         "trusted comment signature does not match"},
        // A prehashed signature relabelled as legacy covers the digest, not the bytes.
        {"algorithm relabelled", editDecodedLine(good, 1, [](std::string& raw) { raw[1] = 'd'; }),
         read("build"), "signature does not match the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sig = parseSignature(c.signature);
        ASSERT_TRUE(sig) << sig.error().message();
        auto r = verify(key("a.pub"), *sig, c.content);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
    // With b's ID left as it is, only the key mismatch is reported, and the message names the
    // signing key's ID first and then the trusted one.
    auto wrongKey = verify(key("a.pub"), *parseSignature(byB), read("build"));
    ASSERT_FALSE(wrongKey);
    EXPECT_EQ(wrongKey.error().message(), "signed with key " + keyIDText(key("b.pub").keyID) +
                                              ", not with the trusted key " +
                                              keyIDText(key("a.pub").keyID));
}

TEST_F(Minisign, MalformedSignaturesAndKeysAreRefused) {
    const std::string good = read("build.minisig");
    const auto goodLines = lines(good);
    auto replaceLine = [&](std::size_t i, const std::string& with) {
        auto ls = lines(good);
        ls.at(i) = with;
        return joinLines(ls);
    };
    const std::vector<std::pair<std::string, const char*>> signatures = {
        {"", "want 4 lines"},
        {joinLines({goodLines.begin(), goodLines.begin() + 3}), "want 4 lines"},
        {replaceLine(0, "comment: x"), "no untrusted comment line"},
        {replaceLine(1, "not base64!"), "invalid base64"},
        {replaceLine(1, toBase64("EDshort")), "7 bytes, want 74"},
        {editDecodedLine(good, 1, [](std::string& raw) { raw[0] = 'X'; }), "unsupported algorithm"},
        {replaceLine(2, "trusted: x"), "no trusted comment line"},
        {replaceLine(3, toBase64(std::string(63, 'x'))), "63 bytes, want 64"},
    };
    for (const auto& [text, want] : signatures) {
        auto sig = parseSignature(text);
        ASSERT_FALSE(sig) << text;
        EXPECT_NE(sig.error().message().find(want), std::string::npos) << sig.error().message();
        EXPECT_TRUE(sig.error().message().starts_with("malformed signature")) << text;
    }

    const std::string keyLine = lines(read("a.pub")).at(1);
    // Comment lines are skipped, so a text with only a comment counts as empty. A '*' in place of
    // the last base64 character breaks decoding, and "Xd" replaces the two algorithm bytes of the
    // decoded key.
    const std::vector<std::pair<std::string, const char*>> keys = {
        {"", "empty"},
        {"untrusted comment: only a comment\n", "empty"},
        {keyLine + "\n" + keyLine, "more than one key line"},
        {keyLine.substr(0, keyLine.size() - 1) + "*", "invalid base64"},
        {toBase64("Xd" + fromBase64(keyLine).substr(2)), "unsupported algorithm"},
    };
    for (const auto& [text, want] : keys) {
        auto k = parsePublicKey(text);
        ASSERT_FALSE(k) << text;
        EXPECT_NE(k.error().message().find(want), std::string::npos) << k.error().message();
    }
}

// A valid signature does not mask the open error: the message is the path and the system's reason,
// with no verdict.
TEST_F(Minisign, UnreadableFileFailsBeforeAnyVerdict) {
    auto sig = parseSignature(read("build.minisig"));
    ASSERT_TRUE(sig);
    auto r = verifyFile(key("a.pub"), *sig, path("missing"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + path("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace vesk::update
