// Interactive terminal sessions on a pseudo-terminal, against the emulator's real shells and
// its scripted faults. The session runs in vesk_terminal_driver, which calls the same session
// code as the workspace, container and VM commands.
#include <signal.h>

#include <gtest/gtest.h>

#include "remote_fixture.h"

namespace vesk::test {
namespace {

using nlohmann::json;

// Fixed resource ID that path() and start() use, so what the driver sends can be looked up in the
// emulator by path.
constexpr const char* kID = "0b6a3c55-7d2e-4f1a-9c3b-5e8f2a1d4c60";

// Path of the driver program, fixed when the test is built.
std::string driverBinary() {
    return TERMINAL_DRIVER_BIN;
}

class TerminalSessionTest : public RemoteFixture {
  protected:
    // E.g. "vms" gives "/ws/vms/<kID>/terminal", the key under which clientMessages and
    // waitForMessages find what the driver sent.
    std::string path(const std::string& plural) const {
        return "/ws/" + plural + "/" + kID + "/terminal";
    }
    std::vector<std::string> env() const {
        // HOME is the fixture's temporary home, the same directory the run() calls below pass.
        return {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    }
    std::unique_ptr<PtyProcess> start(const std::string& kind,
                                      std::vector<std::string> extra = {}) {
        // Runs the driver as `driver kind kID extra...` on a new pseudo-terminal.
        std::vector<std::string> argv = {driverBinary(), kind, kID};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<PtyProcess>(argv, env());
    }
    // Client messages after the handshake, of the given types.
    std::vector<json> sent(const std::string& p, std::initializer_list<const char*> types) const {
        std::vector<json> out;
        // The outer loop runs over the messages, so the result keeps their send order, which the
        // tests index into; a type listed twice would add each match twice.
        for (const auto& m : clientMessages(p)) {
            for (const char* t : types)
                if (m.value("type", "") == t) out.push_back(m);
        }
        return out;
    }
};

TEST_F(TerminalSessionTest, AWorkspaceShellFromResizeToDetach) {
    std::string dir = addResource("workspace", kID, "dev");
    auto p = start("workspace");
    // Typing starts only once the driver has put the terminal in raw mode; the test stops if it
    // never does.
    ASSERT_TRUE(p->waitForRawMode());
    // The first message after the handshake is the terminal's size.
    auto first = waitForMessages(path("workspaces"), 2);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], (json{{"type", "auth"}, {"token", loadConfig().Auth.AccessToken}}));
    // 100 columns by 30 rows is the size the pseudo-terminal starts with, since nothing has
    // resized it yet.
    EXPECT_EQ(first[1], (json{{"type", "resize"}, {"cols", 100}, {"rows", 30}}));

    // Keystrokes reach a real shell in the workspace's directory.
    p->type("pwd; echo $((6*7))\r");
    // The directory addResource returned must appear in the output before "42", printed there by
    // pwd.
    EXPECT_NE(p->readUntil("42").find(dir), std::string::npos) << p->output();

    // Ctrl+C goes to the remote side as a byte; the session goes on.
    p->type("\x03");
    // Four messages (auth, size, command, Ctrl+C) must have arrived before the resize, which fixes
    // the order that messages[2] and messages[3] check.
    waitForMessages(path("workspaces"), 4);
    p->resize(120, 40);
    // The fifth message is the 120x40 resize.
    waitForMessages(path("workspaces"), 5);
    // The detach key in the middle of one read: the bytes around it go out as one input.
    p->type(
        "ab\x1d"
        "cd");
    // Detaching ends the driver with status 0 and prints the Disconnected line.
    EXPECT_EQ(p->wait(), 0) << p->errors();
    EXPECT_NE(p->output().find("\r\nDisconnected.\r\n"), std::string::npos);
    // The driver must put back the terminal settings it found.
    EXPECT_TRUE(sameTerminalMode(p->settings(), p->initialSettings()));

    // The platform may still be reading the last messages when vesk has exited.
    waitForMessages(path("workspaces"), 7);
    // Auth is filtered out here, so index 0 is the initial size and 1 the typed command.
    auto messages = sent(path("workspaces"), {"input", "resize", "close"});
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[1], (json{{"type", "input"}, {"data", "pwd; echo $((6*7))\r"}}));
    EXPECT_EQ(messages[2], (json{{"type", "input"}, {"data", "\x03"}}));
    EXPECT_EQ(messages[3], (json{{"type", "resize"}, {"cols", 120}, {"rows", 40}}));
    // "ab" and "cd" arrived in one read around the detach key, which itself is not sent.
    EXPECT_EQ(messages[4], (json{{"type", "input"}, {"data", "abcd"}}));
    EXPECT_EQ(messages.back(), (json{{"type", "close"}}));
}

TEST_F(TerminalSessionTest, TheShellsExitEndsTheSessionNormally) {
    addResource("container", kID, "runner");
    auto p = start("container");
    ASSERT_TRUE(p->waitForRawMode());
    // Ending the remote shell is a normal end: status 0 and nothing on stderr.
    p->type("exit\r");
    EXPECT_EQ(p->wait(), 0) << p->errors();
    EXPECT_EQ(p->errors(), "");
    EXPECT_TRUE(sameTerminalMode(p->settings(), p->initialSettings()));
}

TEST_F(TerminalSessionTest, SIGINTFromOutsideClosesTheSession) {
    addResource("workspace", kID, "dev");
    // shell:false keeps a real shell out of this session, so the signal is what ends it.
    addWsFault({{"path", path("workspaces")}, {"shell", false}});
    auto p = start("workspace");
    ASSERT_TRUE(p->waitForRawMode());
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(), 0) << p->errors();
    EXPECT_EQ(p->errors(), "");
    // Unlike detaching, a signal ends the session without the Disconnected line.
    EXPECT_EQ(p->output().find("Disconnected"), std::string::npos);
    // Three: auth, size, and the close sent on SIGINT.
    auto messages = waitForMessages(path("workspaces"), 3);
    EXPECT_EQ(messages.back(), (json{{"type", "close"}}));
}

TEST_F(TerminalSessionTest, AVMConsoleHoldsTheSizeBackUntilAPrompt) {
    addResource("vm", kID, "box");
    // Nothing that ends in a prompt on its own: "$" followed by text, and a prompt split so
    // that only its second half, alone, matches.
    addWsFault({{"path", path("vms")},
                {"shell", false},
                {"delayMs", 1500},
                {"script",
                 {{{"type", "output"}, {"data", "Booting...\r\n"}},
                  {{"type", "output"}, {"data", "costs $5 today"}},
                  {{"type", "mystery"}},
                  {{"type", "output"}, {"data", "ann@box:~"}},
                  {{"type", "output"}, {"data", "$ "}},
                  {{"type", "output"}, {"data", "# \r\n"}}}}});
    auto p = start("vm");
    ASSERT_TRUE(p->waitForRawMode());
    // Before the prompt: a size change is dropped.
    p->resize(90, 20);
    p->readUntil("ann@box:~$ ");
    // Two: auth and the held 90x20 size, sent once the prompt appeared.
    auto messages = waitForMessages(path("vms"), 2);
    // After the prompt a resize is forwarded at once, as the third message.
    p->resize(91, 21);
    messages = waitForMessages(path("vms"), 3);
    p->type("\x1d");
    EXPECT_EQ(p->wait(), 0) << p->errors();
    // Output chunks are written unchanged and in order; the unknown message type adds nothing.
    EXPECT_NE(p->output().find("Booting...\r\ncosts $5 todayann@box:~$ # \r\n"), std::string::npos)
        << p->output();

    auto resizes = sent(path("vms"), {"resize"});
    // Exactly two resizes: while held, the initial size was replaced by 90x20.
    ASSERT_EQ(resizes.size(), 2u);
    EXPECT_EQ(resizes[0], (json{{"type", "resize"}, {"cols", 90}, {"rows", 20}}));
    EXPECT_EQ(resizes[1], (json{{"type", "resize"}, {"cols", 91}, {"rows", 21}}));
}

TEST_F(TerminalSessionTest, AVMConsoleOnARealShellPrompt) {
    addResource("vm", kID, "box");
    auto p = start("vm");
    ASSERT_TRUE(p->waitForRawMode());
    // On the emulator's real shell a prompt does arrive, so the initial 100x30 size follows auth.
    auto messages = waitForMessages(path("vms"), 2);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], (json{{"type", "resize"}, {"cols", 100}, {"rows", 30}}));
    p->type("\x1d");
    EXPECT_EQ(p->wait(), 0) << p->errors();
}

TEST_F(TerminalSessionTest, HowTheServerEndsTheSession) {
    struct Case {
        const char* name;
        json fault;
        int status;
        std::string error;  // the start of the last line; "" for none
    };
    // Close codes 1000 and 1001 end with status 0 and a quiet stderr; any other close, a dropped
    // connection or a server-sent error gives status 1.
    const std::vector<Case> cases = {
        {"normal close", {{"close", 1000}}, 0, ""},
        {"going away", {{"close", 1001}}, 0, ""},
        {"other close code",
         {{"close", 4000}},
         1,
         "Error: connection closed: websocket: close 4000"},
        {"dropped connection",
         {{"drop", true}},
         1,
         "Error: connection closed: websocket: close 1006 (abnormal closure): unexpected EOF"},
        {"server error",
         {{"script", {{{"type", "error"}, {"message", "disk on fire"}}}}, {"shell", false}},
         1,
         "\r\nError: disk on fire\r\nError: server error: disk on fire"},
        {"undecodable message",
         {{"script", {"not an object"}}, {"shell", false}},
         1,
         "Error: connection closed: invalid terminal message"},
    };
    addResource("container", kID, "runner");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json fault = c.fault;
        fault["path"] = path("containers");
        addWsFault(fault);
        auto p = start("container");
        // No raw-mode wait: the driver ends by itself once the server ends the session.
        EXPECT_EQ(p->wait(), c.status);
        // An empty prefix accepts anything, so the case without an error is checked exactly just
        // below.
        EXPECT_TRUE(p->errors().starts_with(c.error)) << p->errors();
        if (c.error.empty()) {
            EXPECT_EQ(p->errors(), "");
        }
        // Settings must be restored on the failing paths as well.
        EXPECT_TRUE(sameTerminalMode(p->settings(), p->initialSettings()));
    }
}

TEST_F(TerminalSessionTest, NoPongsEndTheSessionEvenWhileOutputArrives) {
    addResource("workspace", kID, "dev");
    addWsFault({{"path", path("workspaces")}, {"noPongs", true}});
    // "1500" and "200" reach the driver as arguments after the kind and ID.
    auto p = start("workspace", {"1500", "200"});
    EXPECT_EQ(p->wait(), 1);
    // The local port varies, so only the prefix and the ": i/o timeout" ending are matched.
    EXPECT_TRUE(p->errors().starts_with("Error: connection closed: read tcp 127.0.0.1:"))
        << p->errors();
    EXPECT_NE(p->errors().find(": i/o timeout\n"), std::string::npos) << p->errors();
    // The dots show server output still reached the terminal while the missing pongs ended the
    // session.
    EXPECT_NE(p->output().find("...."), std::string::npos);
    EXPECT_TRUE(sameTerminalMode(p->settings(), p->initialSettings()));
}

// Failures before the terminal is touched; standard input is a pipe here.
TEST_F(TerminalSessionTest, HandshakeFailures) {
    addResource("vm", kID, "box");
    // The false argument makes this workspace the one the stopped resource case sees reported as
    // stopped.
    addResource("workspace", "stopped-one", "idle", false);
    struct Case {
        const char* name;
        json fault;  // null: none
        std::string kind, id;
        std::map<std::string, std::optional<std::string>> env;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"refused credentials",
         nullptr,
         "vm",
         kID,
         {{"VESK_API_KEY", "not-a-key"}},
         "authentication failed: authentication failed: invalid credentials"},
        {"auth refusal",
         {{"authReply", {{"type", "auth_error"}, {"message", "account locked"}}}},
         "vm",
         kID,
         {},
         "authentication failed: authentication failed: account locked"},
        {"unknown auth reply",
         {{"authReply", {{"type", "hello"}}}},
         "vm",
         kID,
         {},
         "authentication failed: unexpected auth response: hello"},
        {"error instead of ready",
         {{"readyReply", {{"type", "error"}, {"message", "no capacity"}}}},
         "vm",
         kID,
         {},
         "waiting for ready: server error: no capacity"},
        {"unknown ready reply",
         {{"readyReply", {{"type", "starting"}, {"message", "wait"}}}},
         "vm",
         kID,
         {},
         "waiting for ready: unexpected message type=starting: wait"},
        {"upgrade refused",
         {{"reject", 403}},
         "vm",
         kID,
         {},
         "failed to connect (403 Forbidden): websocket: bad handshake"},
        {"unknown resource",
         nullptr,
         "container",
         kID,
         {},
         "waiting for ready: server error: container not found"},
        {"stopped resource",
         nullptr,
         "workspace",
         "stopped-one",
         {},
         "waiting for ready: server error: workspace is not running (status: stopped)"},
        {"standard input is not a terminal",
         nullptr,
         "vm",
         kID,
         {},
         "failed to set terminal to raw mode: inappropriate ioctl for device"},
    };
    // run() gives the driver a pipe for standard input, so a case that gets through the handshake
    // fails at raw mode, as the last case checks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.fault.is_null()) {
            json fault = c.fault;
            // The fault is given the path "/ws/" rather than one resource's terminal path.
            fault["path"] = "/ws/";
            addWsFault(fault);
        }
        RunOptions opts;
        opts.env = c.env;
        auto r = run(driverBinary(), {c.kind, c.id}, home.path(), opts);
        EXPECT_EQ(r.status, 1);
        // Stderr must be exactly one "Error: " line and stdout empty.
        EXPECT_EQ(r.err, "Error: " + c.error + "\n");
        EXPECT_EQ(r.out, "");
    }
    // With an API key at hand the auth message carries it alone.
    auto messages = clientMessages(path("vms"));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), (json{{"type", "auth"}, {"api_key", "not-a-key"}}));
}

TEST_F(TerminalSessionTest, NoPlatformToConnectTo) {
    // With the emulator stopped the dial is refused; the port differs per run, so only the start
    // and end of the message are matched.
    emu->stop();
    auto r = run(driverBinary(), {"vm", kID}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: failed to connect: dial tcp 127.0.0.1:")) << r.err;
    EXPECT_TRUE(r.err.ends_with(": connect: connection refused\n")) << r.err;
}

}  // namespace
}  // namespace vesk::test
