// The OpenSSH server behind the ssh-proxy endpoints. Each tunnel gets an sshd of its own in
// inetd mode (sshd -i) on a socket pair, so it accepts exactly the keys of the resource the
// tunnel leads to, and no port is opened. With a sandbox, every session (shell, command, sftp)
// is a forced command that enters the sandbox of that resource. The host key and the configuration
// live in the data directory; the host key stays the same for the platform's lifetime, as a real
// host's would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/child_process.h"
#include "emulator/sandbox.h"
#include "internal/util/error.h"

namespace vesk::emulator {

struct SshdOptions {
    // The local account sessions log in as (the only one sshd allows); empty: the account the
    // emulator runs as.
    std::string user;
    // A file of public keys accepted for every resource, besides the resource's own.
    std::string authorizedKeysFile;
    std::string sshdProgram = "/usr/sbin/sshd";
    std::string keygenProgram = "/usr/bin/ssh-keygen";
    // Where sessions run; null or off: as the login account, in the sshd's view of the system.
    Sandbox* sandbox = nullptr;
};

class Sshd {
  public:
    // Uses <dataDir>/sshd for the host key (kept when present) and the configuration, made when
    // the first session starts.
    static Result<std::unique_ptr<Sshd>> open(const std::string& dataDir, SshdOptions options);

    // One SSH connection: an sshd whose standard input and output are the returned child's
    // fd(). It accepts `keys` (OpenSSH public key lines) and the configured ones; its sessions
    // are confined to `home` (the resource's directory) with the resource's internet access.
    class Session {
      public:
        Session(Child child, std::string keysFile)
            : child_(std::move(child)), keysFile_(std::move(keysFile)) {}
        ~Session();
        Session(Session&&) = default;
        Session& operator=(Session&&) = default;
        int fd() const { return child_.fd(); }
        Child& child() { return child_; }

      private:
        Child child_;
        std::string keysFile_;
    };
    Result<std::unique_ptr<Session>> startSession(const std::vector<std::string>& keys,
                                                  const std::string& home, bool internet);

    const std::string& user() const { return user_; }

  private:
    Sshd() = default;
    Result<void> prepare();
    bool sandboxed() const { return options_.sandbox && !options_.sandbox->off(); }
    // The sshd options that put a session to `home` in the sandbox.
    Result<std::vector<std::string>> confinement(const std::string& home, bool internet);
    std::mutex mu_;
    bool prepared_ = false;
    std::string dir_;
    std::string config_;
    std::string user_;
    SshdOptions options_;
};

}  // namespace vesk::emulator
