/*
 * Checks what the trusted comment of a release signature vouches for, and orders version strings.
 * parseTrustedComment pulls out the file and version fields. checkSignedFile and
 * checkSignedVersion compare these exactly with what was requested and downloaded. checkNotOlder
 * refuses downgrades unless forced, using compareVersions, which parses each side into numeric
 * release parts and pre-release identifiers.
 */
#include "internal/update/release_check.h"

#include <vector>

#include <fmt/format.h>

namespace vesk::update {

namespace {

// Always returns at least one part: empty text gives one empty part, and "1..2" gives "1", "",
// "2".
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

bool allDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Digit strings of any length, compared as numbers.
int compareNumbers(std::string_view a, std::string_view b) {
    // Leading zeros go but one digit stays, so "007" becomes "7" and "000" becomes "0". A longer
    // string is then the larger number ("9" < "10"), and equal lengths compare byte by byte.
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0')
            s.remove_prefix(1);
        return s;
    };
    a = strip(a);
    b = strip(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

struct Version {
    std::vector<std::string_view> release;  // digit strings
    std::vector<std::string_view> pre;      // empty: a release
};

// For "v1.2.3-rc.1+b.5" the "v" and "+b.5" are dropped, the pre-release is "rc", "1" and the
// release is "1", "2", "3"; "dev" fails because its one part is not digits.
std::optional<Version> parseVersion(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));
    Version v;
    // Only the first dash splits, so later dashes stay inside the pre-release identifiers.
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = split(text.substr(dash + 1), '.');
        for (auto id : v.pre)
            if (id.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    v.release = split(text, '.');
    for (auto n : v.release)
        if (!allDigits(n)) return std::nullopt;
    return v;
}

// Pre-release identifiers: numbers below words, numbers by value, words by their bytes, and a
// shorter list below a longer one that starts the same.
int comparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = allDigits(a[i]), nb = allDigits(b[i]);
        // For example, "1" against "beta" gives -1 and "rc" against "alpha" gives 1.
        int c = na && nb ? compareNumbers(a[i], b[i]) : na ? -1 : nb ? 1 : a[i].compare(b[i]);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    // When all shared identifiers match, the shorter list is lower, so "alpha" sorts below
    // "alpha.1".
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

Result<SignedRelease> parseTrustedComment(std::string_view comment) {
    std::optional<std::string> file, version;
    for (auto field : split(comment, '\t')) {
        auto colon = field.find(':');
        // Fields without a colon, and keys other than file and version, are skipped; the value
        // keeps any colons after the first.
        if (colon == std::string_view::npos) continue;
        auto key = field.substr(0, colon);
        auto value = field.substr(colon + 1);
        auto* slot = key == "file" ? &file : key == "version" ? &version : nullptr;
        if (!slot) continue;
        if (*slot) return failf("the signature names its {} twice", key);
        *slot = std::string(value);
    }
    if (!file || file->empty() || !version || version->empty())
        return fail("the signature does not name the release file and its version");
    return SignedRelease{std::move(*file), std::move(*version)};
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto va = parseVersion(a), vb = parseVersion(b);
    if (!va || !vb) return std::nullopt;
    std::size_t n = std::max(va->release.size(), vb->release.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Missing parts count as 0, so "1.2" equals "1.2.0".
        std::string_view x = i < va->release.size() ? va->release[i] : "0";
        std::string_view y = i < vb->release.size() ? vb->release[i] : "0";
        if (int c = compareNumbers(x, y); c != 0) return c;
    }
    // A release is above its pre-releases.
    if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
    return comparePre(va->pre, vb->pre);
}

Result<void> checkSignedFile(const SignedRelease& signedRelease, std::string_view fileName) {
    if (signedRelease.file != fileName)
        return failf("the signature is for {}, not {}", signedRelease.file, fileName);
    return {};
}

Result<void> checkSignedVersion(const SignedRelease& signedRelease, std::string_view downloaded) {
    // Compared as strings, not with compareVersions, so "v1.2.0" does not match "1.2.0".
    if (signedRelease.version != downloaded)
        return failf("the signature is for version {}, but the download reports {}",
                     signedRelease.version, downloaded);
    return {};
}

Result<void> checkNotOlder(std::string_view downloaded, std::string_view running, bool force) {
    if (force) return {};
    // Only a definite lower order refuses; an equal version, or one that cannot be ordered,
    // passes.
    if (auto order = compareVersions(downloaded, running); order && *order < 0)
        return failf(
            "refusing to replace version {} with the older {} (use --force to install it anyway)",
            running, downloaded);
    return {};
}

}  // namespace vesk::update
