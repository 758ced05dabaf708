// What a release signature must vouch for: the file asked for, the version the download reports,
// and no step back to an older version unless forced.
#include "internal/update/release_check.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vesk::update {
namespace {

TEST(CompareVersions, NumericComponentsThenPreReleases) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> want;  // the sign; nothing: cannot be ordered
    };
    const Case cases[] = {
        {"1.0.0", "1.0.0", 0},
        {"1.2.3", "1.2.4", -1},
        {"1.10.0", "1.9.0", 1},  // by number, not by text
        {"2.0.0", "10.0.0", -1},
        {"1.2", "1.2.0", 0},  // a missing component is 0
        {"1.2.0.1", "1.2", 1},
        {"v1.2.3", "1.2.3", 0},
        {"01.2", "1.2", 0},
        {"99999999999999999999.0", "99999999999999999998.9", 1},  // beyond 64 bits
        {"1.0.0-rc.1", "1.0.0", -1},                              // a pre-release is below
        {"1.0.0", "1.0.0-rc.1", 1},
        {"1.0.0-alpha", "1.0.0-beta", -1},
        {"1.0.0-rc.2", "1.0.0-rc.10", -1},  // numeric identifiers by number
        {"1.0.0-1", "1.0.0-alpha", -1},     // numbers below words
        {"1.0.0-rc", "1.0.0-rc.1", -1},     // shorter list below
        {"0.9.9", "1.0.0-rc.1", -1},
        {"1.0.0+build.5", "1.0.0", 0},  // build metadata does not count
        {"dev", "1.0.0", std::nullopt},
        {"1.0.0", "dev", std::nullopt},
        {"", "1.0.0", std::nullopt},
        {"1..0", "1.0", std::nullopt},
        {"1.0.", "1.0", std::nullopt},
        {"1.0.0-", "1.0.0", std::nullopt},
        {"1.0.0-rc..1", "1.0.0", std::nullopt},
        {"1.x", "1.0", std::nullopt},
        {"V1", "v1", std::nullopt},
        {"nightly-2026", "1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = compareVersions(c.a, c.b);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.a << " vs " << c.b;
        if (got) {
            EXPECT_EQ((*got > 0) - (*got < 0), *c.want) << c.a << " vs " << c.b;
        }
    }
}

TEST(TrustedComment, NamesTheFileAndTheVersion) {
    struct Case {
        const char* comment;
        const char* file;  // nullptr: refused with `error`
        const char* version;
        const char* error;
    };
    const Case cases[] = {
        {"timestamp:1700000000\tfile:vesk-linux-amd64\tversion:1.2.3", "vesk-linux-amd64", "1.2.3",
         nullptr},
        // Order and other fields do not matter; values keep their colons.
        {"version:2.0.0-rc.1\thashed\tfile:vesk-linux-amd64", "vesk-linux-amd64", "2.0.0-rc.1",
         nullptr},
        {"file:a:b\tversion:1", "a:b", "1", nullptr},
        // minisign's own comment names no version.
        {"timestamp:1700000000\tfile:vesk-linux-amd64\thashed", nullptr, nullptr,
         "the signature does not name the release file and its version"},
        {"timestamp:1700000000\tversion:1.0.0", nullptr, nullptr,
         "the signature does not name the release file and its version"},
        {"file:\tversion:1.0.0", nullptr, nullptr,
         "the signature does not name the release file and its version"},
        {"", nullptr, nullptr, "the signature does not name the release file and its version"},
        // Spaces are not separators: this names a file "x version:1".
        {"file:x version:1", nullptr, nullptr,
         "the signature does not name the release file and its version"},
        {"file:a\tfile:b\tversion:1", nullptr, nullptr, "the signature names its file twice"},
        {"file:a\tversion:1\tversion:2", nullptr, nullptr, "the signature names its version twice"},
    };
    for (const auto& c : cases) {
        auto got = parseTrustedComment(c.comment);
        if (c.file) {
            ASSERT_TRUE(got) << c.comment << ": " << got.error().message();
            EXPECT_EQ(got->file, c.file);
            EXPECT_EQ(got->version, c.version);
        } else {
            ASSERT_FALSE(got) << c.comment;
            EXPECT_EQ(got.error().message(), c.error) << c.comment;
        }
    }
}

TEST(ReleaseChecks, FileVersionAndRollback) {
    const SignedRelease signedRelease{"vesk-linux-amd64", "1.5.0"};
    EXPECT_TRUE(checkSignedFile(signedRelease, "vesk-linux-amd64"));
    auto otherFile = checkSignedFile(signedRelease, "vesk-linux-arm64");
    ASSERT_FALSE(otherFile);
    EXPECT_EQ(otherFile.error().message(),
              "the signature is for vesk-linux-amd64, not vesk-linux-arm64");

    EXPECT_TRUE(checkSignedVersion(signedRelease, "1.5.0"));
    auto otherVersion = checkSignedVersion(signedRelease, "0.1.0");
    ASSERT_FALSE(otherVersion);
    EXPECT_EQ(otherVersion.error().message(),
              "the signature is for version 1.5.0, but the download reports 0.1.0");

    struct Case {
        const char* downloaded;
        const char* running;
        bool force;
        bool accepted;
    };
    const Case cases[] = {
        {"2.0.0", "1.5.0", false, true},
        {"1.5.0", "1.5.0", false, true},  // equal: the caller says it is up to date
        {"1.0.0", "1.5.0", false, false},
        {"1.0.0", "1.5.0", true, true},
        {"1.5.0-rc.1", "1.5.0", false, false},
        {"1.0.0", "dev", false, true},  // a development build takes anything
        {"custom", "1.5.0", false, true},
    };
    for (const auto& c : cases) {
        auto got = checkNotOlder(c.downloaded, c.running, c.force);
        EXPECT_EQ(got.has_value(), c.accepted) << c.downloaded << " over " << c.running;
    }
    EXPECT_EQ(checkNotOlder("1.0.0", "1.5.0", false).error().message(),
              "refusing to replace version 1.5.0 with the older 1.0.0 (use --force to install it "
              "anyway)");
}

}  // namespace
}  // namespace vesk::update
