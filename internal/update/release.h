// Where self-update finds release builds and which key they must be signed with.
#pragma once

#include <string>

namespace vesk::update {

struct ReleaseSettings {
    std::string version;  // of this build; "dev" always counts as out of date
    std::string commit;
    std::string os;         // "linux"
    std::string arch;       // "amd64"
    std::string baseURL;    // builds are at baseURL + "/vesk-<os>-<arch>"
    std::string publicKey;  // minisign public key (base64); empty: updates cannot be trusted
};

// The settings this program was built with. Defined outside the core library, in a file that
// each program links (cmd/vesk/release_settings.cpp), so that the shipped program reads them
// from its build settings only, while the test build of the program takes them from its
// environment.
ReleaseSettings releaseSettings();

}  // namespace vesk::update
