// Self-update: replacing the running executable with the signed build at the release location.
#pragma once

#include <string>
#include <string_view>

#include "internal/cmd/app.h"
#include "internal/update/release.h"
#include "internal/util/error.h"

namespace vesk::cmd {

struct UpdateOptions {
    bool force = false;
};

// Downloads the build for this platform, checks its signature against `release.publicKey`,
// asks it for its version and installs it over the running executable unless the versions
// already agree.
Result<void> runUpdate(App& app, const UpdateOptions& o, const update::ReleaseSettings& release);

// The version in the output of `<binary> version`: the third word of its first line, or that
// whole line trimmed when it has fewer than three words.
std::string versionFromOutput(std::string_view output);

// Runs the executable at `path` with the argument `version` and reads its version.
Result<std::string> getBinaryVersion(const std::string& path);

// Puts `source` in place of `target`: by renaming, else by writing over the target, else by
// `sudo mv` on the terminal.
Result<void> replaceBinary(App& app, const std::string& target, const std::string& source);

}  // namespace vesk::cmd
