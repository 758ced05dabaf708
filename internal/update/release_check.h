// What a release signature vouches for beyond the bytes: which release file it is and which
// version, so that a validly signed but different or older build cannot be slipped in.
//
// The trusted comment of a release signature reads
//   timestamp:<unix seconds>\tfile:<release file name>\tversion:<version>
// (tab-separated "key:value" fields; `file` and `version` are required, others are ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk::update {

struct SignedRelease {
    std::string file;
    std::string version;
};

// The file and version a trusted comment names; an error when either is missing, empty or
// given twice.
Result<SignedRelease> parseTrustedComment(std::string_view comment);

// Orders two versions: numeric components separated by dots ("1.10.2", an optional leading
// "v"), then optionally "-" and a pre-release, which sorts before the release itself
// ("1.0.0-rc.1" < "1.0.0"); "+build" metadata is ignored, and missing components count as 0.
// Negative, zero or positive as `a` is lower, equal or higher; nothing when either cannot be
// ordered ("dev", "nightly").
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// The signature must name `fileName`, the file that was asked for.
Result<void> checkSignedFile(const SignedRelease& signedRelease, std::string_view fileName);

// The download must report the version the signature names.
Result<void> checkSignedVersion(const SignedRelease& signedRelease, std::string_view downloaded);

// Unless `force`, the download must not be older than the running build; when either version
// cannot be ordered ("dev") any download is accepted.
Result<void> checkNotOlder(std::string_view downloaded, std::string_view running, bool force);

}  // namespace vesk::update
