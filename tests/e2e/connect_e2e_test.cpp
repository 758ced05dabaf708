// The corlane-emulator program: start-up, its test hooks over HTTP, clean shutdown, flags.
#include <gtest/gtest.h>

#include "auth/v1/service.pb.h"
#include "emulator_harness.h"
#include "harness.h"
#include "internal/connect/client.h"

namespace vesk::test {
namespace {

// Three end-to-end tests drive the emulator program from outside. The first sends raw Connect
// calls to a procedure nothing serves, then adds a wildcard fault through the test hooks. It reads
// back the journal, which records each call with its headers and HTTP status, clears the journal
// and the faults, and expects SIGTERM to end the process with status 0 rather than 128 plus a
// signal. The second starts a separate emulator for each case, so `Register` can only succeed
// where `--allow-registration` was passed. The third runs the binary directly, without the
// harness's default flags, and checks `--help` and the exit status 2 and message of each bad flag.
TEST(EmulatorE2E, JournalAndFaultsOverHTTP) {
    Emulator emu;
    EXPECT_TRUE(emu.baseURL().starts_with("http://127.0.0.1:")) << emu.baseURL();
    EXPECT_EQ(emu.journal(), nlohmann::json::array());

    connect::Client client(emu.baseURL());
    // The body does not matter here, since no service answers this procedure and the call fails
    // before any message is read.
    auto r = client.unaryRaw("/test.v1.Nothing/Call", "\x08\x01");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unimplemented: /test.v1.Nothing/Call is not implemented");

    // A procedure of "*" matches every call, so the next call fails as configured whatever it asks
    // for.
    emu.addFault({{"procedure", "*"}, {"code", "unavailable"}, {"message", "maintenance"}});
    r = client.unaryRaw("/test.v1.Nothing/Call", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unavailable: maintenance");

    auto journal = emu.journal();
    // Both failed calls are journaled: the 404 of the unimplemented procedure and the 503 that the
    // unavailable fault produced.
    ASSERT_EQ(journal.size(), 2u) << journal.dump();
    EXPECT_EQ(journal[0]["procedure"], "/test.v1.Nothing/Call");
    EXPECT_EQ(journal[0]["headers"]["connect-protocol-version"], "1");
    EXPECT_EQ(journal[0]["status"], 404);
    EXPECT_EQ(journal[1]["status"], 503);

    emu.clearJournal();
    emu.clearFaults();
    EXPECT_EQ(emu.journal(), nlohmann::json::array());
    // `stop` sends SIGTERM first, and a normal exit yields the child's own status, here 0.
    EXPECT_EQ(emu.stop(), 0) << "SIGTERM ends it cleanly";
}

// Whoever reaches the port may not make an account unless the operator opened sign-up.
TEST(EmulatorE2E, SignUpIsOptIn) {
    auth::v1::RegisterRequest req;
    req.set_email("dee@example.com");
    req.set_password("dee-password");
    struct Case {
        std::vector<std::string> args;
        bool created;
    };
    // An empty argument list means the default start-up, where sign-up must stay closed.
    for (const Case& c : {Case{{}, false}, Case{{"--allow-registration"}, true}}) {
        Emulator emu(c.args);
        connect::Client client(emu.baseURL());
        auto r = client.unaryRaw("/auth.v1.AuthService/Register", req.SerializeAsString());
        EXPECT_EQ(r.has_value(), c.created) << (r ? "created" : r.error().message());
        // The message is checked only when the call was expected to fail and did, so an unexpected
        // success is reported once, by the line above.
        if (!c.created && !r) {
            EXPECT_TRUE(r.error().message().starts_with("permission_denied: sign-up is disabled"))
                << r.error().message();
        }
    }
}

TEST(EmulatorE2E, FlagsAndHelp) {
    TempDir home;
    // Run in an empty temporary directory, so no configuration left by another test can change the
    // output.
    auto help = run(emulatorBinary(), {"--help"}, home.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("vesk config set-endpoint http://127.0.0.1:8080"), std::string::npos)
        << help.out;

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {{"--bogus"}, "unknown flag: --bogus"},
             {{"--listen", "127.0.0.1"}, "want HOST:PORT"},
             {{"--listen", "127.0.0.1:70000"}, "invalid value \"70000\" for --listen"},
             {{"--user", "ann@example.com:@EMULATOR_TEST_UNSET"},
              "environment variable EMULATOR_TEST_UNSET is not set"},
             {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
             {{"--token-lifetime", "-5"}, "invalid value \"-5\" for --token-lifetime"},
             // The tunnel target never leads off the machine.
             {{"--tunnel-target", "10.0.0.1:22"}, "want a loopback HOST:PORT"},
             {{"--tunnel-target", "example.com:22"}, "want a loopback HOST:PORT"},
             {{"--tunnel-target", "127.0.0.1:0"}, "want a loopback HOST:PORT"},
             // The hooks hand out credentials: never on an address other machines reach.
             {{"--test-hooks", "--listen", "0.0.0.0:0"},
              "--test-hooks needs a loopback --listen address, not \"0.0.0.0\""},
             {{"--listen", "[::]:0", "--test-hooks"}, "needs a loopback --listen address"},
             {{"--max-connections", "0"}, "invalid value \"0\" for --max-connections"},
             {{"--header-timeout", "soon"}, "invalid value \"soon\" for --header-timeout"},
             {{"--idle-timeout", "0"}, "invalid value \"0\" for --idle-timeout"}}) {
        auto r = run(emulatorBinary(), c.args, home.path());
        // Every flag error exits with status 2, unlike the 0 of `--help`; `c.args[0]` names the
        // failing case.
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace vesk::test
