// corlane-emulator: the Corlane platform on one local port, so that vesk can run for real
// without the hosted service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator/connect_endpoint.h"
#include "emulator/http_server.h"
#include "emulator/platform.h"
#include "emulator/platform_services.h"
#include "emulator/release_files.h"
#include "emulator/server_limits.h"
#include "emulator/test_hooks.h"
#include "internal/cli/flags.h"
#include "internal/connect/handler.h"
#include "internal/util/error.h"

namespace {

using namespace vesk;
using namespace vesk::emulator;

// Printed as-is by run for --help; the defaults it states are only text, and the values actually
// used come from defineFlags, FlagValues and the option structs.
constexpr const char* kHelp =
    R"(corlane-emulator runs a local Corlane platform: the eight Connect services, the
terminal and ssh-proxy WebSocket endpoints, an object store and a release location,
all on one port. Use it to try vesk, to develop against the platform offline, or in tests.

Databases are real where the machine has the engine: each PostgreSQL database is a
PostgreSQL 15 cluster (initdb, postgres, pg_dump from /usr/lib/postgresql/15/bin or PATH)
and each Redis instance a redis-server (from PATH), listening on a free 127.0.0.1 port with
a generated password, run as the postgres or redis account when started as root, and
stopped when the emulator exits. Vector databases have no engine here: their lifecycle and
credentials are simulated and nothing listens at the addresses they report.

Usage:
  corlane-emulator [flags]

Get started:
  corlane-emulator --listen 127.0.0.1:8080 --state ./platform.db --user me@example.com:@MY_PASSWORD
  vesk config set-endpoint http://127.0.0.1:8080
  vesk auth login --email me@example.com

Flags:
      --listen HOST:PORT          address to serve on (default 127.0.0.1:8080; port 0 picks a free port)
      --state PATH                SQLite file holding the platform's state, or :memory: (default :memory:)
      --data-dir DIR              where workspaces, VMs, objects and databases keep their files
                                  (default PATH.data beside the state file; a temporary
                                  directory, removed at exit, with :memory:)
      --tls-cert FILE             PEM certificate chain: serve https and wss (needs --tls-key)
      --tls-key FILE              PEM private key of that certificate
      --user EMAIL:PASSWORD       add or replace a user (repeatable); EMAIL:@VAR takes the
                                  password from the environment variable VAR
      --token-lifetime SECONDS    lifetime of access tokens (default 3600)
      --provisioning-delay MS     how long new resources stay "creating" (default 0)
      --releases-dir DIR          serve the files of DIR (vesk builds and their .minisig
                                  signatures) under /vesk-releases/
      --ssh-user NAME             local account SSH tunnels log in as (default: the account
                                  the emulator runs as)
      --ssh-authorized-keys FILE  public keys accepted by every resource's SSH, besides its own
      --tunnel-target HOST:PORT   benchmarks and tests: relay every SSH tunnel to this TCP
                                  address instead of an sshd (loopback only: 127.0.0.0/8,
                                  ::1, localhost); resource and credential checks still apply
      --allow-registration        let anyone who reaches the port sign up (Register); off by
                                  default, so only --user accounts and device sign-ins exist
      --public-host NAME[:PORT]   also answer requests whose Host header is NAME (repeatable);
                                  otherwise only the listen address, localhost and loopback
                                  addresses with the listen port are answered
      --max-connections N         connections served at once; more are refused (default 256)
      --header-timeout SECONDS    time a client has to send a request head (default 30)
      --idle-timeout SECONDS      time a kept-alive connection may wait for its next request
                                  (default 60)
      --unsandboxed               run code, terminal shells and SSH sessions directly as the
                                  emulator's own account instead of inside bubblewrap (bwrap);
                                  only where every user of the emulator may act as that account
      --test-hooks                serve /__emulator/ (request journal, fault injection) for tests;
                                  needs a loopback --listen address
      --fast-password-hash        hash passwords with the cheapest settings (tests only)
  -h, --help                      show this help

Once listening it prints "corlane-emulator listening on URL" and serves until SIGINT or SIGTERM.
)";

// Everything parseArgs produces: server settings for HttpServer, limits copied into serverLimits()
// by run, and settings handed to registerPlatform.
struct Options {
    HttpServerOptions server;
    ServerLimits limits;
    Settings settings;
    bool testHooks = false;
    bool allowRegistration = false;
    bool help = false;
    // Set from whether --data-dir appeared on the command line; prepareDataDir uses it to decide
    // whether to derive a directory itself.
    bool dataDirGiven = false;
    std::string releasesDir;
    // Email and password pairs from --user, in command-line order, already resolved from the
    // environment where @VAR was used.
    std::vector<std::pair<std::string, std::string>> users;
};

// Accepts only a whole non-negative base-10 number up to max; an empty string, a trailing
// character as in "12x", a sign or a value that overflows long long all give the same error naming
// the flag.
Result<long long> parseNumber(std::string_view flag, std::string_view text, long long max) {
    long long n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size() || n < 0 || n > max)
        return failf("invalid value \"{}\" for {}", text, flag);
    return n;
}

// HOST:PORT or [HOST]:PORT; an empty host is 127.0.0.1.
Result<void> parseHostPort(std::string_view flag, std::string_view text, std::string& hostOut,
                           uint16_t& portOut) {
    // The last colon separates the port, so "[::1]:8080" yields host "::1" and port 8080, and an
    // unbracketed "::1:8080" splits the same way.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return failf("invalid value \"{}\" for {}: want HOST:PORT", text, flag);
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Port 0 passes here; --listen uses it to ask for a free port, while parseTunnelTarget rejects
    // it separately.
    auto port = parseNumber(flag, text.substr(colon + 1), 65535);
    if (!port) return std::unexpected(port.error());
    // An empty host, as in ":8080" or "[]:8080", becomes 127.0.0.1.
    hostOut = host.empty() ? "127.0.0.1" : std::string(host);
    portOut = static_cast<uint16_t>(*port);
    return {};
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    in6_addr v6{};
    return (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
           (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
}

// The tunnel target must stay on this machine: the emulator must not become a relay to other
// hosts for whoever holds a token.
Result<void> parseTunnelTarget(std::string_view text, Settings& out) {
    std::string host;
    uint16_t port = 0;
    if (auto r = parseHostPort("--tunnel-target", text, host, port); !r) return r;
    if (host == "localhost") host = "127.0.0.1";
    if (!isLoopbackHost(host) || port == 0)
        return failf("invalid value \"{}\" for --tunnel-target: want a loopback HOST:PORT", text);
    out.tunnelTargetHost = host;
    out.tunnelTargetPort = port;
    return {};
}

Result<std::pair<std::string, std::string>> parseUser(std::string_view text) {
    // The first colon separates the email, so an email cannot contain ':' while the password can;
    // "a@x:p:q" gives password "p:q".
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return failf("invalid value \"{}\" for --user: want EMAIL:PASSWORD or EMAIL:@VAR", text);
    std::string email(text.substr(0, colon));
    std::string password(text.substr(colon + 1));
    // A password that begins with '@' is always treated as a variable name, so such a password can
    // only be given through an environment variable.
    if (password.starts_with("@")) {
        const char* value = std::getenv(password.c_str() + 1);
        if (!value)
            return failf("--user {}: environment variable {} is not set", email,
                         password.substr(1));
        password = value;
    }
    // Rejects an empty password whether it was typed after the colon or came from a set but empty
    // variable.
    if (password.empty()) return failf("--user {}: empty password", email);
    return std::pair{std::move(email), std::move(password)};
}

// The flags as given, before their values are checked.
struct FlagValues {
    // Only listen has a non-empty default and is parsed every time; the other strings are parsed
    // only when their flag was given.
    std::string listen = "127.0.0.1:8080";
    std::string tokenLifetime;
    std::string provisioningDelay;
    std::string tunnelTarget;
    std::string maxConnections;
    std::string headerTimeout;
    std::string idleTimeout;
    std::vector<std::string> users;
};

// The flag set keeps pointers into o and v, so both must stay alive until parsing and
// applyFlagValues have finished, as they do inside parseArgs.
void defineFlags(cli::FlagSet& flags, Options& o, FlagValues& v) {
    flags.boolVar(&o.help, "help", "h", false, "show this help");
    flags.stringVar(&v.listen, "listen", "", v.listen, "address to serve on");
    // The current value of statePath serves as the default, so whatever Settings sets initially
    // stays in effect when --state is absent.
    flags.stringVar(&o.settings.statePath, "state", "", o.settings.statePath, "state file");
    flags.stringVar(&o.settings.dataDir, "data-dir", "", "", "data directory");
    flags.stringVar(&o.server.tlsCertFile, "tls-cert", "", "", "PEM certificate chain");
    flags.stringVar(&o.server.tlsKeyFile, "tls-key", "", "", "PEM private key");
    flags.stringArrayVar(&v.users, "user", "", {}, "EMAIL:PASSWORD (repeatable)");
    flags.stringVar(&v.tokenLifetime, "token-lifetime", "", "", "access token lifetime");
    flags.stringVar(&v.provisioningDelay, "provisioning-delay", "", "", "provisioning delay");
    flags.stringVar(&o.releasesDir, "releases-dir", "", "", "release files to serve");
    flags.stringVar(&o.settings.sshUser, "ssh-user", "", "", "SSH tunnel account");
    flags.stringVar(&o.settings.sshAuthorizedKeysFile, "ssh-authorized-keys", "", "",
                    "extra SSH keys");
    flags.stringVar(&v.tunnelTarget, "tunnel-target", "", "", "relay SSH tunnels here");
    flags.boolVar(&o.allowRegistration, "allow-registration", "", false, "open sign-up");
    flags.stringArrayVar(&o.limits.publicHosts, "public-host", "", {},
                         "extra Host names (repeatable)");
    flags.stringVar(&v.maxConnections, "max-connections", "", "", "connections at once");
    flags.stringVar(&v.headerTimeout, "header-timeout", "", "", "request head time limit");
    flags.stringVar(&v.idleTimeout, "idle-timeout", "", "", "keep-alive idle time limit");
    flags.boolVar(&o.testHooks, "test-hooks", "", false, "serve /__emulator/");
    flags.boolVar(&o.settings.unsandboxed, "unsandboxed", "", false, "run user code directly");
    // Tests point this at a missing program to see the refusal.
    flags.stringVar(&o.settings.bwrapProgram, "bwrap", "", o.settings.bwrapProgram, "bubblewrap");
    flags.boolVar(&o.settings.fastPasswordHash, "fast-password-hash", "", false,
                  "cheapest password hashing");
}

// --max-connections accepts 1 to 1,000,000 and each timeout 1 to 86400 seconds; a limit whose flag
// was not given keeps the value already in limits.
Result<void> applyServerLimits(const cli::FlagSet& flags, const FlagValues& v,
                               ServerLimits& limits) {
    if (flags.lookup("max-connections")->changed) {
        auto n = parseNumber("--max-connections", v.maxConnections, 1'000'000);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return fail("invalid value \"0\" for --max-connections");
        limits.maxConnections = static_cast<std::size_t>(*n);
    }
    // The members are references, so assigning t.out inside the loop writes straight into limits.
    struct Timeout {
        const char* flag;
        const std::string& text;
        std::chrono::milliseconds& out;
    };
    for (const Timeout& t : {Timeout{"header-timeout", v.headerTimeout, limits.headerTimeout},
                             Timeout{"idle-timeout", v.idleTimeout, limits.idleTimeout}}) {
        if (!flags.lookup(t.flag)->changed) continue;
        // The flag names are stored without dashes because flags.lookup takes the bare name; the
        // dashes are added only for the error text.
        auto n = parseNumber(std::string("--") + t.flag, t.text, 24LL * 3600);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return failf("invalid value \"0\" for --{}", t.flag);
        t.out = std::chrono::seconds(*n);
    }
    return {};
}

// Checks the values that have a form of their own and stores them where they belong.
Result<void> applyFlagValues(const cli::FlagSet& flags, const FlagValues& v, Options& o) {
    // --listen is parsed first because the --test-hooks check below reads the host it stores.
    if (auto r = parseHostPort("--listen", v.listen, o.server.host, o.server.port); !r) return r;
    for (const auto& text : v.users) {
        auto u = parseUser(text);
        if (!u) return std::unexpected(u.error());
        o.users.push_back(std::move(*u));
    }
    if (flags.lookup("tunnel-target")->changed)
        if (auto r = parseTunnelTarget(v.tunnelTarget, o.settings); !r) return r;
    if (flags.lookup("token-lifetime")->changed) {
        // The upper bound is ten years of seconds; 0 is accepted.
        auto n = parseNumber("--token-lifetime", v.tokenLifetime, 10LL * 365 * 24 * 3600);
        if (!n) return std::unexpected(n.error());
        o.settings.accessTokenLifetime = std::chrono::seconds(*n);
    }
    if (flags.lookup("provisioning-delay")->changed) {
        // Milliseconds, up to one day; 0 keeps new resources from waiting at all.
        auto n = parseNumber("--provisioning-delay", v.provisioningDelay, 24LL * 3600 * 1000);
        if (!n) return std::unexpected(n.error());
        o.settings.provisioningDelay = std::chrono::milliseconds(*n);
    }
    if (auto r = applyServerLimits(flags, v, o.limits); !r) return r;
    // The hooks hand out every request's credentials and approve sign-ins without a password:
    // they must never be reachable from another machine.
    if (o.testHooks && !isLoopbackHost(o.server.host))
        return failf("--test-hooks needs a loopback --listen address, not \"{}\"", o.server.host);
    o.dataDirGiven = flags.lookup("data-dir")->changed;
    // Either both TLS files or neither must be given; one alone is an error.
    if (o.server.tlsCertFile.empty() != o.server.tlsKeyFile.empty())
        return fail("--tls-cert and --tls-key go together");
    return {};
}

Result<Options> parseArgs(int argc, char** argv) {
    Options o;
    FlagValues values;
    cli::FlagSet flags;
    defineFlags(flags, o, values);
    cli::FlagView view;
    view.include(flags);
    // argv[0] is the program name and is skipped; any leftover positional argument is an error,
    // and only the first one is reported.
    auto positional = view.parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!positional) return std::unexpected(positional.error());
    if (!positional->empty()) return failf("unexpected argument \"{}\"", positional->front());
    if (auto r = applyFlagValues(flags, values, o); !r) return std::unexpected(r.error());
    return o;
}

// Where the services keep their files: --data-dir, else beside the state file, else (for an
// in-memory state) a directory of its own, which is returned so that it goes at the end.
Result<std::string> prepareDataDir(Options& o) {
    // Stays empty unless a temporary directory is made; run removes the returned path only when it
    // is non-empty.
    std::string tempDataDir;
    if (!o.dataDirGiven) {
        if (o.settings.statePath == ":memory:") {
            std::string tmpl =
                (std::filesystem::temp_directory_path() / "corlane-emulator-XXXXXX").string();
            // mkdtemp replaces the XXXXXX in place inside tmpl and creates the directory, so tmpl
            // holds the real path afterwards.
            if (!mkdtemp(tmpl.data()))
                return failf("cannot create a data directory: {}", std::strerror(errno));
            tempDataDir = o.settings.dataDir = tmpl;
        } else {
            // For example, --state ./platform.db gives ./platform.db.data.
            o.settings.dataDir = o.settings.statePath + ".data";
        }
    }
    std::error_code fsErr;
    // Runs in every case, including a given --data-dir, and succeeds without change when the
    // directory already exists.
    std::filesystem::create_directories(o.settings.dataDir, fsErr);
    if (fsErr) return failf("cannot create {}: {}", o.settings.dataDir, fsErr.message());
    return tempDataDir;
}

// Listens, starts the platform and serves until one of `stopSignals` arrives; the exit status.
int serve(Options& o, const sigset_t& stopSignals) {
    // Declaration order fixes teardown: platform is destroyed first, then hooks, router and
    // finally server.
    HttpServer server(o.server);
    connect::Router router;
    std::unique_ptr<TestHooks> hooks;
    // Listening happens before the platform starts so that baseURL() reflects the actual port,
    // including one picked for port 0, when it is copied into settings.
    if (auto port = server.listen(); !port) {
        std::cerr << "corlane-emulator: " << port.error().message() << "\n";
        return 1;
    }
    o.settings.publicBaseURL = server.baseURL();
    if (o.testHooks) {
        hooks = std::make_unique<TestHooks>();
        // The hooks are mounted before the catch-all "/" route is added below.
        hooks->mount(server);
    }
    std::unique_ptr<Platform> platform = registerPlatform(router, server, o.settings, o.users);
    // Registration is configured on the auth service only after the platform exists, so the flag
    // has no effect if startup fails.
    if (platform) platform->auth().setRegistrationOpen(o.allowRegistration);
    if (!o.releasesDir.empty()) mountReleaseFiles(server, o.releasesDir);
    if (!platform) {
        std::cerr << "corlane-emulator: the platform's services could not start\n";
        return 1;
    }
    // The platform is dereferenced here, which is why the null check comes first.
    server.route("/", connectHandler(router, *platform, hooks.get()));
    if (auto started = server.start(); !started) {
        std::cerr << "corlane-emulator: " << started.error().message() << "\n";
        return 1;
    }
    std::cout << "corlane-emulator listening on " << server.baseURL() << std::endl;
    int sig = 0;
    // Blocks this thread until SIGINT or SIGTERM; this works only because run blocked both signals
    // in every thread beforehand.
    sigwait(&stopSignals, &sig);
    // Runs are ended while the server is still up, and the server is stopped afterwards.
    platform->endRuns();
    server.stop();
    return 0;
}

// Exit status is 2 for bad arguments, 0 for --help or a clean stop, and 1 when the data directory,
// listening or the services fail.
int run(int argc, char** argv) {
    auto parsed = parseArgs(argc, argv);
    if (!parsed) {
        std::cerr << "corlane-emulator: " << parsed.error().message()
                  << "\nRun 'corlane-emulator --help' for usage.\n";
        return 2;
    }
    Options& o = *parsed;
    if (o.help) {
        std::cout << kHelp;
        return 0;
    }

    // The signals are waited for in serve(); blocking them first keeps every thread that the
    // server and the services start from taking them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit the blocked mask, so it has to be set before prepareDataDir and serve
    // start anything that spawns threads.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a socket the peer has closed returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    auto tempDataDir = prepareDataDir(o);
    if (!tempDataDir) {
        std::cerr << "corlane-emulator: " << tempDataDir.error().message() << "\n";
        return 1;
    }
    // serverLimits() is shared state read elsewhere, so it is set before serve creates the server.
    serverLimits() = o.limits;
    int status = serve(o, stopSignals);
    std::error_code ec;
    // Removal errors go into ec and are ignored; the temporary directory is removed even when
    // serve failed.
    if (!tempDataDir->empty()) std::filesystem::remove_all(*tempDataDir, ec);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
