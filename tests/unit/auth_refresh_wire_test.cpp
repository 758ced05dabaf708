// Credentials on the wire: service clients built from a configuration talk to the emulator run
// in-process, and its journal shows what they sent (refreshes, bearer tokens, API keys).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/v1/service.connect.h"
#include "container/v1/service.connect.h"
#include "database/v1/service.connect.h"
#include "emulator/connect_endpoint.h"
#include "emulator/http_server.h"
#include "emulator/platform_services.h"
#include "emulator/test_hooks.h"
#include "internal/client/client.h"
#include "internal/client/services.h"
#include "internal/config/config.h"
#include "network/v1/service.connect.h"
#include "project/v1/service.connect.h"
#include "storage/v1/service.connect.h"
#include "vm/v1/service.connect.h"
#include "workspace/v1/service.connect.h"

namespace vesk::client {
namespace {

namespace fs = std::filesystem;
using emulator::Fault;

constexpr const char* kEmail = "ann@example.com";
constexpr const char* kPassword = "ann-password";
constexpr const char* kRefreshProc = "/auth.v1.AuthService/RefreshToken";
constexpr const char* kListProc = "/project.v1.ProjectService/ListProjects";
// The emulator's access-token lifetime; login() shifts the platform clock relative to it.
constexpr int64_t kAccessLifetime = 3600;

// What the command layer does with refreshed tokens: it saves the whole configuration.
TokensRefreshed saveOnRefresh(config::Config& cfg) {
    // The configuration is captured by reference, so it must outlive every client given this
    // callback; a failed Save is ignored.
    return [&cfg] { (void)cfg.Save(); };
}

struct Tokens {
    std::string access, refresh;
};

class AuthRefreshWire : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests apart; remove_all
        // first clears anything a killed run left.
        dir = fs::temp_directory_path() /
              ("auth-refresh-wire-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);

        server = std::make_unique<emulator::HttpServer>(emulator::HttpServerOptions{});
        hooks.mount(*server);
        ASSERT_TRUE(server->listen());
        emulator::Settings s;
        s.fastPasswordHash = true;
        // The base URL is known after listen() but before start(), so the platform settings can
        // hold it before any request can arrive.
        s.publicBaseURL = server->baseURL();
        s.accessTokenLifetime = std::chrono::seconds(kAccessLifetime);
        // Shifting the platform's clock back at login decides how long the token has left.
        s.clock = [this] {
            return std::chrono::system_clock::now() + std::chrono::seconds(clockOffset.load());
        };
        authenticator = emulator::registerPlatform(router, *server, s, {{kEmail, kPassword}});
        ASSERT_TRUE(authenticator);
        server->route("/", emulator::connectHandler(router, *authenticator, &hooks));
        ASSERT_TRUE(server->start());
    }
    void TearDown() override {
        server->stop();
        fs::remove_all(dir);
    }

    // Real tokens from the real AuthService; the access token expires `secondsLeft` from now.
    Tokens login(int64_t secondsLeft) {
        // For secondsLeft 59 the offset is 59 − 3600 = −3541, so the token is issued 3541 seconds
        // in the past and its hour-long lifetime has 59 seconds left; for −120 it ended two
        // minutes ago.
        clockOffset = secondsLeft - kAccessLifetime;
        auth::v1::LoginRequest req;
        req.set_email(kEmail);
        req.set_password(kPassword);
        auth::v1::AuthServiceClient anon(std::make_shared<connect::Client>(server->baseURL()));
        auto r = anon.Login(req);
        // Reset right after the login, so later calls, refreshes included, see the real time.
        clockOffset = 0;
        EXPECT_TRUE(r) << r.error().message();
        if (!r) return {};
        // The login itself never appears in the procedure lists the tests compare.
        hooks.clearJournal();
        return {r->token().access_token(), r->token().refresh_token()};
    }

    // A configuration whose every service lives at `baseURL`, saved to `path()` on refresh.
    config::Config configFor(const Tokens& t, const std::string& baseURL = "") {
        config::Config cfg = config::Config::defaults();
        const std::string url = baseURL.empty() ? server->baseURL() : baseURL;
        cfg.APIEndpoint = url;
        cfg.Services.setAll(url);
        cfg.Auth.AccessToken = t.access;
        cfg.Auth.RefreshToken = t.refresh;
        cfg.Auth.UserID = "user-id";
        cfg.Auth.Email = kEmail;
        cfg.setPath(path());
        return cfg;
    }

    std::string path() const { return (dir / "config.yaml").string(); }

    config::Config saved() {
        // The lookup finds nothing, so only the file's contents decide what is loaded.
        auto c = config::Load(path(), [](const std::string&) { return std::nullopt; });
        EXPECT_TRUE(c) << c.error().message();
        return c ? *c : config::Config{};
    }

    std::vector<std::string> procedures() const {
        std::vector<std::string> out;
        for (const auto& e : hooks.journal())
            out.push_back(e.procedure);
        return out;
    }

    static std::string bearer(const emulator::JournalEntry& e) {
        return e.headers.get("Authorization");
    }

    void failAlways(const std::string& procedure, const std::string& code) {
        Fault f;
        f.procedure = procedure;
        // A count of −1 keeps the fault firing on every matching call, as the second client in
        // FailedRefreshIsAttemptedOncePerClient shows.
        f.count = -1;
        f.action = Fault::Action::Error;
        f.code = code;
        f.message = "injected";
        hooks.addFault(f);
    }

    fs::path dir;
    std::atomic<int64_t> clockOffset{0};
    connect::Router router;
    emulator::TestHooks hooks;
    std::unique_ptr<emulator::HttpServer> server;
    std::unique_ptr<emulator::Authenticator> authenticator;
};

// Access tokens that the client must replace before a non-auth call.
TEST_F(AuthRefreshWire, ExpiringAccessTokenIsRefreshedBeforeTheFirstCall) {
    struct Case {
        const char* name;
        int64_t secondsLeft;
        bool opaque;  // replace the access token by something that is not a JWT
    };
    const std::vector<Case> cases = {
        {"59 seconds left", 59, false},
        {"already expired", -120, false},
        {"not a JWT", kAccessLifetime, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tokens old = login(c.secondsLeft);
        // An opaque access token cannot be read, so it counts as expired even with a full hour
        // left.
        if (c.opaque) old.access = "opaque-access-token";
        config::Config cfg = configFor(old);

        auto list = getProjectClient(cfg, saveOnRefresh(cfg))->ListProjects({});
        ASSERT_TRUE(list) << list.error().message();

        auto journal = hooks.journal();
        // Exactly one refresh, and it comes before the call.
        ASSERT_EQ(procedures(), (std::vector<std::string>{kRefreshProc, kListProc}));
        // The refresh goes out without credentials, carrying the stored refresh token.
        EXPECT_FALSE(journal[0].headers.has("Authorization"));
        EXPECT_FALSE(journal[0].headers.has("X-Api-Key"));
        auth::v1::RefreshTokenRequest sent;
        ASSERT_TRUE(sent.ParseFromString(journal[0].message));
        EXPECT_EQ(sent.refresh_token(), old.refresh);

        // Both tokens are replaced in the configuration the client was built from, while the user
        // id and email stay as they were.
        EXPECT_NE(cfg.Auth.AccessToken, old.access);
        EXPECT_NE(cfg.Auth.RefreshToken, old.refresh);
        EXPECT_EQ(bearer(journal[1]), "Bearer " + cfg.Auth.AccessToken);
        EXPECT_EQ(cfg.Auth.UserID, "user-id");
        EXPECT_EQ(cfg.Auth.Email, kEmail);

        // saveOnRefresh has written the new pair to disk.
        config::Config file = saved();
        EXPECT_EQ(file.Auth.AccessToken, cfg.Auth.AccessToken);
        EXPECT_EQ(file.Auth.RefreshToken, cfg.Auth.RefreshToken);

        // Clients built later in the run share the fresh token and need no refresh of their own.
        hooks.clearJournal();
        // The configuration now holds a token with about an hour left, so the new client sends it
        // directly.
        ASSERT_TRUE(getProjectClient(cfg, saveOnRefresh(cfg))->ListProjects({}));
        ASSERT_EQ(procedures(), std::vector<std::string>{kListProc});
        EXPECT_EQ(bearer(hooks.journal()[0]), "Bearer " + cfg.Auth.AccessToken);
        hooks.clearJournal();
        // Removed so the next case starts without a saved file.
        fs::remove(path());
    }
}

// The calls of one run travel on one connection to a platform that serves every service at one
// address, the refresh in front of them included.
TEST_F(AuthRefreshWire, ARunsCallsShareOneConnection) {
    // Thirty seconds left forces a refresh before the first call, so the journal holds that
    // refresh plus three calls.
    Tokens old = login(30);
    config::Config cfg = configFor(old);
    Services services(cfg, saveOnRefresh(cfg));
    ASSERT_TRUE(services.project().ListProjects({}));
    ASSERT_TRUE(services.auth().GetMe({}));
    (void)services.network().ListNetworks({});  // its answer does not matter here

    auto journal = hooks.journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].procedure, kRefreshProc);
    // The journal records each caller's connection as peer; all four entries share it.
    EXPECT_FALSE(journal[0].peer.empty());
    for (const auto& call : journal)
        EXPECT_EQ(call.peer, journal[0].peer) << call.procedure;
}

TEST_F(AuthRefreshWire, TokenWithAMinuteOrMoreLeftIsNotRefreshed) {
    // Sixty-five seconds is above the 60-second margin, so no refresh, and no file is ever saved.
    Tokens t = login(65);
    config::Config cfg = configFor(t);
    auto client = getProjectClient(cfg, saveOnRefresh(cfg));
    ASSERT_TRUE(client->ListProjects({}));
    ASSERT_TRUE(client->ListProjects({}));
    EXPECT_EQ(procedures(), (std::vector<std::string>{kListProc, kListProc}));
    for (const auto& e : hooks.journal())
        EXPECT_EQ(bearer(e), "Bearer " + t.access);
    EXPECT_EQ(cfg.Auth.AccessToken, t.access);
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(AuthRefreshWire, AuthServiceCallsNeverRefresh) {
    Tokens old = login(-120);
    config::Config cfg = configFor(old);

    // whoami with an expired token fails: the auth client does not refresh...
    auto me = getAuthClient(cfg, saveOnRefresh(cfg))->GetMe({});
    ASSERT_FALSE(me);
    // rfind at position 0 checks that the message starts with "unauthenticated".
    EXPECT_EQ(me.error().message().rfind("unauthenticated", 0), 0u) << me.error().message();
    ASSERT_EQ(procedures(), std::vector<std::string>{"/auth.v1.AuthService/GetMe"});
    EXPECT_EQ(bearer(hooks.journal()[0]), "Bearer " + old.access);

    // ...until another command has refreshed it.
    ASSERT_TRUE(getProjectClient(cfg, saveOnRefresh(cfg))->ListProjects({}));
    hooks.clearJournal();
    me = getAuthClient(cfg, saveOnRefresh(cfg))->GetMe({});
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(me->user().email(), kEmail);
    EXPECT_EQ(bearer(hooks.journal()[0]), "Bearer " + cfg.Auth.AccessToken);
}

TEST_F(AuthRefreshWire, APIKeyIsSentAloneAndNeverRefreshes) {
    config::Config cfg = configFor(login(kAccessLifetime));
    auth::v1::CreateAPIKeyRequest create;
    create.set_name("ci");
    // Created with the bearer token of a full-lifetime login; the later login(30) clears the
    // journal, so this call is not in the list checked below.
    auto key = getAuthClient(cfg, saveOnRefresh(cfg))->CreateAPIKey(create);
    ASSERT_TRUE(key) << key.error().message();

    Tokens expiring = login(30);
    // Thirty seconds left would make a refresh due, but with an API key present none is attempted
    // and the bearer token is never sent.
    cfg.Auth.AccessToken = expiring.access;
    cfg.Auth.RefreshToken = expiring.refresh;
    cfg.Auth.APIKey = key->raw_key();
    for (int i = 0; i < 2; ++i) {
        auto client = getProjectClient(cfg, saveOnRefresh(cfg));
        ASSERT_TRUE(client->ListProjects({}));
        ASSERT_TRUE(client->ListProjects({}));
    }
    ASSERT_TRUE(getAuthClient(cfg, saveOnRefresh(cfg))->GetMe({}));

    EXPECT_EQ(procedures(), (std::vector<std::string>{kListProc, kListProc, kListProc, kListProc,
                                                      "/auth.v1.AuthService/GetMe"}));
    for (const auto& e : hooks.journal()) {
        EXPECT_EQ(e.headers.get("X-Api-Key"), key->raw_key());
        EXPECT_FALSE(e.headers.has("Authorization"));
    }
    EXPECT_EQ(cfg.Auth.AccessToken, expiring.access);
}

TEST_F(AuthRefreshWire, FailedRefreshIsAttemptedOncePerClient) {
    struct Case {
        const char* name;
        Fault fault;
    };
    Fault error;
    error.procedure = kRefreshProc;
    error.count = -1;
    error.action = Fault::Action::Error;
    error.code = "unauthenticated";
    error.message = "refresh token revoked";
    // A successful reply that carries no token changes nothing either.
    Fault noToken = error;
    noToken.action = Fault::Action::Raw;
    noToken.status = 200;
    noToken.body = "";
    noToken.contentType = "application/proto";
    Fault dropped = error;
    dropped.action = Fault::Action::Drop;
    const std::vector<Case> cases = {
        {"error reply", error}, {"reply without token", noToken}, {"connection dropped", dropped}};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks.clearFaults();
        hooks.addFault(c.fault);
        // Logging in calls Login, not RefreshToken, so the fault installed above does not affect
        // it.
        Tokens old = login(59);
        config::Config cfg = configFor(old);

        auto first = getProjectClient(cfg, saveOnRefresh(cfg));
        // The old token still has 59 seconds, so the calls succeed after the failed refresh; only
        // the first call tries a refresh.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(first->ListProjects({}));
        EXPECT_EQ(procedures(),
                  (std::vector<std::string>{kRefreshProc, kListProc, kListProc, kListProc}));

        // A new client has a fresh interceptor and makes its own single attempt.
        auto second = getProjectClient(cfg, saveOnRefresh(cfg));
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(second->ListProjects({}));
        EXPECT_EQ(procedures(),
                  (std::vector<std::string>{kRefreshProc, kListProc, kListProc, kListProc,
                                            kRefreshProc, kListProc, kListProc}));

        // The calls went on with the old token, and nothing was saved.
        for (const auto& e : hooks.journal())
            if (e.procedure == kListProc) {
                EXPECT_EQ(bearer(e), "Bearer " + old.access);
            }
        EXPECT_EQ(cfg.Auth.AccessToken, old.access);
        EXPECT_EQ(cfg.Auth.RefreshToken, old.refresh);
        // No refresh succeeded, so the callback never saved and the file does not exist.
        EXPECT_FALSE(fs::exists(path()));
        hooks.clearJournal();
    }
}

// A refresh token that cannot be read counts as expired, so it is never sent.
TEST_F(AuthRefreshWire, UnreadableRefreshTokenIsNotUsed) {
    auto withPayload = [](const std::string& base64url) {
        return "eyJhbGciOiJIUzI1NiJ9." + base64url + ".sig";
    };
    const std::vector<std::string> refreshTokens = {
        "opaque-refresh-token",
        withPayload("!!!!"),
        // {"exp":9223372036854775808}: one past the signed 64-bit range, which must not wrap
        withPayload("eyJleHAiOjkyMjMzNzIwMzY4NTQ3NzU4MDh9"),
        // {"exp":-9223372036854775808}: so far past that the margin cannot be subtracted
        withPayload("eyJleHAiOi05MjIzMzcyMDM2ODU0Nzc1ODA4fQ"),
    };
    for (const std::string& refresh : refreshTokens) {
        SCOPED_TRACE(refresh);
        // Fifty-nine seconds would make a refresh due, so an absent RefreshToken in the journal
        // shows that the unreadable token was rejected before sending.
        Tokens t = login(59);
        t.refresh = refresh;
        config::Config cfg = configFor(t);
        auto client = getProjectClient(cfg, saveOnRefresh(cfg));
        ASSERT_TRUE(client->ListProjects({}));
        // The second call does not try a refresh either.
        ASSERT_TRUE(client->ListProjects({}));
        EXPECT_EQ(procedures(), (std::vector<std::string>{kListProc, kListProc}));
        EXPECT_EQ(bearer(hooks.journal()[0]), "Bearer " + t.access);
        hooks.clearJournal();
    }
}

TEST_F(AuthRefreshWire, NewTokensAreSavedEvenWhenTheCallFails) {
    Tokens old = login(59);
    config::Config cfg = configFor(old);
    failAlways(kListProc, "internal");

    // The refresh succeeds and then the call fails with the injected error; the new tokens are
    // already saved.
    auto list = getProjectClient(cfg, saveOnRefresh(cfg))->ListProjects({});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "internal: injected");
    EXPECT_EQ(procedures(), (std::vector<std::string>{kRefreshProc, kListProc}));
    EXPECT_NE(cfg.Auth.AccessToken, old.access);
    config::Config file = saved();
    EXPECT_EQ(file.Auth.AccessToken, cfg.Auth.AccessToken);
    EXPECT_EQ(file.Auth.RefreshToken, cfg.Auth.RefreshToken);
}

TEST_F(AuthRefreshWire, ServerDownIsUnavailable) {
    Tokens old = login(59);
    std::string deadURL;
    {
        // The server goes out of scope at the brace, leaving an address with nothing expected to
        // listen on it.
        emulator::HttpServer dead(emulator::HttpServerOptions{});
        ASSERT_TRUE(dead.start());
        deadURL = dead.baseURL();
    }
    config::Config cfg = configFor(old, deadURL);

    // The refresh fails silently; the error is the call's own.
    auto list = getProjectClient(cfg, saveOnRefresh(cfg))->ListProjects({});
    ASSERT_FALSE(list);
    const std::string msg = list.error().message();
    // Both the refresh and the call go to the dead address; only the call's error reaches the
    // caller, and it names the full URL with the procedure.
    EXPECT_EQ(msg.rfind("unavailable: Post \"http://127.0.0.1:", 0), 0u) << msg;
    EXPECT_NE(msg.find(deadURL + kListProc + "\": "), std::string::npos) << msg;
    // The failed refresh changed nothing and saved nothing.
    EXPECT_EQ(cfg.Auth.AccessToken, old.access);
    EXPECT_FALSE(fs::exists(path()));
}

// Each constructor reaches its own service key's endpoint (trailing "/" removed) with credentials.
TEST_F(AuthRefreshWire, EveryServiceClientUsesItsEndpointAndCredentials) {
    Tokens t = login(kAccessLifetime);
    // Port 1 is the fallback; a client that used it instead of its own endpoint would not reach
    // the emulator, and the journal would not show the call.
    config::Config cfg = configFor(t, "http://127.0.0.1:1");  // any fallback would fail to connect
    const std::string base = server->baseURL();
    struct Case {
        std::string* endpoint;
        std::string prefix;
        std::function<void()> call;
        std::string procedure;
    };
    const std::vector<Case> cases = {
        {&cfg.Services.Project, "/p",
         [&] { (void)getProjectClient(cfg, saveOnRefresh(cfg))->ListProjects({}); },
         "/project.v1.ProjectService/ListProjects"},
        {&cfg.Services.Workspace, "/w",
         [&] { (void)getWorkspaceClient(cfg, saveOnRefresh(cfg))->ListWorkspaces({}); },
         "/workspace.v1.WorkspaceService/ListWorkspaces"},
        {&cfg.Services.Container, "/c",
         [&] { (void)getContainerClient(cfg, saveOnRefresh(cfg))->ListContainers({}); },
         "/container.v1.ContainerService/ListContainers"},
        {&cfg.Services.VM, "/v", [&] { (void)getVMClient(cfg, saveOnRefresh(cfg))->ListVMs({}); },
         "/vm.v1.VMService/ListVMs"},
        {&cfg.Services.Database, "/d",
         [&] { (void)getDatabaseClient(cfg, saveOnRefresh(cfg))->ListPostgres({}); },
         "/database.v1.DatabaseService/ListPostgres"},
        {&cfg.Services.Storage, "/s",
         [&] { (void)getStorageClient(cfg, saveOnRefresh(cfg))->GetMyStorage({}); },
         "/storage.v1.StorageService/GetMyStorage"},
        {&cfg.Services.Network, "/n",
         [&] { (void)getNetworkClient(cfg, saveOnRefresh(cfg))->ListNetworks({}); },
         "/network.v1.NetworkService/ListNetworks"},
        {&cfg.Services.Auth, "/a", [&] { (void)getAuthClient(cfg, saveOnRefresh(cfg))->GetMe({}); },
         "/auth.v1.AuthService/GetMe"},
    };
    // All endpoints get a distinct prefix and a doubled trailing slash before any call. A journal
    // entry of prefix plus procedure shows that the client used its own key's endpoint and that
    // the trailing slashes were removed.
    for (const Case& c : cases)
        *c.endpoint = base + c.prefix + "//";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.procedure);
        hooks.clearJournal();
        c.call();
        auto journal = hooks.journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].procedure, c.prefix + c.procedure);
        // The token has its full lifetime, so each client sends exactly one call with the bearer
        // token and no refresh.
        EXPECT_EQ(bearer(journal[0]), "Bearer " + t.access);
    }
}

}  // namespace
}  // namespace vesk::client
