// What tests use to look inside the emulator and to make it misbehave: a journal of the Connect
// calls it received and faults to inject into the next matching calls. Off unless the program
// runs with --test-hooks or a test builds a TestHooks in-process.
//
// Over HTTP (mounted under /__emulator/ by mount()):
//   GET    /__emulator/journal  JSON array of calls, oldest first:
//          {"procedure": "/pkg.Svc/Method", "headers": {"lower-case-name": "value", ...},
//           "message": "<request message, base64>", "status": <HTTP status answered, 0 when the
//           connection was dropped>, "code": "<Connect error code, empty on success>",
//           "peer": "<client address:port>": calls with the same peer shared a connection}
//   DELETE /__emulator/journal  empties it
//   POST   /__emulator/faults   one fault object, or an array of them (see Fault)
//   GET    /__emulator/faults   the faults still pending
//   DELETE /__emulator/faults   removes every pending fault
// Other parts of the platform add their own routes under /__emulator/ on the HttpServer when
// HttpServer::testHooks() is set.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/http_server.h"
#include "internal/net/http_client.h"
#include "internal/util/error.h"

namespace vesk::emulator {

struct JournalEntry {
    std::string procedure;
    net::Headers headers;
    std::string message;  // the request message's bytes (inflated, without envelope)
    int status = 0;       // HTTP status answered; 0 while running or when dropped
    std::string code;     // Connect error code name; empty on success
    std::string peer;     // the client's "address:port", which tells its connections apart
};

// JSON form: {"procedure": "/pkg.Svc/Method" or "*", "count": N (default 1; -1: until cleared),
// "delayMs": D, and at most one of
//   "code" + "message"                 answer with this Connect error,
//   "status" + "body" + "contentType"  answer with this raw HTTP reply,
//   "drop": true                       close the connection without a reply,
//   "reset": true                      reset the connection (RST) without a reply,
//   "truncate": true                   run the call, then cut the connection short: a stream
//                                      loses its end-of-stream message, a unary reply
//                                      announces more bytes than it sends.
// A fault with only a delay delays the call and then serves it normally.
// Object transfers through presigned URLs take faults named "GET /objects" and "PUT /objects":
// "truncate" sends half of a download's body (or cuts an upload off), "drop" closes at once,
// "status" answers with that raw reply.
struct Fault {
    enum class Action { None, Error, Raw, Drop, Truncate, Reset };
    std::string procedure = "*";
    int count = 1;
    int delayMs = 0;
    Action action = Action::None;
    std::string code;  // Connect code name, for Action::Error
    std::string message;
    int status = 0;  // for Action::Raw
    std::string body;
    std::string contentType;
};

Result<Fault> parseFault(std::string_view json);
// Several faults: a JSON array of fault objects, or one object.
Result<std::vector<Fault>> parseFaults(std::string_view json);
std::string faultJSON(const Fault& fault);

class TestHooks {
  public:
    // Returns the entry's index, for finishCall.
    std::size_t recordCall(std::string procedure, net::Headers headers, std::string message,
                           std::string peer = "");
    void finishCall(std::size_t index, int status, std::string code);
    std::vector<JournalEntry> journal() const;
    std::string journalJSON() const;
    void clearJournal();

    void addFault(Fault fault);
    void clearFaults();
    std::vector<Fault> faults() const;
    // The first pending fault for `procedure` (or for "*"), used up by one call.
    std::optional<Fault> takeFault(std::string_view procedure);

    // Adds the /__emulator/journal and /__emulator/faults routes and marks the server as
    // having test hooks.
    void mount(HttpServer& server);

  private:
    mutable std::mutex mu_;
    std::vector<JournalEntry> journal_;
    std::size_t journalBase_ = 0;  // index of journal_[0] among every call ever recorded
    std::deque<Fault> faults_;
};

}  // namespace vesk::emulator
