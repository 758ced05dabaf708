// What the emulator's parts share: who is calling, the settings every service reads, and the
// hook that checks credentials before a Connect call reaches a service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/net/http_client.h"
#include "internal/util/error.h"

namespace vesk::emulator {

struct Identity {
    std::string userID;
    std::string email;
};

struct Settings {
    std::string statePath = ":memory:";  // SQLite file
    std::string dataDir;                 // directories of workspaces, objects, ...
    std::chrono::seconds accessTokenLifetime{3600};
    std::chrono::seconds refreshTokenLifetime{30 * 24 * 3600};
    // How long a new resource stays "creating" before it is "running".
    std::chrono::milliseconds provisioningDelay{0};
    std::string publicBaseURL;  // the emulator's own URL, for links it hands out
    // Device sign-in: how long a code stays valid and the poll interval the platform asks for.
    std::chrono::seconds deviceCodeLifetime{900};
    std::chrono::seconds devicePollInterval{5};
    // Cheapest password hashing: only for tests, where many users are made and logged in.
    bool fastPasswordHash = false;
    // SSH tunnels: the local account sessions log in as (empty: the emulator's own) and a file
    // of public keys accepted for every resource.
    std::string sshUser;
    std::string sshAuthorizedKeysFile;
    // Benchmarks and tests: relay every SSH tunnel to this loopback TCP address instead of an
    // sshd of its own (empty host: off). Resource checks and the handshake stay the same.
    std::string tunnelTargetHost;  // a numeric loopback address
    std::uint16_t tunnelTargetPort = 0;
    // What users run (code, shells, SSH sessions) runs inside bubblewrap, found under this name
    // or path; `unsandboxed` runs it directly as the emulator's own account instead.
    std::string bwrapProgram = "bwrap";
    bool unsandboxed = false;
    // The platform's clock; tests set it to move time forward (token and code expiry).
    std::function<std::chrono::system_clock::time_point()> clock;

    std::chrono::system_clock::time_point now() const {
        return clock ? clock() : std::chrono::system_clock::now();
    }
};

// Checks the credentials of a Connect call.
class Authenticator {
  public:
    virtual ~Authenticator() = default;
    // Procedures that need no credentials (sign-in, refresh, device sign-in).
    virtual bool isPublic(std::string_view procedure) const = 0;
    // "Authorization: Bearer <access token>" or "X-Api-Key: <key>"; an `unauthenticated` RPC
    // error otherwise.
    virtual Result<Identity> authenticate(const net::Headers& headers) = 0;
};

}  // namespace vesk::emulator
