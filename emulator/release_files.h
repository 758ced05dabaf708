// The platform's release location: builds of vesk and their signatures, served from a
// directory as GET /vesk-releases/<name>. Only plain file names inside that directory are
// served; anything else is a 404.
//
// With test hooks on, two more things are possible:
// - a fault whose "procedure" is the request path ("/vesk-releases/vesk-linux-amd64") applies
//   to that download: "status"/"body" answer with that reply, "drop" closes the connection,
//   "truncate" sends half of the file under the full Content-Length and then closes it, and
//   "delayMs" waits first;
// - GET /__emulator/redirect/<n>/<path> answers with a redirect that, after n redirects in all,
//   arrives at /<path>.
#pragma once

#include <string>

#include "emulator/http_server.h"

namespace vesk::emulator {

inline constexpr const char* kReleasesPrefix = "/vesk-releases/";

// Adds the routes to `server`; the files are read from `dir` at each request.
void mountReleaseFiles(HttpServer& server, std::string dir);

}  // namespace vesk::emulator
