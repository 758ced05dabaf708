// What the emulator's HTTP servers accept: the names they answer to, how many connections they
// serve at once and how long a connection may keep them waiting. One set for the process,
// given by the command line before any server starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vesk::emulator {

struct ServerLimits {
    // Host header names answered besides the listen address, "localhost" and the loopback
    // addresses: "NAME" (any port) or "NAME:PORT". Any other Host gets 421, so that a web page
    // cannot reach a loopback server under a name of its own (DNS rebinding).
    std::vector<std::string> publicHosts;
    // Connections served at once; one more is refused at once (503 where it can be said).
    std::size_t maxConnections = 256;
    // How long a client has to complete a request head (and the TLS handshake), and how long a
    // kept-alive connection may wait for its next request; the connection is closed after.
    std::chrono::milliseconds headerTimeout{30'000};
    std::chrono::milliseconds idleTimeout{60'000};
};

// The limits each HttpServer copies when it starts listening. Change them only while no server
// is being set up; tests that change them put them back.
ServerLimits& serverLimits();

}  // namespace vesk::emulator
