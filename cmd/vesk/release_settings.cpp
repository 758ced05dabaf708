#include "buildinfo.h"
#include "internal/update/release.h"
#include "internal/util/build_platform.h"

#ifdef VESK_UPDATE_TEST_BUILD
#include <cstdlib>
#endif

namespace vesk::update {

#ifdef VESK_UPDATE_TEST_BUILD

namespace {
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}
}  // namespace

// Only the test build (vesk-update-test) compiles this branch: its tests point it at a local
// release location and their own signing key, and choose the version it claims to be.
ReleaseSettings releaseSettings() {
    return {envOr("VESK_UPDATE_TEST_VERSION", buildinfo::kVersion),
            buildinfo::kCommit,
            kBuildOS,
            kBuildArch,
            envOr("VESK_UPDATE_TEST_RELEASE_URL", ""),
            envOr("VESK_UPDATE_TEST_PUBKEY", "")};
}

#else

ReleaseSettings releaseSettings() {
    return {buildinfo::kVersion, buildinfo::kCommit,         kBuildOS,
            kBuildArch,          buildinfo::kReleaseBaseURL, buildinfo::kReleasePublicKey};
}

#endif

}  // namespace vesk::update
