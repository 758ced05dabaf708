// The WebSocket endpoints for terminals and SSH tunnels:
//   /ws/workspaces/<id>/terminal, /ws/containers/<id>/terminal, /ws/vms/<id>/terminal
//   /ws/workspaces/<id>/ssh-proxy, /ws/containers/<id>/ssh-proxy, /ws/vms/<id>/ssh-proxy
// Every connection starts with the JSON handshake: the client's {"type":"auth"} with "token" or
// "api_key", answered "auth_success" or "auth_error", then "ready" or "error". A terminal is a
// real shell on a pseudo-terminal in the resource's directory; a tunnel relays the raw SSH
// stream to an sshd of its own (or, when the settings name a tunnel target, to that address).
//
// With test hooks on, these routes are added as well:
//   POST/GET/DELETE /__emulator/ws-faults     faults for the next connections (WsFault)
//   GET/DELETE      /__emulator/ws-journal    what clients sent, oldest first
//   POST            /__emulator/remote-resources  {"kind": "workspace"|"container"|"vm",
//                   "id", "email", "name", "running", "internet", "authorized_keys": [...]} makes a
//                   stand-in resource (a directory under the data directory) for the caller
//                   with that e-mail; DELETE empties the table
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/http_server.h"
#include "emulator/platform.h"
#include "emulator/sandbox.h"
#include "emulator/sshd.h"
#include "internal/util/error.h"

namespace vesk::emulator {

enum class RemoteKind { Workspace, Container, VM };

// What an endpoint needs to know about a resource.
struct RemoteResource {
    std::string name;
    std::string directory;  // where the shell starts
    bool running = false;
    std::string status;  // its status word, for the refusal of a resource that is not running
    // OpenSSH public key lines accepted by its sshd (VMs: the key given at creation).
    std::vector<std::string> authorizedKeys;
    bool internet = true;  // its internet access, which its shells and sessions get
};

// Finds the caller's resources; the services that own them implement it.
class RemoteResources {
  public:
    virtual ~RemoteResources() = default;
    // Nothing when the caller has no such resource (unknown, deleted, or another user's).
    virtual Result<std::optional<RemoteResource>> find(RemoteKind kind, const std::string& id,
                                                       const Identity& caller) = 0;
};

// A plain table of resources: for tests, and behind the stand-in test hook.
class StaticRemoteResources : public RemoteResources {
  public:
    void add(RemoteKind kind, std::string id, std::string ownerUserID, RemoteResource resource);
    void clear();
    Result<std::optional<RemoteResource>> find(RemoteKind kind, const std::string& id,
                                               const Identity& caller) override;

  private:
    struct Entry {
        RemoteKind kind;
        std::string id;
        std::string owner;
        RemoteResource resource;
    };
    std::mutex mu_;
    std::vector<Entry> entries_;
};

// A scripted misbehaviour of the next matching connections. JSON form:
//   {"path": "/ws/vms/" (a prefix; "*" for any), "count": 1,
//    "reject": 403                          answer the upgrade with this HTTP status,
//    "authReply": {...}                     send this instead of the auth answer, then close,
//    "readyReply": {...}                    send this instead of "ready", then close,
//    "script": [{...}, ...]                 messages sent after "ready",
//    "delayMs": 0                           how long after "ready" the script starts,
//    "shell": false                         no shell: after the script only record input,
//    "close": 1001                          after the script: close with this code,
//    "drop": true                           after the script: drop the connection,
//    "noPongs": true}                       never read after "ready", so pings go unanswered
struct WsFault {
    std::string path = "*";
    int count = 1;
    int reject = 0;
    std::string authReply;            // JSON text, empty for none
    std::string readyReply;           // JSON text, empty for none
    std::vector<std::string> script;  // JSON texts
    int delayMs = 0;
    bool shell = true;
    int close = 0;
    bool drop = false;
    bool noPongs = false;
};

Result<std::vector<WsFault>> parseWsFaults(std::string_view json);

class RemoteAccess {
  public:
    // `sshd` may be null: tunnels then answer "error". Shells run in `sandbox`.
    RemoteAccess(Authenticator& auth, RemoteResources& resources, const Settings& settings,
                 Sshd* sshd, Sandbox& sandbox);
    ~RemoteAccess();
    RemoteAccess(const RemoteAccess&) = delete;
    RemoteAccess& operator=(const RemoteAccess&) = delete;

    // Adds the /ws/ routes, and the test-hook routes when the server has test hooks (the
    // stand-in table is then consulted before `resources`).
    void mount(HttpServer& server);

    // How the stand-in hook finds the user of an e-mail address (their user ID, if any).
    void setUserLookup(std::function<std::optional<std::string>(const std::string& email)> lookup);

    void addFault(WsFault fault);
    // Journal entries: {"path", "kind": "text"|"binary"|"close", "data", "code"}.
    std::string journalJSON() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::emulator
