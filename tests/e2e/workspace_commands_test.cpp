// The workspace commands against the emulator: what create, list and the others put on the
// wire, the detail views, confirmations, the lifecycle checks and the port rule.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "compute_fixture.h"
#include "internal/util/timefmt.h"

namespace vesk::test {
namespace {

namespace pb = ::workspace::v1;

// The full gRPC method paths under which the emulator's journal records each call. sentOnce, sent
// and calls look requests up by these exact strings, so a path that no longer matches what the
// client sends leaves those helpers finding nothing.
constexpr const char* kCreate = "/workspace.v1.WorkspaceService/CreateWorkspace";
constexpr const char* kList = "/workspace.v1.WorkspaceService/ListWorkspaces";
constexpr const char* kGet = "/workspace.v1.WorkspaceService/GetWorkspace";
constexpr const char* kDelete = "/workspace.v1.WorkspaceService/DeleteWorkspace";
constexpr const char* kStop = "/workspace.v1.WorkspaceService/StopWorkspace";
constexpr const char* kStatus = "/workspace.v1.WorkspaceService/GetWorkspaceStatus";
constexpr const char* kExpose = "/workspace.v1.WorkspaceService/ExposePort";

using WorkspaceCommands = ComputeFixture;

// With no flags, create sends the fixture's owner and active project, plus the defaults checked
// below: Python, 1 CPU, 2Gi memory, 10Gi storage, networking on and branch main. The output ends
// with the status and language as enum names, not the lowercase status word that list prints.
TEST_F(WorkspaceCommands, CreateSendsTheFlagsAndPrintsTheRawStatus) {
    auto r = vesk({"workspace", "create", "dev"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto req = sentOnce<pb::CreateWorkspaceRequest>(kCreate);
    EXPECT_EQ(req.owner_id(), userID);
    EXPECT_EQ(req.project_id(), project.id());
    EXPECT_EQ(req.name(), "dev");
    EXPECT_EQ(req.language(), pb::LANGUAGE_PYTHON);
    EXPECT_EQ(req.resource_limits().cpu(), "1");
    EXPECT_EQ(req.resource_limits().memory(), "2Gi");
    EXPECT_EQ(req.resource_limits().storage(), "10Gi");
    EXPECT_TRUE(req.network_config().enabled());
    EXPECT_EQ(req.github_repo(), "");
    EXPECT_EQ(req.github_branch(), "main");  // sent even without a repository
    EXPECT_FALSE(req.require_gpu());
    EXPECT_FALSE(req.has_project_config());

    // Keeps the default request journalled so far, so it can be compared byte for byte with the
    // --timeout run at the end.
    auto ws = sent<pb::CreateWorkspaceRequest>(kCreate);
    EXPECT_NE(r.out.find("\u2713 Workspace created: dev\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("Status: WORKSPACE_STATUS_RUNNING\nLanguage: LANGUAGE_PYTHON\n"))
        << r.out;
    EXPECT_NE(r.out.find("Creating workspace..."), std::string::npos);

    // Internet off still sends the network config, empty on the wire; --timeout goes nowhere.
    emu->clearJournal();
    // Uses the ws alias with every flag at once; --timeout 99 rides along, and the last block
    // shows a timeout adds nothing to the request.
    r = vesk({"ws", "create", "quiet", "--internet=false", "--timeout", "99", "--cpu", "0.5",
              "--memory", "1Gi", "--disk", "5Gi", "--github-repo", "me/app", "--github-branch",
              "dev", "--require-gpu"});
    ASSERT_EQ(r.status, 0) << r.err;
    req = sentOnce<pb::CreateWorkspaceRequest>(kCreate);
    EXPECT_TRUE(req.has_network_config());
    // A size of zero means the message is present but every field holds its default, so
    // enabled=false serialises to no bytes at all.
    EXPECT_EQ(req.network_config().ByteSizeLong(), 0u);
    EXPECT_EQ(req.resource_limits().cpu(), "0.5");
    EXPECT_EQ(req.resource_limits().storage(), "5Gi");
    EXPECT_EQ(req.github_repo(), "me/app");
    EXPECT_EQ(req.github_branch(), "dev");
    EXPECT_TRUE(req.require_gpu());

    emu->clearJournal();
    // After the journal is cleared this is the only create recorded; renamed to "dev" it must
    // serialise exactly like the first default request, which proves --timeout 5 set no field.
    ASSERT_EQ(vesk({"ws", "create", "t", "--timeout", "5"}).status, 0);
    auto withTimeout = sentOnce<pb::CreateWorkspaceRequest>(kCreate);
    withTimeout.set_name("dev");
    EXPECT_EQ(withTimeout.SerializeAsString(), ws[0].SerializeAsString());
}

// Language words match regardless of case and through aliases such as py, JS, golang, rs and
// VSCode. Each case uses a fresh name (w0, w1, …) from the counter, so no two creates collide.
TEST_F(WorkspaceCommands, LanguageWords) {
    struct Case {
        const char* word;
        pb::Language want;
    } cases[] = {
        {"Python", pb::LANGUAGE_PYTHON},
        {"py", pb::LANGUAGE_PYTHON},
        {"JS", pb::LANGUAGE_NODEJS},
        {"golang", pb::LANGUAGE_GO},
        {"rs", pb::LANGUAGE_RUST},
        {"java", pb::LANGUAGE_JAVA},
        {"CODE-SERVER", pb::LANGUAGE_WORKSPACE},
        {"VSCode", pb::LANGUAGE_WORKSPACE},
    };
    int n = 0;
    for (const auto& c : cases) {
        emu->clearJournal();
        auto r = vesk({"workspace", "create", fmt::format("w{}", n++), "-l", c.word});
        ASSERT_EQ(r.status, 0) << c.word << r.err;
        EXPECT_EQ(sentOnce<pb::CreateWorkspaceRequest>(kCreate).language(), c.want) << c.word;
    }
    emu->clearJournal();
    // Ruby is rejected before any call: exit status 1, the accepted words listed in the message,
    // and no CreateWorkspace in the journal.
    auto r = vesk({"workspace", "create", "x", "--language", "Ruby"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r),
              "Error: invalid language: Ruby (valid: python, nodejs, go, rust, java, workspace, "
              "codeserver)");
    EXPECT_TRUE(calls(kCreate).empty());

    // The project comes first, even before a bad language.
    setActiveProject("");
    // With the project cleared, the same bad language fails on the missing project instead,
    // showing that check runs first.
    r = vesk({"workspace", "create", "x", "--language", "ruby"});
    EXPECT_EQ(lastErrorLine(r), "Error: no project selected. Run 'vesk project select <id>' first");
}

// The second workspace is made with false as the second argument, and its row shows empty CPU and
// MEMORY cells where the first shows 2 and 4Gi.
TEST_F(WorkspaceCommands, ListWithAndWithoutResourceLimits) {
    auto full = makeWorkspace("full");
    auto bare = makeWorkspace("bare", false);
    // JSON output is an object with Headers and Rows in which every cell is a string; STATUS holds
    // the lowercase word and LANGUAGE the enum name.
    auto r = vesk({"workspace", "list", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(
        doc.at("Headers").get<std::vector<std::string>>(),
        (std::vector<std::string>{"ID", "NAME", "LANGUAGE", "STATUS", "CPU", "MEMORY", "CREATED"}));
    // CREATED holds the date-only form of the creation seconds; the detail view further down
    // prints formatDateTime instead.
    std::string created = formatDate(full.created_at().seconds());
    EXPECT_EQ(doc.at("Rows").get<std::vector<std::vector<std::string>>>(),
              (std::vector<std::vector<std::string>>{
                  {full.id(), "full", "LANGUAGE_PYTHON", "running", "2", "4Gi", created},
                  {bare.id(), "bare", "LANGUAGE_PYTHON", "running", "", "",
                   formatDate(bare.created_at().seconds())}}));
    auto req = sentOnce<pb::ListWorkspacesRequest>(kList);
    EXPECT_EQ(req.owner_id(), userID);
    EXPECT_EQ(req.project_id(), project.id());

    // --all, and no active project, both send the owner alone.
    for (bool all : {true, false}) {
        emu->clearJournal();
        if (!all) setActiveProject("");
        auto l = vesk(all ? std::vector<std::string>{"ws", "ls", "--all"}
                          : std::vector<std::string>{"ws", "list"});
        ASSERT_EQ(l.status, 0) << l.err;
        // Both passes must serialise exactly like a request carrying only owner_id, so the project
        // is left unset rather than sent as an empty string. The cleared project from the second
        // pass stays cleared for the rest of the test.
        auto sentReq = sentOnce<pb::ListWorkspacesRequest>(kList);
        pb::ListWorkspacesRequest want;
        want.set_owner_id(userID);
        EXPECT_EQ(sentReq.SerializeAsString(), want.SerializeAsString()) << all;
    }

    // "BARE" finds the workspace named bare, so name resolution ignores case. Missing limits print
    // as empty values, and the counter reads Executions: 0.
    auto detail = vesk({"workspace", "get", "BARE"});
    ASSERT_EQ(detail.status, 0) << detail.err;
    EXPECT_EQ(detail.out,
              fmt::format("bare\nID: {}\nStatus: running\nLanguage: LANGUAGE_PYTHON\n"
                          "Backend: BACKEND_KUBERNETES\n\nResources\nCPU: \nMemory: \n"
                          "Storage: \n\nNetwork\nEnabled: false\n\nKubernetes\n"
                          "Pod: {}\nNamespace: {}\nPVC: {}\n\nCreated: {}\n"
                          "Executions: 0\n",
                          bare.id(), bare.pod_name(), bare.pod_namespace(), bare.pvc_name(),
                          formatDateTime(bare.created_at().seconds())));
}

// A workspace named to retitle and recolour the user's terminal reaches it as visible text in
// tables and detail views; JSON still carries the name exactly.
TEST_F(WorkspaceCommands, ANameWithTerminalEscapesIsShownNotObeyed) {
    // The name embeds a title-setting sequence ended by BEL and a red colour code; shown is the
    // same text with ESC and BEL written as backslash-x escapes.
    const std::string evil =
        "\x1b]0;owned\x07"
        "dev\x1b[31m";
    const std::string shown = "\\x1b]0;owned\\x07dev\\x1b[31m";
    auto ws = makeWorkspace(evil);
    for (const auto& args : std::vector<std::vector<std::string>>{{"workspace", "list"},
                                                                  {"workspace", "get", ws.id()}}) {
        auto r = vesk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
        // No raw ESC or BEL byte may appear anywhere in the text output, only their escaped
        // spelling.
        EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
    }
    auto json = vesk({"workspace", "list", "-o", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Row 0, column 1 is the NAME cell, which must hold the original bytes unchanged.
    EXPECT_EQ(nlohmann::json::parse(json.out).at("Rows").at(0).at(1), evil);
}

// With no workspaces, json and yaml print the same info line as the table rather than an empty
// document.
TEST_F(WorkspaceCommands, EmptyListInEveryFormat) {
    for (const char* format : {"table", "json", "yaml"}) {
        auto r = vesk({"workspace", "list", "-o", format});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "\u2139 No workspaces found\n") << format;
    }
}

TEST_F(WorkspaceCommands, GetShowsResourcesAndExposedPorts) {
    auto ws = makeWorkspace("dev");
    // Exposing one port first makes the detail view report Exposed Ports: 1 under Network.
    ASSERT_EQ(vesk({"ws", "expose-port", ws.id(), "3000"}).status, 0);
    // The first 8 characters of the ID are enough for get to find the workspace, and the
    // GetWorkspace request still carries the full ID.
    auto r = vesk({"ws", "get", ws.id().substr(0, 8)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nResources\nCPU: 2\nMemory: 4Gi\nStorage: 20Gi\n\nNetwork\n"
                         "Enabled: false\nExposed Ports: 1\n\nKubernetes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(sentOnce<pb::GetWorkspaceRequest>(kGet).id(), ws.id());
}

// A name costs a listing before the get; both travel on the same connection.
TEST_F(WorkspaceCommands, GetByNameListsAndGetsOnOneConnection) {
    auto ws = makeWorkspace("dev");
    emu->clearJournal();
    auto r = vesk({"workspace", "get", "dev"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each journal entry records the client's peer address; equal peers mean the list and the get
    // shared one connection.
    auto list = calls(kList);
    auto get = calls(kGet);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(get.size(), 1u);
    EXPECT_FALSE(list[0].peer.empty());
    EXPECT_EQ(get[0].peer, list[0].peer);
}

// Every answer here cancels, including "yes", end of input and an empty line, while "Y" and "y
// please" below go ahead. Cancelling still exits 0 and sends no delete.
TEST_F(WorkspaceCommands, DeleteAsksFirst) {
    auto ws = makeWorkspace("dev");
    struct Case {
        const char* input;
    } cancelled[] = {{"yes\n"}, {"n\n"}, {""}, {"\n"}};
    for (const auto& c : cancelled) {
        auto r = vesk({"workspace", "delete", "dev"}, answering(c.input));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Are you sure you want to delete workspace dev? [y/N] \u2139 Cancelled\n");
    }
    EXPECT_TRUE(calls(kDelete).empty());

    // A running workspace needs --force; the platform says so.
    auto r = vesk({"workspace", "delete", "dev"}, answering("Y\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to delete workspace: failed_precondition: workspace is running; stop "
              "it first or delete it with force");
    // The refused delete did reach the platform once, with force left false.
    EXPECT_FALSE(sentOnce<pb::DeleteWorkspaceRequest>(kDelete).force());

    emu->clearJournal();
    r = vesk({"workspace", "delete", "dev", "--force"}, answering("y please\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\u2713 Workspace deleted\n")) << r.out;
    auto req = sentOnce<pb::DeleteWorkspaceRequest>(kDelete);
    EXPECT_EQ(req.id(), ws.id());
    EXPECT_TRUE(req.force());

    // An unknown name fails in resolution, before the question.
    r = vesk({"workspace", "delete", "dev", "-y"});
    // The forced delete removed dev; -y skips the question, yet stdout stays empty because the
    // name fails to resolve before anything is printed.
    EXPECT_EQ(lastErrorLine(r), "Error: workspace not found: dev");
    EXPECT_EQ(r.out, "");
}

// An explicit --timeout 0 is sent as zero; the final stop without the flag sends 30.
TEST_F(WorkspaceCommands, StopStartStatusAndSSH) {
    auto ws = makeWorkspace("dev");
    auto r = vesk({"workspace", "stop", "dev", "--timeout", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\u2713 Workspace stopped: dev\n")) << r.out;
    auto stop = sentOnce<pb::StopWorkspaceRequest>(kStop);
    EXPECT_EQ(stop.id(), ws.id());
    EXPECT_EQ(stop.timeout_seconds(), 0);

    // ssh checks the status before opening anything and tells the user the start command with the
    // name as typed.
    r = vesk({"workspace", "ssh", "dev"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r),
              "Error: workspace is not running (status: stopped). Start it with: vesk workspace "
              "start dev");
    EXPECT_EQ(r.out, "");

    // status takes its argument as the ID, with no lookup.
    emu->clearJournal();
    // status passes its argument straight to GetWorkspaceStatus: the full ID works, "dev" gets
    // not_found from the platform, and no ListWorkspaces call is made.
    r = vesk({"workspace", "status", ws.id()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("ID: {}\nStatus: stopped\n", ws.id()));
    r = vesk({"workspace", "status", "dev"});
    EXPECT_EQ(lastErrorLine(r), "Error: failed to get status: not_found: workspace not found: dev");
    EXPECT_EQ(sent<pb::GetWorkspaceStatusRequest>(kStatus).back().id(), "dev");
    EXPECT_TRUE(calls(kList).empty());

    // Unlike status, start and stop resolve the name, so "dev" works here.
    r = vesk({"workspace", "start", "dev"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\u2713 Workspace started: dev\n")) << r.out;
    r = vesk({"workspace", "stop", "dev"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent<pb::StopWorkspaceRequest>(kStop).back().timeout_seconds(), 30);
}

TEST_F(WorkspaceCommands, SSHAndProxyChecksBeforeTheSession) {
    auto ws = makeWorkspace("dev");
    // "Dev" resolves by name before the session; the single GetWorkspace with the real ID shows
    // the lookup finished before the terminal error.
    auto r = vesk({"workspace", "ssh", "Dev"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // nothing before the session
    EXPECT_EQ(sentOnce<pb::GetWorkspaceRequest>(kGet).id(), ws.id());
    // Past the handshake, the session needs a terminal, which tests do not give it.
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to set terminal to raw mode: inappropriate ioctl for device");

    struct Case {
        const char* host;
        const char* error;
    } cases[] = {
        // The tunnel opens, and the end of input closes it.
        {"dev.workspace.corlane", nullptr},
        {"nope.workspace.corlane", "workspace not found: nope"},
        {"dev.container.corlane",
         "invalid host: dev.container.corlane (expected <name>.workspace.corlane)"},
        {"dev.corlane", "invalid host: dev.corlane (expected <name>.workspace.corlane)"},
    };
    // A null error marks the case expected to succeed. Only hosts of the form
    // <name>.workspace.corlane are accepted; container hosts and bare corlane names are refused
    // with the expected form in the message.
    for (const auto& c : cases) {
        auto p = vesk({"workspace", "proxy", c.host});
        if (!c.error) {
            EXPECT_EQ(p.status, 0) << c.host << ": " << p.err;
            continue;
        }
        EXPECT_EQ(p.status, 1) << c.host;
        EXPECT_EQ(lastErrorLine(p), std::string("Error: ") + c.error) << c.host;
    }
    // Once signed out, proxy fails on authentication even for the valid host.
    signOut();
    auto p = vesk({"workspace", "proxy", "dev.workspace.corlane"});
    EXPECT_EQ(lastErrorLine(p), "Error: not authenticated. Run 'vesk auth login' first");
}

// Ports are read from a leading number: "8080abc" gives 8080 and " +3000" gives 3000, since
// list-ports later shows it. Values with no leading digits, an empty string, "-" and an overlong
// number are refused.
TEST_F(WorkspaceCommands, Ports) {
    auto ws = makeWorkspace("dev");
    auto r = vesk({"workspace", "expose-port", ws.id(), "8080abc"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto req = sentOnce<pb::ExposePortRequest>(kExpose);
    EXPECT_EQ(req.port(), 8080);
    pb::ExposePortRequest bare;
    bare.set_workspace_id(ws.id());
    bare.set_port(8080);
    // An unset public flag leaves only the ID and port, matching a request built by hand.
    EXPECT_EQ(req.SerializeAsString(), bare.SerializeAsString());  // public false: not on the wire
    // The URL is the emulator's base URL plus /ports/<id>/<port>/, and the hostname joins the port
    // with the first 8 ID characters under workspace.localhost; for port 8080 that is 8080-<8
    // chars>.workspace.localhost.
    std::string url = fmt::format("{}/ports/{}/8080/", emu->baseURL(), ws.id());
    std::string host = fmt::format("8080-{}.workspace.localhost", ws.id().substr(0, 8));
    EXPECT_EQ(r.out, fmt::format("\u2713 Port 8080 exposed\nURL: {}\nHostname: {}\n", url, host));

    emu->clearJournal();
    ASSERT_EQ(vesk({"workspace", "expose-port", ws.id(), " +3000", "--public"}).status, 0);
    EXPECT_TRUE(sentOnce<pb::ExposePortRequest>(kExpose).public_());

    r = vesk({"workspace", "list-ports", ws.id()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("PORT"), std::string::npos);
    EXPECT_NE(r.out.find("3000"), std::string::npos);
    // host is the 8080 hostname, so the listing includes the first port as well as 3000.
    EXPECT_NE(r.out.find(host), std::string::npos);

    // Each bad value fails identically in both commands with the value echoed back, and the
    // journal stays empty, so the check happens before any call.
    for (const char* bad : {"x80", "", "abc", "99999999999", "-"}) {
        emu->clearJournal();
        for (const char* cmd : {"expose-port", "unexpose-port"}) {
            auto b = vesk({"workspace", cmd, ws.id(), bad});
            EXPECT_EQ(b.status, 1);
            EXPECT_EQ(lastErrorLine(b), fmt::format("Error: invalid port number: {}", bad));
        }
        EXPECT_TRUE(emu->journal().empty()) << bad;
    }

    // The workspace argument is sent as typed: a name is not looked up.
    r = vesk({"workspace", "expose-port", "dev", "80"});
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to expose port: not_found: workspace not found: dev");

    // Both ports come off; a second unexpose of 3000 gets not_found from the platform, and the
    // empty listing prints the info line.
    ASSERT_EQ(vesk({"workspace", "unexpose-port", ws.id(), "8080"}).status, 0);
    ASSERT_EQ(vesk({"workspace", "unexpose-port", ws.id(), "3000"}).status, 0);
    r = vesk({"workspace", "unexpose-port", ws.id(), "3000"});
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to unexpose port: not_found: port 3000 is not exposed");
    r = vesk({"workspace", "list-ports", ws.id()});
    EXPECT_EQ(r.out, "\u2139 No ports exposed\n");
}

// Each listed command, exec included, fails with the login hint when signed out, and the empty
// journal shows none of them reached the emulator.
TEST_F(WorkspaceCommands, RequireALogin) {
    signOut();
    for (auto args : std::vector<std::vector<std::string>>{{"workspace", "list"},
                                                           {"workspace", "get", "x"},
                                                           {"workspace", "status", "x"},
                                                           {"workspace", "create", "x"},
                                                           {"workspace", "exec", "x", "1"}}) {
        auto r = vesk(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lastErrorLine(r), "Error: not authenticated. Run 'vesk auth login' first");
    }
    EXPECT_TRUE(emu->journal().empty());
}

}  // namespace
}  // namespace vesk::test
